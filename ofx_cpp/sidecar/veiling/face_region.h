// One face's region around its box: a copy of the working image, the masks that say
// where and how strongly it is veiled, the ring colour, and the veiled output.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "detection/face_box.h"
#include "float_buffer.h"
#include "look.h"

namespace vantorelle::sidecar {

// Frame-level sizes that follow the frame width.
struct VeilScale {
    float scale;
    float minSigma;
    float noiseCell;
    float smearTap;
    float edgeSigma;
};

struct FaceRegion {
    int x0 = 0;
    int y0 = 0;
    int width = 0;
    int height = 0;
    float faceWidth = 1.0f;
    float faceHeight = 1.0f;
    float centerX = 0.0f;
    float centerY = 0.0f;
    float sigma = 0.0f;
    float radiusX = 8.0f;
    float radiusY = 8.0f;
    float edgeWidth = 0.32f;
    FloatBuffer orig;         // width x height x 3, the working image as this face began
    FloatBuffer ellipseMask;  // A
    FloatBuffer blurWeight;   // B
    FloatBuffer darkWeight;   // C
    FloatBuffer haloFalloff;  // D
    float ringColor[3] = {0.25f, 0.24f, 0.23f};
    FloatBuffer veiled;       // width x height x 3, filled by one renderer
};

// Below 0 gives 0, otherwise the smaller of hi and v: a NaN passes unchanged.
// Both comparisons are made every time, which lets loops of clamps run several lanes at once.
inline float clamp_to(float v, float hi)
{
    const float upper = hi < v ? hi : v;
    return v < 0.0f ? 0.0f : upper;
}

inline float clamp_unit(float v) { return clamp_to(v, 1.0f); }

// a when a > b, else b.
inline float greater_of(float a, float b) { return a > b ? a : b; }

// t already in [0, 1].
inline float smoothstep_unit(float t) { return (3.0f - (t + t)) * (t * t); }

// Lightness of a linear colour, never negative (a NaN gives 0).
inline float tone(float r, float g, float b)
{
    const float t = ((0.2741185f * r) + (0.8736319f * g)) + (-0.14775041f * b);
    return t > 0.0f ? t : 0.0f;
}

VeilScale compute_veil_scale(int frame_width);

// Empty when the region, clamped to the frame, is narrower or lower than 8 pixels.
// working: W x H x 3 floats, row 0 at the top; only read. The look gives the edge width.
std::optional<FaceRegion> build_face_region(const std::vector<float>& working, int W, int H, const FaceBox& face,
                                            const VeilScale& veil_scale, Look look);

inline std::size_t region_pixels(const FaceRegion& region)
{
    return static_cast<std::size_t>(region.width) * static_cast<std::size_t>(region.height);
}

// weighted_gaussian_blur over the region: rgb and weights hold region_pixels() pixels.
void blur_region(const FaceRegion& region, const float* rgb, const float* weights, float sigma, FloatBuffer& out);

}  // namespace vantorelle::sidecar
