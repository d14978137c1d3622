// The system-wide lock that keeps the frames of every instance and host process apart in one
// shared frame region, and the record of which sidecar renders the frame that the lock's holder
// submitted. Both are named after the region's mapping, in its namespace.
#pragma once

#include <cstdint>
#include <string>

#include "win_handle.h"

namespace vantorelle {

class FrameLock {
public:
    // Creates or opens the lock and its record; true when both are usable.
    bool open(const std::wstring& mappingName);
    void close();
    bool isOpen() const { return record_.get() != nullptr; }

    enum class Taken { No, Yes, FromDeadHolder };
    // Waits up to timeoutMs. FromDeadHolder: the last holder ended without releasing it.
    Taken take(std::uint32_t timeoutMs);
    void release();

    // The process that renders the holder's frame, set before the request goes out and cleared
    // when the exchange is over; 0 when none.
    void setRenderer(std::uint32_t processId);
    std::uint32_t renderer() const;

private:
    WinHandle mutex_;
    WinHandle recordMapping_;
    MappedView record_;
};

// Names of the lock and of its record for the region of `mappingName`: a suffix keeps any
// "Local\" or "Global\" prefix, and so the mapping's namespace.
std::wstring frameLockName(const std::wstring& mappingName);
std::wstring frameRendererName(const std::wstring& mappingName);

}  // namespace vantorelle
