/*
 * Asks the operating system for resident memory, through the process API on Windows and the proc
 * file system elsewhere, and turns every failure into 0.
 */
#include "process_memory.h"

#ifdef _WIN32
#include <windows.h>

#include <psapi.h>
#else
#include <cstdio>
#include <cstdlib>
#include <cstring>
#endif

namespace vantorelle::sidecar::bench {

#ifdef _WIN32

std::size_t resident_bytes(void* process)
{
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(static_cast<HANDLE>(process), &counters, sizeof counters)) return 0;
    return counters.WorkingSetSize;
}

std::size_t resident_bytes()
{
    return resident_bytes(GetCurrentProcess());
}

#else

std::size_t resident_bytes()
{
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return 0;
    char line[256];
    std::size_t kib = 0;
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) {
            // Parsing skips the blanks and stops at the unit: "VmRSS: 2048 kB" gives 2048,
            // returned as 2,097,152 bytes. Without such a line the result stays 0.
            kib = static_cast<std::size_t>(std::strtoull(line + 6, nullptr, 10));
            break;
        }
    }
    std::fclose(status);
    return kib * 1024;
}

#endif

}  // namespace vantorelle::sidecar::bench
