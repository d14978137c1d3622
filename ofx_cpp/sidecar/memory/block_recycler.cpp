#include "block_recycler.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A kept block is poisoned, so a use after release is still reported although the memory stays
// allocated; the part of a block beyond the request is poisoned too.
#define RECYCLER_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define RECYCLER_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define RECYCLER_POISON(p, n) ((void)(p), (void)(n))
#define RECYCLER_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace vantorelle::sidecar {

namespace {

// Written just before every pointer handed out, so release() knows how the block was made.
struct BlockHeader {
    std::size_t offset;    // from what malloc returned to the pointer handed out
    std::size_t capacity;  // usable bytes of a pooled block; 0 for a block of the C runtime alone
};
constexpr std::size_t kHeader = 16;
constexpr std::size_t kMallocAlignment = alignof(std::max_align_t);
constexpr std::size_t kPage = 4096;
static_assert(sizeof(BlockHeader) <= kHeader, "the header must fit before the pointer");
static_assert(kHeader % kMallocAlignment == 0, "the header must keep malloc's alignment");

unsigned char* bytes(void* p)
{
    return static_cast<unsigned char*>(p);
}

BlockHeader* header_of(void* p)
{
    return reinterpret_cast<BlockHeader*>(bytes(p) - kHeader);
}

// malloc with room for the header before a pointer aligned to `alignment` (a power of two, at
// least kHeader). nullptr when malloc fails or the size cannot be expressed.
void* allocate_raw(std::size_t size, std::size_t alignment, std::size_t capacity)
{
    const std::size_t slack = kHeader + (alignment > kMallocAlignment ? alignment - kMallocAlignment : 0);
    if (size > SIZE_MAX - slack) return nullptr;
    unsigned char* raw = static_cast<unsigned char*>(std::malloc(size + slack));
    if (!raw) return nullptr;
    const std::uintptr_t mask = std::uintptr_t(alignment) - 1;
    unsigned char* p = raw + ((reinterpret_cast<std::uintptr_t>(raw) + kHeader + mask) & ~mask) -
                       reinterpret_cast<std::uintptr_t>(raw);
    header_of(p)->offset = std::size_t(p - raw);
    header_of(p)->capacity = capacity;
    return p;
}

void free_raw(void* p)
{
    std::free(bytes(p) - header_of(p)->offset);
}

}  // namespace

BlockRecycler::~BlockRecycler()
{
    release_kept();
}

void* BlockRecycler::allocate(std::size_t size, std::size_t alignment)
{
    if (alignment < kHeader) alignment = kHeader;
    if (size < kLargeBlock || alignment > kPoolAlignment) return allocate_raw(size, alignment, 0);
    if (size > SIZE_MAX - kPage) return nullptr;

    void* p = take_kept(size);
    if (!p) {
        // Whole pages, so a slightly larger request later still fits the block.
        const std::size_t capacity = (size + kPage - 1) & ~(kPage - 1);
        p = allocate_raw(capacity, kPoolAlignment, capacity);
        if (!p) {
            release_kept();
            p = allocate_raw(capacity, kPoolAlignment, capacity);
            if (!p) return nullptr;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ++fresh_blocks_;
    }
    RECYCLER_UNPOISON(p, size);
    RECYCLER_POISON(bytes(p) + size, header_of(p)->capacity - size);
    return p;
}

void BlockRecycler::release(void* p)
{
    if (!p) return;
    const std::size_t capacity = header_of(p)->capacity;
    if (capacity == 0)
        free_raw(p);
    else
        keep(p, capacity);
}

// The smallest kept block that holds `size` bytes without wasting more than the request itself,
// so a small request does not take a block that a large one will need.
void* BlockRecycler::take_kept(std::size_t size)
{
    std::lock_guard<std::mutex> lock(mutex_);
    int best = -1;
    for (int i = 0; i < kept_count_; ++i) {
        const std::size_t c = kept_[i].capacity;
        if (c >= size && c - size <= size && (best < 0 || c < kept_[best].capacity)) best = i;
    }
    if (best < 0) return nullptr;
    void* block = kept_[best].block;
    kept_bytes_ -= kept_[best].capacity;
    for (int i = best; i + 1 < kept_count_; ++i) kept_[i] = kept_[i + 1];
    --kept_count_;
    ++reused_blocks_;
    return block;
}

void BlockRecycler::keep(void* block, std::size_t capacity)
{
    RECYCLER_POISON(block, capacity);
    Kept evicted[kMaxKeptBlocks];
    int evicted_count = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (capacity > kept_limit_) {
            evicted[evicted_count++] = {block, capacity, request_};
        } else {
            // Room for the new block, the least recently released given back first.
            int oldest = 0;
            while (kept_count_ - oldest >= kMaxKeptBlocks || kept_bytes_ + capacity > kept_limit_) {
                kept_bytes_ -= kept_[oldest].capacity;
                evicted[evicted_count++] = kept_[oldest++];
            }
            for (int i = oldest; i < kept_count_; ++i) kept_[i - oldest] = kept_[i];
            kept_count_ -= oldest;
            kept_[kept_count_++] = {block, capacity, request_};
            kept_bytes_ += capacity;
        }
    }
    free_kept(evicted, evicted_count);
}

void BlockRecycler::end_request()
{
    give_back_unused_for(kUnusedRequests);
    std::lock_guard<std::mutex> lock(mutex_);
    ++request_;
}

void BlockRecycler::release_kept()
{
    give_back_unused_for(0);
}

void BlockRecycler::trim_idle()
{
    Kept surplus[kMaxKeptBlocks];
    int surplus_count = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // From the newest back, a block stays while it fits into what is left of the budget.
        bool stays[kMaxKeptBlocks];
        std::size_t budget = idle_kept_;
        for (int i = kept_count_ - 1; i >= 0; --i) {
            stays[i] = kept_[i].capacity <= budget;
            if (stays[i]) budget -= kept_[i].capacity;
        }
        int kept = 0;
        for (int i = 0; i < kept_count_; ++i) {
            if (stays[i]) {
                kept_[kept++] = kept_[i];
            } else {
                kept_bytes_ -= kept_[i].capacity;
                surplus[surplus_count++] = kept_[i];
            }
        }
        kept_count_ = kept;
    }
    free_kept(surplus, surplus_count);
}

void BlockRecycler::give_back_unused_for(unsigned requests)
{
    Kept unused[kMaxKeptBlocks];
    int unused_count = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        int kept = 0;
        for (int i = 0; i < kept_count_; ++i) {
            if (request_ - kept_[i].request >= requests) {
                kept_bytes_ -= kept_[i].capacity;
                unused[unused_count++] = kept_[i];
            } else {
                kept_[kept++] = kept_[i];
            }
        }
        kept_count_ = kept;
    }
    free_kept(unused, unused_count);
}

// Outside the lock: unmapping a large block takes a while.
void BlockRecycler::free_kept(const Kept* blocks, int count)
{
    for (int i = 0; i < count; ++i) {
        RECYCLER_UNPOISON(blocks[i].block, blocks[i].capacity);
        free_raw(blocks[i].block);
    }
}

BlockRecycler::Stats BlockRecycler::stats() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return {kept_bytes_, kept_count_, fresh_blocks_, reused_blocks_};
}

BlockRecycler& program_block_recycler()
{
    alignas(BlockRecycler) static unsigned char storage[sizeof(BlockRecycler)];
    static BlockRecycler* const recycler = ::new (static_cast<void*>(storage)) BlockRecycler();
    return *recycler;
}

}  // namespace vantorelle::sidecar
