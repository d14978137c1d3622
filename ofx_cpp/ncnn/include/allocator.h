// Memory for matrices: an optional caller-supplied allocator, else aligned heap blocks.
#pragma once

#include <cstddef>

namespace ncnn {

class Allocator {
public:
    virtual ~Allocator();
    virtual void* fastMalloc(size_t size) = 0;
    virtual void fastFree(void* ptr) = 0;
};

// Blocks aligned for the widest vector loads the kernels use.
void* fastMalloc(size_t size);
void fastFree(void* ptr);

}  // namespace ncnn
