// Mapping the shared frame region by name. The clients (the plug-in, the tools) open the region
// when it exists and create it otherwise; the sidecar creates it, which opens an existing region
// of that name as well.
#pragma once

#include <cstdint>
#include <string>

#include "win_handle.h"

namespace vantorelle {

// Opens the named region, else creates it with `size` bytes, and maps its first `size` bytes.
// True with both owners filled; false with both left as they were (no handle stays open), for
// instance when an existing region is smaller than `size`.
bool open_or_create_region(const std::wstring& name, std::uint64_t size, WinHandle& mapping, MappedView& view);

// The same with CreateFileMappingW alone.
bool create_region(const std::wstring& name, std::uint64_t size, WinHandle& mapping, MappedView& view);

}  // namespace vantorelle
