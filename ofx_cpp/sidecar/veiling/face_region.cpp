#include "face_region.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "cpu_avx2.h"
#include "float4.h"
#include "float8.h"
#include "gaussian_blur.h"
#include "pass_timing.h"

namespace vantorelle::sidecar {

namespace {

uint32_t float_bits(float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// Region bound from a float position; NaN and far-away values land on the frame edges.
int clamp_bound(float v, int frame_size)
{
    if (!(v > 0.0f))
        return 0;
    if (v >= static_cast<float>(frame_size))
        return frame_size;
    return static_cast<int>(v);
}

// One row of the mask pass.
struct MaskRow {
    float edge, ny2, top;
    const float* nx2;
    const float* orig;
    float* radius;
    float* A;
    float* B;
    float* C;
};

template <class V>
inline void mask_pixels(const MaskRow& m, size_t ix)
{
    const V r = sqrt_of(load_lanes<V>(m.nx2 + ix) + m.ny2);
    V o_r, o_g, o_b;
    load_rgb(m.orig + ix * 3, o_r, o_g, o_b);
    const V T = tone(o_r, o_g, o_b);
    const V zero = lanes_of<V>(0.0f);

    const V q = ramp_unit(r - 0.92f, m.edge);
    const V A = 1.0f - ((((q * 6.0f) - 15.0f) * q + 10.0f) * ((q * q) * q));
    const V t = ramp_unit(T - 0.015f, 0.060000002f);
    const V C = (1.0f - smoothstep_unit(t)) * m.top;
    const V b = ((C * -0.88f) + 1.0f) * choose(r <= lanes_of<V>(1.04f), lanes_of<V>(1.0f), zero);
    store_lanes(m.radius + ix, r);
    store_lanes(m.A + ix, A);
    store_lanes(m.C + ix, C);
    store_lanes(m.B + ix, clamp_unit(b));
}

#if VANTORELLE_AVX2
// mask_pixels for the pixels from ix in groups of eight, each lane through the same operations
// in the same order as the four-lane form; returns where the groups end. max_b becomes the
// largest blur weight among them, if larger.
VANTORELLE_AVX2_TARGET size_t mask_pixels8(const MaskRow& m, size_t ix, size_t end, float& max_b)
{
    const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
    __m256 most = zero;
    for (; ix + 8 <= end; ix += 8) {
        const __m256 r = _mm256_sqrt_ps(_mm256_add_ps(_mm256_loadu_ps(m.nx2 + ix), _mm256_set1_ps(m.ny2)));
        __m256 o_r, o_g, o_b;
        load_rgb8(m.orig + ix * 3, o_r, o_g, o_b);
        const __m256 T = tone8(o_r, o_g, o_b);

        const __m256 q = ramp_unit8(_mm256_sub_ps(r, _mm256_set1_ps(0.92f)), m.edge);
        const __m256 poly = _mm256_add_ps(
            _mm256_mul_ps(_mm256_sub_ps(_mm256_mul_ps(q, _mm256_set1_ps(6.0f)), _mm256_set1_ps(15.0f)), q),
            _mm256_set1_ps(10.0f));
        const __m256 A = _mm256_sub_ps(one, _mm256_mul_ps(poly, _mm256_mul_ps(_mm256_mul_ps(q, q), q)));
        const __m256 t = ramp_unit8(_mm256_sub_ps(T, _mm256_set1_ps(0.015f)), 0.060000002f);
        const __m256 C = _mm256_mul_ps(_mm256_sub_ps(one, smoothstep8(t)), _mm256_set1_ps(m.top));
        const __m256 inside = _mm256_and_ps(_mm256_cmp_ps(r, _mm256_set1_ps(1.04f), _CMP_LE_OQ), one);
        const __m256 B = clamp_unit8(
            _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(C, _mm256_set1_ps(-0.88f)), one), inside));
        _mm256_storeu_ps(m.radius + ix, r);
        _mm256_storeu_ps(m.A + ix, A);
        _mm256_storeu_ps(m.C + ix, C);
        _mm256_storeu_ps(m.B + ix, B);
        most = _mm256_max_ps(B, most);
    }
    // The blur weight is never NaN, so the lanes' maxima give the same maximum in any order.
    float lanes[8];
    _mm256_storeu_ps(lanes, most);
    for (const float b : lanes)
        max_b = greater_of(b, max_b);
    return ix;
}
#endif

// The colour sums of the light pixels in the ring around the face, 1.15 <= r <= 1.65.
struct RingSums {
    float r = 0.0f, g = 0.0f, b = 0.0f, count = 0.0f;
};

// One row's ring pixels, in pixel order: the sums' rounding depends on that order, so this is
// one long chain of additions, made only for the looks that read the ring colour. Groups of
// four pixels with none in the ring are passed over whole.
void add_ring_pixels(const MaskRow& m, size_t width, RingSums& sums)
{
    for (size_t ix = 0; ix < width; ++ix) {
        if (ix % 4 == 0 && ix + 4 <= width) {
            const Float4 r = load4(m.radius + ix);
            if (!any4((splat4(1.15f) <= r) & (r <= splat4(1.65f)) & (load4(m.C + ix) < splat4(0.35f)))) {
                ix += 3;
                continue;
            }
        }
        const float r = m.radius[ix];
        if (r >= 1.15f && r <= 1.65f && m.C[ix] < 0.35f) {
            const float* px = &m.orig[ix * 3];
            sums.r += px[0];
            sums.g += px[1];
            sums.b += px[2];
            sums.count += 1.0f;
        }
    }
}

// The normalised distances from the ellipse's centre: nx^2 of a column, ny of a row.
float column_nx2(const FaceRegion& fr, int ix)
{
    const float X = static_cast<float>(fr.x0 + ix);
    const float nx = (X - fr.centerX) / fr.radiusX;
    return nx * nx;
}

float row_ny(float center_y, float radius_y, int frame_row)
{
    return (static_cast<float>(frame_row) - center_y) / radius_y;
}

}  // namespace

