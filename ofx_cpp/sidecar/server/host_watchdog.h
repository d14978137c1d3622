// The running flag and the thread that ends the sidecar when its host process ends.
#pragma once

#include <atomic>
#include <cstdint>

namespace vantorelle::sidecar {

// Set from the start; cleared once (shutdown request or host gone) and never set again.
extern std::atomic<std::uint8_t> g_running;

inline bool sidecar_running() { return g_running.load(std::memory_order_relaxed) != 0; }
inline void stop_running() { g_running.exchange(0); }

// Waits for the host process to end, then ends this process with exit code 0 at once.
void watch_host_process(std::int32_t host_pid);

// Starts watch_host_process on a detached thread; nothing when host_pid is 0.
void start_host_watchdog(std::int32_t host_pid);

}  // namespace vantorelle::sidecar
