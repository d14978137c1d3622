// Resident memory of a process, for the benchmarks' memory figures.
#pragma once

#include <cstddef>

namespace vantorelle::sidecar::bench {

// Bytes of this process in physical memory (Windows: the working set; elsewhere: VmRSS); 0 when
// unknown.
std::size_t resident_bytes();

#ifdef _WIN32
// The same for another process, given a handle with query and read rights.
std::size_t resident_bytes(void* process);
#endif

}  // namespace vantorelle::sidecar::bench
