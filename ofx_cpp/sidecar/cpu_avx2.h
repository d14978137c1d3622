// Eight-lane AVX2 code is compiled for x86-64 only and used only where the CPU has it:
// VANTORELLE_AVX2 says whether such code is compiled at all, VANTORELLE_AVX2_TARGET marks the
// functions that hold it, and cpu_has_avx2() says at run time whether they may be called.
#pragma once

#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_AMD64))
#include <immintrin.h>
#include <intrin.h>
#define VANTORELLE_AVX2 1
#define VANTORELLE_AVX2_TARGET
#elif (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#include <immintrin.h>
#define VANTORELLE_AVX2 1
#define VANTORELLE_AVX2_TARGET __attribute__((target("avx2")))
#else
#define VANTORELLE_AVX2 0
#endif

namespace vantorelle::sidecar {

// Asks the CPU each time; callers keep the answer.
inline bool cpu_has_avx2()
{
#if VANTORELLE_AVX2 && defined(_MSC_VER)
    int info[4];
    __cpuid(info, 0);
    if (info[0] < 7)
        return false;
    __cpuid(info, 1);
    const bool osxsave = (info[2] & (1 << 27)) != 0, avx = (info[2] & (1 << 28)) != 0;
    if (!osxsave || !avx || (_xgetbv(0) & 6) != 6)
        return false;
    __cpuidex(info, 7, 0);
    return (info[1] & (1 << 5)) != 0;
#elif VANTORELLE_AVX2
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

}  // namespace vantorelle::sidecar
