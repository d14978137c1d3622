#include "allocator.h"

#include <new>

namespace ncnn {

Allocator::~Allocator() = default;

namespace {

const std::align_val_t kAlignment{64};

}  // namespace

// Blocks come from the program's operator new, so a program that keeps released blocks for reuse
// (the sidecar does) keeps the network's blobs with its own buffers, under one policy.
void* fastMalloc(size_t size)
{
    return ::operator new(size, kAlignment, std::nothrow);
}

void fastFree(void* ptr)
{
    ::operator delete(ptr, kAlignment);
}

}  // namespace ncnn
