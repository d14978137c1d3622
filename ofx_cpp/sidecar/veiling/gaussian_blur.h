// Blurs of small float images: an approximate Gaussian from three box blurs, and a
// normalised blur of RGB under a per-pixel weight map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "float_buffer.h"

namespace vantorelle::sidecar {

// The three box widths that approximate a Gaussian of `sigma`.
struct BoxBlurPlan {
    int radius[3];
};

// False when `sigma` is below 0.8 (the blur leaves the image as it is).
bool plan_box_blur(float sigma, BoxBlurPlan& plan);

// The blurs, their two ends (premultiply, normalise), the face region's masks and the frosted
// glass's smear taps use AVX2 code where the CPU has it, with the same results as the four-lane
// code. allow_wide_blur(false) keeps them on the four-lane code (for tests); wide_blur_in_use()
// says which code they take.
void allow_wide_blur(bool allowed);
bool wide_blur_available();
bool wide_blur_in_use();

// The three box passes over a stream of rows, for callers that make their input and use their
// output a few rows at a time instead of holding whole images. `source(first, count)` returns
// the next `count` (1 to 4) rows from row `first`, `width` x `channels` floats each, one after
// another, valid until the next call; `sink(rows, first, count)` receives the blurred rows
// likewise. Both run in row order. Where sigma is too small to blur, each source row goes to
// the sink as it came.
using BlurRowSource = std::function<const float*(int first, int count)>;
using BlurRowSink = std::function<void(const float* rows, int first, int count)>;
void box_blur_rows(uint32_t width, uint32_t height, uint32_t channels, float sigma, const BlurRowSource& source,
                   const BlurRowSink& sink);
// Two blurs of the same rows side by side, so that each source row is made once; each sink
// receives exactly what box_blur_rows with its own sigma would hand it.
void box_blur_rows_twice(uint32_t width, uint32_t height, uint32_t channels, const BlurRowSource& source,
                         float sigma_a, const BlurRowSink& sink_a, float sigma_b, const BlurRowSink& sink_b);

// The two ends of a weighted blur. Pixels [0, count): (R x w, G x w, B x w, w).
void premultiply(const float* rgb, const float* weights, float* pm, size_t count);
// Pixels [begin, end) of a blurred premultiplied row: the colour divided by the blurred weight,
// or the unblurred pixel (`rgb`) where the weight is at most 0.0001. `rgb` and `out` are rows
// of the same pixels, indexed alike.
void normalise(const float* pm, const float* rgb, float* out, size_t begin, size_t end);

// In place; `image` holds width x height x channels interleaved floats, channels 1 to 4.
// Reads beyond the border take the nearest edge pixel.
void box_gaussian_blur(float* image, uint32_t width, uint32_t height, uint32_t channels, float sigma);

// rgb: width x height x 3; weights: width x height. `out` becomes width x height x 3:
// the blur of rgb x weight divided by the blur of the weight, or the unblurred pixel
// where (almost) no weight arrives.
void weighted_gaussian_blur(const float* rgb, const float* weights, uint32_t width, uint32_t height,
                            float sigma, FloatBuffer& out);

}  // namespace vantorelle::sidecar
