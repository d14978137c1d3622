// Blurs of small float images: an approximate Gaussian from three box blurs, and a
// normalised blur of RGB under a per-pixel weight map.
#pragma once

#include <cstdint>
#include <vector>

#include "float_buffer.h"

namespace vantorelle::sidecar {

// The three box widths that approximate a Gaussian of `sigma`.
struct BoxBlurPlan {
    int radius[3];
};

// False when `sigma` is below 0.8 (the blur leaves the image as it is).
bool plan_box_blur(float sigma, BoxBlurPlan& plan);

// The blurs use eight-lane AVX2 code where the CPU has it, with the same results as the
// four-lane code. allow_wide_blur(false) keeps them on the four-lane code (for tests).
void allow_wide_blur(bool allowed);
bool wide_blur_available();

// In place; `image` holds width x height x channels interleaved floats, channels 1 to 4.
// Reads beyond the border take the nearest edge pixel.
void box_gaussian_blur(float* image, uint32_t width, uint32_t height, uint32_t channels, float sigma);

// rgb: width x height x 3; weights: width x height. `out` becomes width x height x 3:
// the blur of rgb x weight divided by the blur of the weight, or the unblurred pixel
// where (almost) no weight arrives.
void weighted_gaussian_blur(const float* rgb, const float* weights, uint32_t width, uint32_t height,
                            float sigma, FloatBuffer& out);

}  // namespace vantorelle::sidecar
