// Small helpers of the request benchmarks: clocks, medians, sizes.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace vantorelle::sidecar::bench {

// Sorts its own copy, so the caller's samples keep their order. An even count gives the upper
// middle value: 1, 2, 3, 4 yields 3. No samples yield 0.
inline double median(std::vector<double> v)
{
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

inline double mib(std::size_t bytes)
{
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

template <typename F>
double time_ms(F&& body)
{
    const auto t0 = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace vantorelle::sidecar::bench
