/*
 * Supplies thread counts and tells whether AVX2 and FMA code may run. The probe reads cpuid leaf
 * 0, leaf 1, XCR0 and then leaf 7, each check guarding the next, and its answer is kept after the
 * first call. Processors other than x86 report no support.
 */
#include "cpu.h"

#include <thread>

#if defined(_MSC_VER)
#include <intrin.h>
#elif defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace ncnn {

int get_cpu_count()
{
    unsigned n = std::thread::hardware_concurrency();
    // The standard library returns 0 when it cannot tell the count.
    return n == 0 ? 1 : static_cast<int>(n);
}

int get_physical_cpu_count()
{
    int n = get_cpu_count() / 2;
    return n < 1 ? 1 : n;
}

namespace {

bool detect_avx2_fma()
{
#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
    int r[4] = {0, 0, 0, 0};
    __cpuid(r, 0);
    if (r[0] < 7)
        return false;
    __cpuid(r, 1);
    const bool fma = (r[2] & (1 << 12)) != 0;
    const bool osxsave = (r[2] & (1 << 27)) != 0;
    const bool avx = (r[2] & (1 << 28)) != 0;
    if (!fma || !osxsave || !avx)
        return false;
    // XCR0 bits 1 and 2 show that the operating system saves the XMM and YMM registers. Executing
    // xgetbv needs the OSXSAVE bit tested above.
    if ((_xgetbv(0) & 6) != 6)
        return false;
    __cpuidex(r, 7, 0);
    return (r[1] & (1 << 5)) != 0;
#elif defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_max(0, nullptr) < 7)
        return false;
    __cpuid(1, a, b, c, d);
    const bool fma = (c & (1u << 12)) != 0;
    const bool osxsave = (c & (1u << 27)) != 0;
    const bool avx = (c & (1u << 28)) != 0;
    if (!fma || !osxsave || !avx)
        return false;
    unsigned xcr0_lo = 0, xcr0_hi = 0;
    // xgetbv written out so no -mxsave is needed
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    if ((xcr0_lo & 6) != 6)
        return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & (1u << 5)) != 0;
#else
    return false;
#endif
}

}  // namespace

bool cpu_support_x86_avx2_fma()
{
    static const bool supported = detect_avx2_fma();
    return supported;
}

}  // namespace ncnn
