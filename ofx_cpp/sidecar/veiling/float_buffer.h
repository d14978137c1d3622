// Float buffers that are not zero-filled when sized: every veiling buffer is written in
// full before it is read, and filling megabytes of zeros first would double the traffic.
#pragma once

#include <memory>
#include <vector>

namespace vantorelle::sidecar {

template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept
    {
    }
    // Value-initialisation (resize, sized construction) leaves the element as it is.
    template <class U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using FloatBuffer = std::vector<float, UninitializedAllocator<float>>;

}  // namespace vantorelle::sidecar
