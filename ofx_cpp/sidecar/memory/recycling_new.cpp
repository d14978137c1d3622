// The program's operator new and delete, every form, served by program_block_recycler(). Linked
// into the sidecar program, its benchmarks and the recycler's tests; never into a library.
#include <cstddef>
#include <new>

#include "memory/block_recycler.h"

namespace {

// Asks the recycler until it yields a block. Each failed round runs the installed new-handler,
// which has to free memory, install another handler or throw, since one that just returns makes
// the loop spin. A request of zero bytes needs no special case: the recycler's header makes the
// malloc size nonzero, so the pointer is valid.
void* allocate_or_throw(std::size_t size, std::size_t alignment)
{
    for (;;) {
        if (void* p = vantorelle::sidecar::program_block_recycler().allocate(size, alignment)) return p;
        // Read afresh each round, because a handler may replace or remove itself.
        const std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

// The catch also swallows whatever the new-handler throws; escaping a noexcept function would end
// the program.
void* allocate_or_null(std::size_t size, std::size_t alignment) noexcept
{
    try {
        return allocate_or_throw(size, alignment);
    } catch (...) {
        return nullptr;
    }
}

// The header before the pointer tells the recycler how the block was made, so the delete forms can
// ignore size and alignment.
void release(void* p) noexcept
{
    vantorelle::sidecar::program_block_recycler().release(p);
}

constexpr std::size_t kDefaultAlignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

}  // namespace

void* operator new(std::size_t size)
{
    return allocate_or_throw(size, kDefaultAlignment);
}
void* operator new[](std::size_t size)
{
    return allocate_or_throw(size, kDefaultAlignment);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate_or_null(size, kDefaultAlignment);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate_or_null(size, kDefaultAlignment);
}
// Alignments above 64 bypass the kept blocks: a page-aligned buffer is malloced and freed each
// time, whatever its size.
void* operator new(std::size_t size, std::align_val_t alignment)
{
    return allocate_or_throw(size, std::size_t(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment)
{
    return allocate_or_throw(size, std::size_t(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return allocate_or_null(size, std::size_t(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return allocate_or_null(size, std::size_t(alignment));
}

void operator delete(void* p) noexcept
{
    release(p);
}
void operator delete[](void* p) noexcept
{
    release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    release(p);
}
// The size passed in may differ from the block's: a fresh block for 20000 bytes holds 20480.
void operator delete(void* p, std::size_t) noexcept
{
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    release(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    release(p);
}

