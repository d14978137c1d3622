// The detection image resized straight into the network input's float planes.
#pragma once

#include <cstddef>

namespace vantorelle::sidecar {

// What ncnn::resize_bilinear_c3 gives for a srcw x srch image resized to w x h, the same bytes by
// the same fixed-point arithmetic, written as floats into three planes instead of interleaved
// bytes: channel q of pixel (x, y) goes to planes[q][y * pitch + x]. Nothing else is written.
void resize_bilinear_c3_to_planes(const unsigned char* src, int srcw, int srch, int w, int h,
                                  float* const planes[3], std::size_t pitch);

}  // namespace vantorelle::sidecar
