#include "allocator.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace ncnn {

Allocator::~Allocator() = default;

namespace {
const size_t kAlignment = 64;
}

// The original block address is kept just below the aligned pointer.
void* fastMalloc(size_t size)
{
    if (size > SIZE_MAX - kAlignment - sizeof(void*))
        return nullptr;
    void* raw = std::malloc(size + kAlignment + sizeof(void*));
    if (!raw)
        return nullptr;
    std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*);
    std::uintptr_t aligned = (start + kAlignment - 1) & ~static_cast<std::uintptr_t>(kAlignment - 1);
    void* result = reinterpret_cast<void*>(aligned);
    std::memcpy(reinterpret_cast<unsigned char*>(result) - sizeof(void*), &raw, sizeof(void*));
    return result;
}

void fastFree(void* ptr)
{
    if (!ptr)
        return;
    void* raw = nullptr;
    std::memcpy(&raw, static_cast<unsigned char*>(ptr) - sizeof(void*), sizeof(void*));
    std::free(raw);
}

}  // namespace ncnn
