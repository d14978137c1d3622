// Milliseconds of the monotonic clock as a double: the one time base of the client's waits.
#pragma once

#include <chrono>

namespace vantorelle {

inline double monotonic_ms()
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<double>(ns.count()) / 1000000.0;
}

}  // namespace vantorelle
