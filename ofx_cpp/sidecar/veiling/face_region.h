// One face's region around its box: where its unveiled pixels are, the masks that say where
// and how strongly it is veiled, and the ring colour.
#pragma once

#include <cstddef>
#include <functional>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "detection/face_box.h"
#include "float_buffer.h"
#include "look.h"
#include "pixel_rect.h"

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
    // The unveiled pixels, 3 floats each: the working image itself, read in place. Region row iy
    // starts at pixels + iy x rowStride. The composite writes a row's veiled pixels there as
    // soon as the look hands the row over, so a look reads a row only until then.
    const float* pixels = nullptr;
    size_t rowStride = 0;
    const float* orig_row(int iy) const { return pixels + static_cast<size_t>(iy) * rowStride; }
    FloatBuffer ellipseMask;  // A
    FloatBuffer blurWeight;   // B
    FloatBuffer darkWeight;   // C
    // The mean colour of the light pixels around the face, for the looks that read it
    // (LookTraits::ring_colour); this default for the others and where too few pixels qualify.
    float ringColor[3] = {0.25f, 0.24f, 0.23f};
};

// Below 0 gives 0, otherwise the smaller of hi and v: a NaN passes unchanged.
// Both comparisons are made every time, which lets loops of clamps run several lanes at once.
inline float clamp_to(float v, float hi)
{
    const float upper = hi < v ? hi : v;
    return v < 0.0f ? 0.0f : upper;
}

inline float clamp_unit(float v) { return clamp_to(v, 1.0f); }

// clamp_unit(num / den), a ramp from num = 0 to num = den, for den in (0, 1]. The four-lane
// form divides only where a lane can land on the ramp (see float4.h).
inline float ramp_unit(float num, float den) { return clamp_unit(num / den); }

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

// The part of the frame that a face's region covers: all that veiling the face reads or writes
// of the working image. Empty when the region, clamped to the frame, is narrower or lower than
// 8 pixels, or when the box is not finite.
std::optional<PixelRect> face_region_bounds(int W, int H, const FaceBox& face, const VeilScale& veil_scale);

// Empty when face_region_bounds is.
// working: W x H x 3 floats, row 0 at the top; only read here, and read by the region in place
// for as long as it lives. The look gives the edge width.
std::optional<FaceRegion> build_face_region(const std::vector<float>& working, int W, int H, const FaceBox& face,
                                            const VeilScale& veil_scale, Look look);

inline std::size_t region_pixels(const FaceRegion& region)
{
    return static_cast<std::size_t>(region.width) * static_cast<std::size_t>(region.height);
}

// The halo falloff D, which only the natural veil reads, row by row where it is needed. D follows
// from nx^2 and ny^2 alone, so a column that mirrors an earlier one around the centre takes that
// column's value instead of calling exp again, and a row that mirrors an earlier one takes that
// row's values where it has them.
class HaloFalloff {
public:
    explicit HaloFalloff(const FaceRegion& region);
    // out[ix - begin] for the columns [begin, end) of row iy.
    void row(int iy, int begin, int end, float* out);

private:
    struct Row {
        int iy, begin, end;  // the columns of that row kept in rows_
    };
    float centerY_, radiusY_;
    int y0_;
    size_t width_;
    std::vector<float> nx2_;
    std::vector<int> same_column_;                // the first column with the same nx^2
    std::unordered_map<uint32_t, Row> first_row_;  // by the bits of ny^2, until its mirror comes
    FloatBuffer rows_;                            // region-sized; only the kept columns are written
};

// The same blur a few rows at a time, for renderers that make its input or use its output row by
// row. `input(first, count, scratch)` returns `count` (1 to 4) rows from row `first`, already
// premultiplied (see premultiply()); it may fill and return `scratch`, which has room for four
// rows. `take(iy, pm)` receives each blurred row in order, still premultiplied, for the caller
// to divide (normalise()) where it needs the colour.
using PremultipliedRows = std::function<const float*(int first, int count, float* scratch)>;
using BlurredRow = std::function<void(int iy, const float* pm)>;
void blur_region_rows(const FaceRegion& region, float sigma, const PremultipliedRows& input, const BlurredRow& take);
// Two such blurs of the same input rows, side by side, so that each input row is made once.
void blur_region_rows_twice(const FaceRegion& region, const PremultipliedRows& input, float sigma_a,
                            const BlurredRow& take_a, float sigma_b, const BlurredRow& take_b);

// Input rows of the region's unveiled pixels under weights (region-sized).
PremultipliedRows premultiplied_rows(const FaceRegion& region, const float* weights);

}  // namespace vantorelle::sidecar
