/*
 * Sets the starting options: light mode on, the thread count from get_physical_cpu_count, null
 * allocators, and Vulkan, bf16 storage and fp16 and int8 arithmetic off; each Extractor copies its
 * net's options.
 */
#include "option.h"

#include "cpu.h"

namespace ncnn {

Option::Option()
    : lightmode(true),
      num_threads(get_physical_cpu_count()),
      blob_allocator(nullptr),
      workspace_allocator(nullptr),
      use_winograd_convolution(true),
      use_sgemm_convolution(true),
      use_int8_inference(true),
      use_vulkan_compute(false),
      use_bf16_storage(false),
      use_fp16_packed(true),
      use_fp16_storage(true),
      use_fp16_arithmetic(false),
      use_int8_packed(true),
      use_int8_storage(true),
      use_int8_arithmetic(false),
      use_packing_layout(true)
{
}

}  // namespace ncnn