VeilScale compute_veil_scale(int frame_width)
{
    VeilScale s;
    s.scale = static_cast<float>(frame_width) / 1920.0f;
    s.minSigma = greater_of(7.5f * s.scale, 8.0f);
    s.noiseCell = greater_of(3.5f * s.scale, 2.2f);
    s.smearTap = greater_of(1.8f * s.scale, 1.2f);
    s.edgeSigma = greater_of(3.8f * s.scale, 2.0f);
    return s;
}

namespace {

// The face's size and centre, and the blur's sigma, as the region and its masks use them.
struct FaceGeometry {
    float width, height, centerX, centerY, sigma;
};

FaceGeometry face_geometry(const FaceBox& face, const VeilScale& veil_scale)
{
    FaceGeometry g;
    g.width = greater_of(face.x2 - face.x1, 1.0f);
    g.height = greater_of(face.y2 - face.y1, 1.0f);
    g.centerX = (face.x2 + face.x1) * 0.5f;
    g.centerY = (face.y2 + face.y1) * 0.5f;
    g.sigma = greater_of(veil_scale.minSigma, 0.205f * g.width);
    return g;
}

}  // namespace

std::optional<PixelRect> face_region_bounds(int W, int H, const FaceBox& face, const VeilScale& veil_scale)
{
    // Boxes from detection are always finite; anything else has no region to veil.
    if (!std::isfinite(face.x1) || !std::isfinite(face.y1) || !std::isfinite(face.x2) || !std::isfinite(face.y2))
        return std::nullopt;
    const FaceGeometry g = face_geometry(face, veil_scale);
    const float pad = greater_of(0.55f * greater_of(g.width, g.height), 2.2f * g.sigma);

    const int left = clamp_bound(std::floor((g.centerX - 0.65f * g.width) - pad), W);
    const int top = clamp_bound(std::floor((g.centerY - 0.68f * g.height) - pad), H);
    const int right = clamp_bound(std::ceil((g.centerX + 0.65f * g.width) + pad), W);
    const int bottom = clamp_bound(std::ceil((g.centerY + 0.68f * g.height) + pad), H);
    if (right - left < 8 || bottom - top < 8)
        return std::nullopt;
    return PixelRect{left, top, right - left, bottom - top};
}

