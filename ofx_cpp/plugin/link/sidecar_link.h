// The plug-in's client end of one connection to the sidecar: the pipe, the mapped shared frame
// region and the job of a sidecar that this link started. One per effect instance; every call
// except construction and destruction runs under the owning instance's link mutex.
#pragma once

#include <cstdint>
#include <string>

#include "frame_lock.h"
#include "protocol_constants.h"
#include "win_handle.h"

namespace vantorelle {

// Below this the region cannot hold the header area plus one page of pixels.
constexpr std::uint64_t kMinLinkCapacity = 69632;  // 0x11000

// How long one exchange may take: well above the slowest legitimate frame (a fresh sidecar's
// first 3840 x 2160 float frame with a face that fills it takes about 6 s on a loaded machine).
// A sidecar that stays silent longer is taken for hung.
constexpr std::uint32_t kReplyTimeoutMs = 20000;
// A transfer holds the frame lock for one exchange and its two copies; waiting longer than that
// means the holder cannot be served.
constexpr std::uint32_t kFrameLockTimeoutMs = kReplyTimeoutMs + 5000;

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

    // Opens the pipe (connect_pipe: retrying until timeoutMs has passed, a time-out of 0 makes
    // exactly one attempt) and maps the region. True only when both are in place. An open pipe
    // is kept even when mapping fails; a later call then only retries the mapping.
    bool connect(std::uint32_t timeoutMs);

    // Opens the region by name, else creates it, and maps `capacity` bytes. True at once when
    // already mapped. Leaves no handle behind on failure.
    bool mapSharedMemory();

    // Unmaps the view, closes the mapping and the pipe. The job and its sidecar stay.
    void disconnect();

    // After an exchange that timed out: when the sidecar at the other end of the pipe is the one
    // this link started, ends it (closing its job) and waits until it is gone, so it can no
    // longer write into the region. A sidecar that another link started is left alone.
    void endHungSidecar();

    // Closes the job, which ends the sidecar this link started.
    void closeJob();

    // Starts `program` (with `script` as its first argument when not empty) suspended and
    // without a window inside a new kill-on-close job that replaces any earlier one, with the
    // command line of buildLaunchCommandLine.
    bool launch(const std::wstring& program, const std::wstring& script, std::uint32_t hostPid,
                std::uint32_t* pidOut);

    WinHandle pipe;
    WinHandle mapping;
    MappedView view;
    WinHandle job;
    // The region's system-wide frame lock, opened by the first transfer and kept while the region
    // is mapped: as long as some link holds it open, a holder that dies leaves it abandoned,
    // which tells the next taker that a frame may still be in a sidecar's hands.
    FrameLock frameLock;
    std::uint32_t processId = 0;
    std::uint64_t frameSequence = 0;
    std::wstring pipeName = kDefaultPipeName;
    std::wstring mappingName = kDefaultMappingName;
    std::uint64_t capacity = kRegionSize;
    // Bounds on the waits of one exchange; tests shorten them.
    std::uint32_t replyTimeoutMs = kReplyTimeoutMs;
    std::uint32_t frameLockTimeoutMs = kFrameLockTimeoutMs;
};

// The command line that launch passes to CreateProcessW.
std::wstring buildLaunchCommandLine(const std::wstring& program, const std::wstring& script,
                                    const std::wstring& pipeName, const std::wstring& mappingName,
                                    std::uint32_t hostPid);

}  // namespace vantorelle
