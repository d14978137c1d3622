#include "sidecar_link.h"

#include <vector>

#include "monotonic_clock.h"

namespace vantorelle {

namespace {

// The user SID of a process token, as raw bytes; empty when it cannot be read.
std::vector<unsigned char> tokenUser(HANDLE process) {
    std::vector<unsigned char> result;
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &rawToken)) return result;
    WinHandle token(rawToken);
    DWORD needed = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &needed);
    if (needed == 0) return result;
    std::vector<unsigned char> buffer(needed);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), needed, &needed)) return result;
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    if (!IsValidSid(sid)) return result;
    const DWORD length = GetLengthSid(sid);
    const unsigned char* bytes = static_cast<const unsigned char*>(sid);
    result.assign(bytes, bytes + length);
    return result;
}

}  // namespace

bool processRunsAsCurrentUser(std::uint32_t processId) {
    WinHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    if (!process) return false;
    const std::vector<unsigned char> peer = tokenUser(process.get());
    const std::vector<unsigned char> self = tokenUser(GetCurrentProcess());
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
        HANDLE h = CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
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
    pipe.reset();
}

void SidecarLink::closeJob() {
    job.reset();
    processId = 0;
}

}  // namespace vantorelle
