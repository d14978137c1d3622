// The plug-in's client end of one connection to the sidecar: the pipe, the mapped shared frame
// region and the job of a sidecar that this link started. One per effect instance; every call
// except construction and destruction runs under the owning instance's link mutex.
#pragma once

#include <cstdint>
#include <string>

#include "protocol_constants.h"
#include "win_handle.h"

namespace vantorelle {

// Below this the region cannot hold the header area plus one page of pixels.
constexpr std::uint64_t kMinLinkCapacity = 69632;  // 0x11000

class SidecarLink {
public:
    SidecarLink() = default;
    ~SidecarLink();

    SidecarLink(const SidecarLink&) = delete;
    SidecarLink& operator=(const SidecarLink&) = delete;

    // Copies both names; a capacity below kMinLinkCapacity is raised to it.
    void configure(const std::wstring& newPipeName, const std::wstring& newMappingName,
                   std::uint64_t newCapacity);

    // True while the pipe handle is open, whether or not the region is mapped.
    bool isConnected() const { return pipe.valid(); }

    // Opens the pipe (retrying until timeoutMs has passed; a time-out of 0 makes exactly one
    // attempt) and maps the region. True only when both are in place. An open pipe is kept
    // even when mapping fails; a later call then only retries the mapping.
    bool connect(std::uint32_t timeoutMs);

    // Opens the region by name, else creates it, and maps `capacity` bytes. True at once when
    // already mapped. Leaves no handle behind on failure.
    bool mapSharedMemory();

    // Unmaps the view, closes the mapping and the pipe. The job and its sidecar stay.
    void disconnect();

    // Closes the job, which ends the sidecar this link started.
    void closeJob();

    // Starts `program` (with `script` as its first argument when not empty) suspended and
    // without a window inside a new kill-on-close job that replaces any earlier one. Defined
    // with the sidecar search.
    bool launch(const std::wstring& program, const std::wstring& script, std::uint32_t hostPid,
                std::uint32_t* pidOut);

    WinHandle pipe;
    WinHandle mapping;
    MappedView view;
    WinHandle job;
    std::uint32_t processId = 0;
    std::uint64_t frameSequence = 0;
    std::wstring pipeName = kDefaultPipeName;
    std::wstring mappingName = kDefaultMappingName;
    std::uint64_t capacity = kRegionSize;
};

// True when the process runs as the same user as this one.
bool processRunsAsCurrentUser(std::uint32_t processId);
// True when the process serving the other end of a client pipe runs as this process's user.
bool pipeServedByCurrentUser(HANDLE pipeHandle);

}  // namespace vantorelle
