// Milliseconds of the monotonic clock as a double; the one time base of the sidecar link.
#pragma once

#include <chrono>

namespace vantorelle {

inline double monotonicMs() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<double>(ns.count()) / 1000000.0;
}

}  // namespace vantorelle
