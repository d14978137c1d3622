// Move-only owners of Win32 kernel handles and mapped views, used by both deliverables. Each
// closes (or unmaps) what it holds exactly once and is empty afterwards.
#pragma once

#include <windows.h>

namespace vantorelle {

// Owns one kernel handle. Null and INVALID_HANDLE_VALUE both mean "holds nothing", since
// CreateFileW reports failure with the latter and most other calls with the former.
class WinHandle {
public:
    WinHandle() = default;
    explicit WinHandle(HANDLE h) : handle_(h) {}
    ~WinHandle() { reset(); }

    WinHandle(const WinHandle&) = delete;
    WinHandle& operator=(const WinHandle&) = delete;
    WinHandle(WinHandle&& other) noexcept : handle_(other.release()) {}
    WinHandle& operator=(WinHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    explicit operator bool() const { return valid(); }

    // Closes the held handle (if any) and takes `h` instead.
    void reset(HANDLE h = nullptr) {
        if (h == handle_) return;  // never close what we are about to keep
        if (valid()) CloseHandle(handle_);
        handle_ = h;
    }
    // Gives up ownership without closing.
    HANDLE release() {
        HANDLE h = handle_;
        handle_ = nullptr;
        return h;
    }

private:
    HANDLE handle_ = nullptr;
};

// Owns one view from MapViewOfFile; views are unmapped, never closed.
class MappedView {
public:
    MappedView() = default;
    explicit MappedView(void* p) : view_(static_cast<unsigned char*>(p)) {}
    ~MappedView() { reset(); }

    MappedView(const MappedView&) = delete;
    MappedView& operator=(const MappedView&) = delete;
    MappedView(MappedView&& other) noexcept : view_(other.view_) { other.view_ = nullptr; }
    MappedView& operator=(MappedView&& other) noexcept {
        if (this != &other) {
            reset(other.view_);
            other.view_ = nullptr;
        }
        return *this;
    }

    unsigned char* get() const { return view_; }
    explicit operator bool() const { return view_ != nullptr; }

    void reset(void* p = nullptr) {
        if (p == view_) return;
        if (view_ != nullptr) UnmapViewOfFile(view_);
        view_ = static_cast<unsigned char*>(p);
    }

private:
    unsigned char* view_ = nullptr;
};

}  // namespace vantorelle
