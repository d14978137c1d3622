#include "allocator.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace ncnn {

Allocator::~Allocator() = default;

namespace {

const size_t kAlignment = 64;
// Each block starts with its raw address and its usable size, then the aligned data.
const size_t kHeader = 2 * sizeof(void*);

// Freed large blocks are kept for the next blob of a similar size: a network allocates the same
// sizes on every pass, and fresh memory costs a page fault per page on first touch.
const size_t kMinCached = 16 * 1024;
const size_t kMaxCachedBytes = 192u * 1024 * 1024;
const int kCacheSlots = 64;

struct CachedBlock {
    void* block;  // aligned data pointer
    size_t size;
};

// Trivially destructible, so blocks freed during the process's exit still find it intact.
struct BlockCache {
    std::atomic<bool> locked{false};
    CachedBlock slots[kCacheSlots];
    int count = 0;
    size_t bytes = 0;

    void lock()
    {
        while (locked.exchange(true, std::memory_order_acquire))
            std::this_thread::yield();
    }
    void unlock() { locked.store(false, std::memory_order_release); }
};

BlockCache cache;

size_t block_size(void* ptr)
{
    size_t size = 0;
    std::memcpy(&size, static_cast<unsigned char*>(ptr) - sizeof(size_t), sizeof(size_t));
    return size;
}

void release_block(void* ptr)
{
    void* raw = nullptr;
    std::memcpy(&raw, static_cast<unsigned char*>(ptr) - kHeader, sizeof(void*));
    std::free(raw);
}

void* new_block(size_t size)
{
    if (size > SIZE_MAX - kAlignment - kHeader)
        return nullptr;
    void* raw = std::malloc(size + kAlignment + kHeader);
    if (!raw)
        return nullptr;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw) + kHeader;
    const std::uintptr_t aligned = (start + kAlignment - 1) & ~static_cast<std::uintptr_t>(kAlignment - 1);
    unsigned char* result = reinterpret_cast<unsigned char*>(aligned);
    std::memcpy(result - kHeader, &raw, sizeof(void*));
    std::memcpy(result - sizeof(size_t), &size, sizeof(size_t));
    return result;
}

}  // namespace

void* fastMalloc(size_t size)
{
    if (size >= kMinCached) {
        // The smallest cached block that fits without wasting more than half of it.
        cache.lock();
        int best = -1;
        for (int i = 0; i < cache.count; i++) {
            const size_t s = cache.slots[i].size;
            if (s >= size && s / 2 <= size && (best < 0 || s < cache.slots[best].size))
                best = i;
        }
        if (best >= 0) {
            void* block = cache.slots[best].block;
            cache.bytes -= cache.slots[best].size;
            cache.slots[best] = cache.slots[--cache.count];
            cache.unlock();
            return block;
        }
        cache.unlock();
    }
    return new_block(size);
}

void fastFree(void* ptr)
{
    if (!ptr)
        return;
    const size_t size = block_size(ptr);
    if (size >= kMinCached) {
        cache.lock();
        if (cache.count < kCacheSlots && cache.bytes + size <= kMaxCachedBytes) {
            cache.slots[cache.count++] = {ptr, size};
            cache.bytes += size;
            cache.unlock();
            return;
        }
        cache.unlock();
    }
    release_block(ptr);
}

}  // namespace ncnn
