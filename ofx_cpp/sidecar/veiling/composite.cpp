#include "composite.h"

#include "float4.h"
#include "gaussian_blur.h"
#include "pass_timing.h"

namespace vantorelle::sidecar {

namespace {

constexpr float kAlphaThreshold = 0.0001f;

template <class V>
inline V alpha_of(const float* cb, const float* ellipse, float k_edge, size_t ix)
{
    return clamp_unit(((load_lanes<V>(cb + ix) * k_edge) + 1.0f) * load_lanes<V>(ellipse + ix));
}

// Four pixels of the blend; lanes whose alpha fails the test keep their value.
inline void blend_pixels(const float* alpha, const float* orig, const float* veiled, float* out)
{
    const Float4 a = load4(alpha);
    const Mask4 write = a > splat4(kAlphaThreshold);
    if (!any4(write))
        return;
    const Float4 keep = 1.0f - a;
    Float4 o[3], v[3], cur[3];
    load_rgb4(orig, o[0], o[1], o[2]);
    load_rgb4(veiled, v[0], v[1], v[2]);
    load_rgb4(out, cur[0], cur[1], cur[2]);
    for (int c = 0; c < 3; ++c)
        cur[c] = select4(write, (o[c] * keep) + (v[c] * a), cur[c]);
    store_rgb4(out, cur[0], cur[1], cur[2]);
}

}  // namespace

FaceComposite::FaceComposite(std::vector<float>& working, int frame_width, const FaceRegion& fr,
                             const VeilScale& veil_scale, Look look)
    : working_(working), frame_width_(frame_width), region_(fr), alpha_(region_pixels(fr)),
      spans_(static_cast<size_t>(fr.height), Span{0, 0})
{
    // The alpha of each row as the blur of the dark weight hands it over, and the columns from
    // the first to the last pixel that will be written.
    const float k_edge = look_traits(look).edge_factor;
    const size_t w = static_cast<size_t>(fr.width);
    const size_t w4 = w - w % 4;
    box_blur_rows(
        static_cast<uint32_t>(fr.width), static_cast<uint32_t>(fr.height), 1, veil_scale.edgeSigma,
        [&](int y, int) { return static_cast<const float*>(&fr.darkWeight[static_cast<size_t>(y) * w]); },
        [&](const float* cb_rows, int y, int count) {
            for (int k = 0; k < count; ++k) {
                const float* cb = cb_rows + static_cast<size_t>(k) * w;
                const size_t k0 = static_cast<size_t>(y + k) * w;
                const float* ellipse = &fr.ellipseMask[k0];
                float* alpha = &alpha_[k0];
                // The first and last groups of four with a pixel to write bound the search.
                size_t first = w, last = 0;
                size_t ix = 0;
                for (; ix < w4; ix += 4) {
                    const Float4 a = alpha_of<Float4>(cb, ellipse, k_edge, ix);
                    store4(alpha + ix, a);
                    if (any4(a > splat4(kAlphaThreshold))) {
                        first = first < ix ? first : ix;
                        last = ix + 4;
                    }
                }
                for (; ix < w; ++ix) {
                    alpha[ix] = alpha_of<float>(cb, ellipse, k_edge, ix);
                    if (alpha[ix] > kAlphaThreshold) {
                        first = first < ix ? first : ix;
                        last = ix + 1;
                    }
                }
                int begin = static_cast<int>(first), end = static_cast<int>(last);
                while (begin < end && !(alpha[begin] > kAlphaThreshold))
                    ++begin;
                while (end > begin && !(alpha[end - 1] > kAlphaThreshold))
                    --end;
                spans_[static_cast<size_t>(y + k)] = begin < end ? Span{begin, end} : Span{0, 0};
            }
        });
    pass_done("composite: alpha");
}

void FaceComposite::take(int iy, const float* rgb)
{
    const FaceRegion& fr = region_;
    const Span s = spans_[static_cast<size_t>(iy)];
    const size_t k0 = static_cast<size_t>(iy) * static_cast<size_t>(fr.width);
    const float* alpha = &alpha_[k0];
    const float* orig = fr.orig_row(iy);
    float* row = &working_[((static_cast<size_t>(fr.y0) + static_cast<size_t>(iy)) * static_cast<size_t>(frame_width_) +
                            static_cast<size_t>(fr.x0)) *
                           3];
    size_t ix = static_cast<size_t>(s.begin);
    const size_t end = static_cast<size_t>(s.end);
    for (; ix + 4 <= end; ix += 4)
        blend_pixels(alpha + ix, orig + ix * 3, rgb + (ix - s.begin) * 3, row + ix * 3);
    for (; ix < end; ++ix) {
        const float a = alpha[ix];
        if (!(a > kAlphaThreshold))
            continue;
        const float keep = 1.0f - a;
        for (size_t c = 0; c < 3; ++c)
            row[ix * 3 + c] = (orig[ix * 3 + c] * keep) + (rgb[(ix - s.begin) * 3 + c] * a);
    }
}

}  // namespace vantorelle::sidecar
