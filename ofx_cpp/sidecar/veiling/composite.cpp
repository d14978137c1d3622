#include "composite.h"

#include "cpu_avx2.h"
#include "float4.h"
#include "float8.h"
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

#if VANTORELLE_AVX2
// The alpha of the pixels from ix in groups of eight, each lane through the four-lane form's
// operations in the same order; first and last take in every group with a pixel to write.
// Returns where the groups end.
VANTORELLE_AVX2_TARGET size_t alpha_pixels8(const float* cb, const float* ellipse, float k_edge, float* alpha,
                                            size_t ix, size_t end, size_t& first, size_t& last)
{
    const __m256 k = _mm256_set1_ps(k_edge), one = _mm256_set1_ps(1.0f), threshold = _mm256_set1_ps(kAlphaThreshold);
    for (; ix + 8 <= end; ix += 8) {
        const __m256 v = _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(cb + ix), k), one),
                                       _mm256_loadu_ps(ellipse + ix));
        const __m256 a = clamp_unit8(v);
        _mm256_storeu_ps(alpha + ix, a);
        if (_mm256_movemask_ps(_mm256_cmp_ps(a, threshold, _CMP_GT_OQ)) != 0) {
            first = first < ix ? first : ix;
            last = ix + 8;
        }
    }
    return ix;
}

// blend_pixels for the pixels from ix in groups of eight (veiled starts at pixel ix); returns
// where the groups end. Where every lane is written the row's old values are not needed;
// otherwise all of a group's loads come before its stores, as orig and out may be one row.
VANTORELLE_AVX2_TARGET size_t blend_pixels8(const float* alpha, const float* orig, const float* veiled, float* out,
                                            size_t ix, size_t end)
{
    const __m256 one = _mm256_set1_ps(1.0f), threshold = _mm256_set1_ps(kAlphaThreshold);
    for (; ix + 8 <= end; ix += 8, veiled += 24) {
        const __m256 a = _mm256_loadu_ps(alpha + ix);
        const __m256 write = _mm256_cmp_ps(a, threshold, _CMP_GT_OQ);
        const int lanes = _mm256_movemask_ps(write);
        if (lanes == 0)
            continue;
        const __m256 keep = _mm256_sub_ps(one, a);
        __m256 o[3], v[3];
        load_rgb8(orig + ix * 3, o[0], o[1], o[2]);
        load_rgb8(veiled, v[0], v[1], v[2]);
        __m256 mixed[3];
        for (int c = 0; c < 3; ++c)
            mixed[c] = _mm256_add_ps(_mm256_mul_ps(o[c], keep), _mm256_mul_ps(v[c], a));
        if (lanes != 0xFF) {
            __m256 cur[3];
            load_rgb8(out + ix * 3, cur[0], cur[1], cur[2]);
            for (int c = 0; c < 3; ++c)
                mixed[c] = _mm256_blendv_ps(cur[c], mixed[c], write);
        }
        store_rgb8(out + ix * 3, mixed[0], mixed[1], mixed[2]);
    }
    return ix;
}
#endif

// One row's alpha, and the columns from the first to the last pixel to write ({0, 0} if none).
VeiledRows::Span alpha_row(const float* cb, const float* ellipse, float k_edge, float* alpha, size_t w, bool wide)
{
    // The first and last groups with a pixel to write bound the search.
    size_t first = w, last = 0;
    size_t ix = 0;
#if VANTORELLE_AVX2
    if (wide)
        ix = alpha_pixels8(cb, ellipse, k_edge, alpha, ix, w, first, last);
#else
    (void)wide;
#endif
    for (; ix + 4 <= w; ix += 4) {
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
    return begin < end ? VeiledRows::Span{begin, end} : VeiledRows::Span{0, 0};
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
    const bool wide = wide_blur_in_use();
    box_blur_rows(
        static_cast<uint32_t>(fr.width), static_cast<uint32_t>(fr.height), 1, veil_scale.edgeSigma,
        [&](int y, int) { return static_cast<const float*>(&fr.darkWeight[static_cast<size_t>(y) * w]); },
        [&](const float* cb_rows, int y, int count) {
            for (int k = 0; k < count; ++k) {
                const size_t k0 = static_cast<size_t>(y + k) * w;
                spans_[static_cast<size_t>(y + k)] = alpha_row(cb_rows + static_cast<size_t>(k) * w,
                                                               &fr.ellipseMask[k0], k_edge, &alpha_[k0], w, wide);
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
#if VANTORELLE_AVX2
    if (wide_blur_in_use())
        ix = blend_pixels8(alpha, orig, rgb, row, ix, end);
#endif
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
