// Run-time options of a network and of the helper functions that take one.
#pragma once

namespace ncnn {

class Allocator;

class Option {
public:
    Option();

    // Light mode releases every intermediate blob as soon as its consumer has run.
    bool lightmode;
    int num_threads;
    Allocator* blob_allocator;
    Allocator* workspace_allocator;

    // Accepted for compatibility; this build computes on the CPU in 32-bit floats whatever they say.
    bool use_winograd_convolution;
    bool use_sgemm_convolution;
    bool use_int8_inference;
    bool use_vulkan_compute;
    bool use_bf16_storage;
    bool use_fp16_packed;
    bool use_fp16_storage;
    bool use_fp16_arithmetic;
    bool use_int8_packed;
    bool use_int8_storage;
    bool use_int8_arithmetic;
    bool use_packing_layout;
};

}  // namespace ncnn
