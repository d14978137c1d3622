// Owners of Win32 handles and mapped views: each closes or unmaps exactly once and then holds null.
#pragma once

#include <windows.h>

// Sole owner of a handle that CloseHandle can close; kinds that need another closing call do not
// belong here. It can be moved but not copied, since two owners would close the same handle twice.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) : handle_(h) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept
    {
        // `other` gives up its handle before the old one here is closed, so the two never own the
        // same handle.
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    HANDLE get() const { return handle_; }
    // Null and INVALID_HANDLE_VALUE both count as "no handle".
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE release()
    {
        HANDLE h = handle_;
        handle_ = nullptr;
        return h;
    }
    // `h` must not be the handle already held, which would be closed and then kept.
    void reset(HANDLE h = nullptr)
    {
        if (valid()) CloseHandle(handle_);
        handle_ = h;
    }

private:
    HANDLE handle_ = nullptr;
};

// Holds the base address of a mapped view, which is what UnmapViewOfFile needs, so callers must
// not store an offset pointer here.
class MappedView {
public:
    MappedView() = default;
    explicit MappedView(void* view) : view_(static_cast<unsigned char*>(view)) {}
    ~MappedView() { reset(); }
    MappedView(MappedView&& other) noexcept : view_(other.view_) { other.view_ = nullptr; }
    MappedView& operator=(MappedView&& other) noexcept
    {
        // Without this test a self-move would unmap the view and lose its address.
        if (this != &other) {
            reset();
            view_ = other.view_;
            other.view_ = nullptr;
        }
        return *this;
    }
    MappedView(const MappedView&) = delete;
    MappedView& operator=(const MappedView&) = delete;

    unsigned char* get() const { return view_; }
    void reset()
    {
        if (view_ != nullptr) UnmapViewOfFile(view_);
        view_ = nullptr;
    }

private:
    unsigned char* view_ = nullptr;
};