std::optional<FaceRegion> build_face_region(const std::vector<float>& working, int W, int H, const FaceBox& face,
                                            const VeilScale& veil_scale, Look look)
{
    const std::optional<PixelRect> bounds = face_region_bounds(W, H, face, veil_scale);
    if (!bounds)
        return std::nullopt;
    const FaceGeometry g = face_geometry(face, veil_scale);
    FaceRegion fr;
    fr.faceWidth = g.width;
    fr.faceHeight = g.height;
    fr.centerX = g.centerX;
    fr.centerY = g.centerY;
    fr.sigma = g.sigma;
    fr.x0 = bounds->x0;
    fr.y0 = bounds->y0;
    fr.width = bounds->width;
    fr.height = bounds->height;

    const size_t rw = static_cast<size_t>(fr.width), rh = static_cast<size_t>(fr.height);
    const size_t n = rw * rh;
    fr.radiusX = greater_of(0.56f * fr.faceWidth, 8.0f);
    fr.radiusY = greater_of(0.58f * fr.faceHeight, 8.0f);
    fr.edgeWidth = look_traits(look).edge_width;

    fr.pixels = &working[(static_cast<size_t>(fr.y0) * static_cast<size_t>(W) + static_cast<size_t>(fr.x0)) * 3];
    fr.rowStride = static_cast<size_t>(W) * 3;
    fr.ellipseMask.resize(n);
    fr.blurWeight.resize(n);
    fr.darkWeight.resize(n);
    // nx depends only on the column, ny only on the row.
    FloatBuffer nx2(rw), radius(rw);
    for (size_t ix = 0; ix < rw; ++ix)
        nx2[ix] = column_nx2(fr, static_cast<int>(ix));
    const size_t rw4 = rw - rw % 4;
    MaskRow row;
    row.edge = fr.edgeWidth;
    row.nx2 = nx2.data();
    row.radius = radius.data();
    const bool ring_colour = look_traits(look).ring_colour;
    const bool wide = wide_blur_in_use();
    RingSums ring;
    float max_b = 0.0f;
    Float4 max_b4 = splat4(0.0f);
    for (size_t iy = 0; iy < rh; ++iy) {
        const float ny = row_ny(fr.centerY, fr.radiusY, fr.y0 + static_cast<int>(iy));
        row.ny2 = ny * ny;
        row.top = ny < -0.45f ? 0.45f : 1.0f;
        const size_t k0 = iy * rw;
        row.orig = fr.orig_row(static_cast<int>(iy));
        row.A = &fr.ellipseMask[k0];
        row.B = &fr.blurWeight[k0];
        row.C = &fr.darkWeight[k0];
        size_t ix = 0;
#if VANTORELLE_AVX2
        if (wide)
            ix = mask_pixels8(row, ix, rw, max_b);
#else
        (void)wide;
#endif
        for (; ix < rw4; ix += 4) {
            mask_pixels<Float4>(row, ix);
            max_b4 = greater_of(load4(row.B + ix), max_b4);
        }
        for (; ix < rw; ++ix) {
            mask_pixels<float>(row, ix);
            max_b = greater_of(row.B[ix], max_b);
        }
        if (ring_colour)
            add_ring_pixels(row, rw, ring);
    }
    // The blur weight is never NaN, so the lanes' maxima give the same maximum.
    float lanes[4];
    store4(lanes, max_b4);
    for (const float b : lanes)
        max_b = greater_of(b, max_b);
    if (ring.count > 8.0f) {
        fr.ringColor[0] = ring.r / ring.count;
        fr.ringColor[1] = ring.g / ring.count;
        fr.ringColor[2] = ring.b / ring.count;
    }
    // A region with (almost) no blur weight, e.g. all dark, is blurred under the ellipse instead.
    if (max_b < 0.05f)
        fr.blurWeight = fr.ellipseMask;
    pass_done("region: masks");
    return fr;
}

