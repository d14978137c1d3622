/*
 * Obtains a named, page-file-backed mapping and maps its start into this process. Both entry
 * points end in map_whole, which takes over the handle and fills the caller's owners only after
 * the view exists.
 */
#include "shared_region.h"

#include <utility>

namespace vantorelle {

namespace {

// When the name already exists, Windows returns the existing mapping and keeps its size. The
// 64-bit size is passed as two 32-bit halves.
HANDLE create_mapping(const std::wstring& name, std::uint64_t size)
{
    return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                              static_cast<DWORD>(size & 0xFFFFFFFFu), name.c_str());
}

bool map_whole(WinHandle handle, std::uint64_t size, WinHandle& mapping, MappedView& view)
{
    if (!handle) return false;
    void* address = MapViewOfFile(handle.get(), FILE_MAP_ALL_ACCESS, 0, 0, static_cast<SIZE_T>(size));
    if (address == nullptr) return false;  // `handle` closes the mapping on the way out
    mapping = std::move(handle);
    view.reset(address);
    return true;
}

}  // namespace

bool open_or_create_region(const std::wstring& name, std::uint64_t size, WinHandle& mapping, MappedView& view)
{
    WinHandle handle(OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name.c_str()));
    // If another process creates the region between the two calls, this opens that one.
    if (!handle) handle.reset(create_mapping(name, size));
    return map_whole(std::move(handle), size, mapping, view);
}

bool create_region(const std::wstring& name, std::uint64_t size, WinHandle& mapping, MappedView& view)
{
    return map_whole(WinHandle(create_mapping(name, size)), size, mapping, view);
}

}  // namespace vantorelle
