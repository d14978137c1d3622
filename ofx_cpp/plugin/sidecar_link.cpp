/*
 * Opens the pipe first and then maps the region, reusing whichever is already in place.
 * Disconnecting drops both but keeps the job, so a running sidecar can be reached again. Ending a
 * hung sidecar needs the open pipe, so it must come before disconnect.
 */
#include "sidecar_link.h"

#include "pipe_client.h"
#include "shared_region.h"

namespace vantorelle {

SidecarLink::~SidecarLink() {
    view.reset();
    mapping.reset();
    frameLock.close();
    pipe.reset();
    job.reset();
    processId = 0;
    // The names are released by the member destructors, mappingName before pipeName.
}

void SidecarLink::configure(const std::wstring& newPipeName, const std::wstring& newMappingName,
                            std::uint64_t newCapacity) {
    // A pipe or view already open keeps its old name and size until disconnect.
    pipeName = newPipeName;
    mappingName = newMappingName;
    capacity = newCapacity < kMinLinkCapacity ? kMinLinkCapacity : newCapacity;
}

bool SidecarLink::connect(std::uint32_t timeoutMs) {
    if (!pipe.valid()) pipe = connect_pipe(pipeName, timeoutMs);
    return pipe.valid() && mapSharedMemory();
}

bool SidecarLink::mapSharedMemory() {
    return view || open_or_create_region(mappingName, capacity, mapping, view);
}

void SidecarLink::disconnect() {
    view.reset();
    mapping.reset();
    frameLock.close();
    pipe.reset();
}

void SidecarLink::endHungSidecar() {
    if (!job || !pipe) return;
    ULONG serverPid = 0;
    // Another sidecar may be serving the pipe; closing this link's job would not end it.
    if (!GetNamedPipeServerProcessId(pipe.get(), &serverPid) || serverPid != processId) return;
    // Opened before the job closes, while the id still names this process.
    WinHandle process(OpenProcess(SYNCHRONIZE, FALSE, serverPid));
    closeJob();
    // Termination completes asynchronously; the region is safe only once the process is gone.
    if (process) WaitForSingleObject(process.get(), 5000);
}

void SidecarLink::closeJob() {
    job.reset();
    processId = 0;
}

}  // namespace vantorelle
