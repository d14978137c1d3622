#include "host_watchdog.h"

#include <thread>

#include "win_handle.h"

namespace vantorelle::sidecar {

std::atomic<std::uint8_t> g_running{1};

void watch_host_process(std::int32_t host_pid)
{
    if (host_pid == 0) return;
    vantorelle::WinHandle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(host_pid)));
    if (!process.valid()) return;  // no such process, or no access: serve without a watchdog
    WaitForSingleObject(process.get(), INFINITE);
    process.reset();
    stop_running();
    // Whatever the main thread is doing, the host is gone: nothing is left to answer.
    ExitProcess(0);
}

void start_host_watchdog(std::int32_t host_pid)
{
    if (host_pid == 0) return;
    std::thread(watch_host_process, host_pid).detach();
}

}  // namespace vantorelle::sidecar