HaloFalloff::HaloFalloff(const FaceRegion& fr)
    : centerY_(fr.centerY), radiusY_(fr.radiusY), y0_(fr.y0), width_(static_cast<size_t>(fr.width)),
      nx2_(static_cast<size_t>(fr.width)), same_column_(static_cast<size_t>(fr.width)), rows_(region_pixels(fr))
{
    std::unordered_map<uint32_t, int> first;
    for (int ix = 0; ix < fr.width; ++ix) {
        nx2_[ix] = column_nx2(fr, ix);
        same_column_[ix] = first.emplace(float_bits(nx2_[ix]), ix).first->second;
    }
}

void HaloFalloff::row(int iy, int begin, int end, float* out)
{
    const float ny = row_ny(centerY_, radiusY_, y0_ + iy);
    const float ny2 = ny * ny;
    const auto mirror = first_row_.find(float_bits(ny2));
    const Row* earlier = mirror != first_row_.end() ? &mirror->second : nullptr;
    const float* kept = earlier ? &rows_[static_cast<size_t>(earlier->iy) * width_] : nullptr;
    // The exponents first, four lanes at a time.
    int ix = begin;
    for (; ix + 4 <= end; ix += 4) {
        const Float4 d = greater_of(sqrt_of(load4(&nx2_[ix]) + ny2) - 0.92f, splat4(0.0f));
        store4(out + (ix - begin), (d * d) / -0.1568f);
    }
    for (; ix < end; ++ix) {
        const float d = greater_of(std::sqrt(nx2_[ix] + ny2) - 0.92f, 0.0f);
        out[ix - begin] = (d * d) / -0.1568f;
    }
    for (ix = begin; ix < end; ++ix) {
        float& D = out[ix - begin];
        const int same = same_column_[ix];
        if (D == 0.0f)
            D = 1.0f;  // exp(+-0) is exactly 1
        else if (earlier && ix >= earlier->begin && ix < earlier->end)
            D = kept[ix];
        else if (same < ix && same >= begin)
            D = out[same - begin];
        else
            D = std::exp(D);
    }
    if (earlier) {
        first_row_.erase(mirror);
    } else {
        first_row_.emplace(float_bits(ny2), Row{iy, begin, end});
        std::copy(out, out + (end - begin), &rows_[static_cast<size_t>(iy) * width_ + static_cast<size_t>(begin)]);
    }
}

namespace {

// A sink of box_blur_rows that hands each blurred row on by itself.
BlurRowSink row_by_row(size_t width, const BlurredRow& take)
{
    return [width, &take](const float* pm, int first, int count) {
        for (int k = 0; k < count; ++k)
            take(first + k, pm + static_cast<size_t>(k) * width * 4);
    };
}

}  // namespace

void blur_region_rows(const FaceRegion& fr, float sigma, const PremultipliedRows& input, const BlurredRow& take)
{
    const size_t w = static_cast<size_t>(fr.width);
    FloatBuffer scratch(w * 4 * 4);
    box_blur_rows(
        static_cast<uint32_t>(fr.width), static_cast<uint32_t>(fr.height), 4, sigma,
        [&](int first, int count) { return input(first, count, scratch.data()); }, row_by_row(w, take));
}

void blur_region_rows_twice(const FaceRegion& fr, const PremultipliedRows& input, float sigma_a,
                            const BlurredRow& take_a, float sigma_b, const BlurredRow& take_b)
{
    const size_t w = static_cast<size_t>(fr.width);
    FloatBuffer scratch(w * 4 * 4);
    box_blur_rows_twice(
        static_cast<uint32_t>(fr.width), static_cast<uint32_t>(fr.height), 4,
        [&](int first, int count) { return input(first, count, scratch.data()); }, sigma_a, row_by_row(w, take_a),
        sigma_b, row_by_row(w, take_b));
}

PremultipliedRows premultiplied_rows(const FaceRegion& fr, const float* weights)
{
    const size_t w = static_cast<size_t>(fr.width);
    return [&fr, w, weights](int first, int count, float* scratch) {
        for (int k = 0; k < count; ++k)
            premultiply(fr.orig_row(first + k), weights + static_cast<size_t>(first + k) * w,
                        scratch + static_cast<size_t>(k) * w * 4, w);
        return static_cast<const float*>(scratch);
    };
}

}  // namespace vantorelle::sidecar
