/*
 * Pairs a named mutex with a small named memory record holding one process ID, both named after
 * the frame mapping so that processes using the same mapping share them. After a successful open,
 * take and release bracket the use of the region; setRenderer and renderer need the record mapped.
 */
#include "frame_lock.h"

namespace vantorelle {

namespace {
constexpr DWORD kRecordBytes = 4096;
}

std::wstring frameLockName(const std::wstring& mappingName) { return mappingName + L".FrameLock"; }
std::wstring frameRendererName(const std::wstring& mappingName) { return mappingName + L".FrameRenderer"; }

bool FrameLock::open(const std::wstring& mappingName) {
    close();
    mutex_.reset(CreateMutexW(nullptr, FALSE, frameLockName(mappingName).c_str()));
    // Backed by the paging file, not a file on disk; an existing record of this name is opened
    // with its contents.
    recordMapping_.reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kRecordBytes,
                                            frameRendererName(mappingName).c_str()));
    if (!mutex_ || !recordMapping_) {
        close();
        return false;
    }
    record_.reset(MapViewOfFile(recordMapping_.get(), FILE_MAP_ALL_ACCESS, 0, 0, kRecordBytes));
    if (!record_) close();
    return isOpen();
}

void FrameLock::close() {
    record_.reset();
    recordMapping_.reset();
    mutex_.reset();
}

FrameLock::Taken FrameLock::take(std::uint32_t timeoutMs) {
    if (!isOpen()) return Taken::No;
    switch (WaitForSingleObject(mutex_.get(), timeoutMs)) {
    case WAIT_OBJECT_0:
        return Taken::Yes;
    // The caller owns the mutex here too and must release it.
    case WAIT_ABANDONED:
        return Taken::FromDeadHolder;
    default:
        return Taken::No;
    }
}

void FrameLock::release() { ReleaseMutex(mutex_.get()); }

void FrameLock::setRenderer(std::uint32_t processId) {
    *reinterpret_cast<volatile std::uint32_t*>(record_.get()) = processId;
}

std::uint32_t FrameLock::renderer() const { return *reinterpret_cast<const volatile std::uint32_t*>(record_.get()); }

}  // namespace vantorelle
