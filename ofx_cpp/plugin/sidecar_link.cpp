#include "sidecar_link.h"

#include <vector>

#include "monotonic_clock.h"
#include "process_user.h"

namespace vantorelle {

bool processRunsAsCurrentUser(std::uint32_t processId) {
    WinHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    if (!process) return false;
    const std::vector<unsigned char> peer = process_user_sid(process.get());
    const std::vector<unsigned char> self = process_user_sid(GetCurrentProcess());
    return !peer.empty() && peer == self;
}

bool pipeServedByCurrentUser(HANDLE pipeHandle) {
    ULONG serverPid = 0;
    if (!GetNamedPipeServerProcessId(pipeHandle, &serverPid)) return false;
    return processRunsAsCurrentUser(serverPid);
}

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
    pipeName = newPipeName;
    mappingName = newMappingName;
    capacity = newCapacity < kMinLinkCapacity ? kMinLinkCapacity : newCapacity;
}

bool SidecarLink::connect(std::uint32_t timeoutMs) {
    if (pipe.valid()) return mapSharedMemory();

    const double startMs = monotonicMs();
    for (;;) {
        // Identification level: the sidecar may learn who we are but cannot act as us.
        HANDLE h = CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                               nullptr);
        DWORD error = 0;
        if (h != INVALID_HANDLE_VALUE) {
            WinHandle opened(h);
            // Whoever serves the name would otherwise receive our frames: accept only a server
            // running as our own user, and treat any other as no server at all.
            if (pipeServedByCurrentUser(opened.get())) {
                DWORD mode = PIPE_READMODE_MESSAGE;
                SetNamedPipeHandleState(opened.get(), &mode, nullptr, nullptr);
                pipe = std::move(opened);
                return mapSharedMemory();
            }
            error = ERROR_ACCESS_DENIED;
        } else {
            error = GetLastError();
        }
        if (monotonicMs() >= static_cast<double>(timeoutMs) + startMs) return false;
        if (error == ERROR_PIPE_BUSY) {
            WaitNamedPipeW(pipeName.c_str(), 150);
        } else {
            Sleep(40);
        }
    }
}

bool SidecarLink::mapSharedMemory() {
    if (view) return true;
    WinHandle handle(OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, mappingName.c_str()));
    if (!handle) {
        handle.reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                        static_cast<DWORD>(capacity >> 32),
                                        static_cast<DWORD>(capacity & 0xFFFFFFFFu),
                                        mappingName.c_str()));
        if (!handle) return false;
    }
    void* address = MapViewOfFile(handle.get(), FILE_MAP_ALL_ACCESS, 0, 0,
                                  static_cast<SIZE_T>(capacity));
    if (address == nullptr) return false;  // `handle` closes the mapping on the way out
    mapping = std::move(handle);
    view.reset(address);
    return true;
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
    if (!GetNamedPipeServerProcessId(pipe.get(), &serverPid) || serverPid != processId) return;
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
