#include "frosted_glass.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <vector>

#include "cpu_avx2.h"
#include "float4.h"
#include "float8.h"
#include "gaussian_blur.h"
#include "pass_timing.h"

namespace vantorelle::sidecar {

namespace {

constexpr uint32_t kColumnMultiplier = 0x165667B1u;
constexpr uint32_t kRowMultiplier = 0x27D4EB2Fu;
constexpr uint32_t kMixMultiplier = 0x4BF19F61u;
constexpr uint32_t kFirstOctaveSeed = 0x61D5CE93u;
constexpr uint32_t kSecondOctaveSeed = 0xC5A4F3A9u;

// floor for values well inside the int range (frame coordinates times small factors),
// in a form that runs several lanes at once; equal to std::floor there.
inline float floor_small(float v)
{
    const float t = static_cast<float>(static_cast<int32_t>(v));
    return t - (t > v ? 1.0f : 0.0f);
}

// Bilinear sample of the soft image at a position already clamped into the region.
inline void bilinear_tap(const float* soft, int w, int h, float x, float y, float* sample)
{
    const int xa = static_cast<int>(floor_small(x));
    const int ya = static_cast<int>(floor_small(y));
    const int xb = xa + 1 < w - 1 ? xa + 1 : w - 1;
    const int yb = ya + 1 < h - 1 ? ya + 1 : h - 1;
    const float fx = x - static_cast<float>(xa);
    const float fy = y - static_cast<float>(ya);
    const float* s_aa = &soft[(static_cast<size_t>(ya) * w + xa) * 3];
    const float* s_ba = &soft[(static_cast<size_t>(ya) * w + xb) * 3];
    const float* s_ab = &soft[(static_cast<size_t>(yb) * w + xa) * 3];
    const float* s_bb = &soft[(static_cast<size_t>(yb) * w + xb) * 3];
    for (int c = 0; c < 3; ++c) {
        const float top = s_aa[c] + (s_ba[c] - s_aa[c]) * fx;
        const float bottom = s_ab[c] + (s_bb[c] - s_ab[c]) * fx;
        sample[c] = top + (bottom - top) * fy;
    }
}

}  // namespace

float lattice_value(int32_t i, int32_t j, uint32_t seed)
{
    uint32_t h = static_cast<uint32_t>(i) * kColumnMultiplier + static_cast<uint32_t>(j) * kRowMultiplier + seed;
    h = h ^ (h >> 13);
    h = h * kMixMultiplier;
    const uint32_t n = (h & 0xFFFFFFu) ^ (h >> 16);
    return static_cast<float>(n) / 16777215.0f;
}

float value_noise(float px, float py, uint32_t seed)
{
    const int32_t i = static_cast<int32_t>(std::floor(px));
    const int32_t j = static_cast<int32_t>(std::floor(py));
    const float sx = smoothstep_unit(px - static_cast<float>(i));
    const float sy = smoothstep_unit(py - static_cast<float>(j));
    const float a = lattice_value(i, j, seed);
    const float b = lattice_value(i + 1, j, seed);
    const float c = lattice_value(i, j + 1, seed);
    const float d = lattice_value(i + 1, j + 1, seed);
    return ((((a - b) - c) + d) * sx + (c - a)) * sy + ((b - a) * sx + a);
}

float frost_noise(float px, float py)
{
    return value_noise(px, py, kFirstOctaveSeed) * 0.6f + value_noise(px * 2.1f, py * 2.1f, kSecondOctaveSeed) * 0.4f;
}

float grain_noise(float X, float Y)
{
    float a = X * 0.06711056f + Y * 0.00583715f;
    a = a - std::floor(a);
    a = a * 52.982918f;
    return a - std::floor(a);
}

namespace {

// The noise field over one face, laid out so that each pixel only looks values up. Every
// sample coordinate, lattice index, fraction and lattice value is computed exactly as the
// per-pixel rule computes it; only repeated work is shared.
//
// Per pixel the field is needed at (u + 0.5, v), (u - 0.5, v), (u, v + 0.5), (u, v - 0.5),
// each at two octaves. Along x that is three coordinates per octave that depend only on
// the column, along y three per octave that depend only on the row.
struct NoiseAxis {
    // [octave * 3 + k] for k = 0, 1, 2; per column or row.
    std::vector<int32_t> index[6];
    std::vector<float> weight[6];  // smoothstep of the fraction
    int32_t lo[2] = {0, 0};        // smallest index per octave
    int32_t hi[2] = {0, 0};        // largest index + 1 per octave
};

void fill_axis(NoiseAxis& axis, const std::vector<float>& base, bool along_x)
{
    const size_t n = base.size();
    for (int k = 0; k < 6; ++k) {
        axis.index[k].resize(n);
        axis.weight[k].resize(n);
    }
    for (int oct = 0; oct < 2; ++oct) {
        axis.lo[oct] = INT32_MAX;
        axis.hi[oct] = INT32_MIN;
    }
    for (size_t e = 0; e < n; ++e) {
        const float b = base[e];
        // x: u + 0.5, u - 0.5, u;  y: v, v + 0.5, v - 0.5.
        const float c[3] = {along_x ? b + 0.5f : b, along_x ? b - 0.5f : b + 0.5f, along_x ? b : b - 0.5f};
        for (int k = 0; k < 3; ++k)
            for (int oct = 0; oct < 2; ++oct) {
                const float p = oct == 0 ? c[k] : c[k] * 2.1f;
                const int32_t i = static_cast<int32_t>(std::floor(p));
                axis.index[oct * 3 + k][e] = i;
                axis.weight[oct * 3 + k][e] = smoothstep_unit(p - static_cast<float>(i));
                axis.lo[oct] = std::min(axis.lo[oct], i);
                axis.hi[oct] = std::max(axis.hi[oct], i + 1);
            }
    }
}

// value_noise in polynomial form per lattice cell (i, j): with a = (i, j), b = (i + 1, j),
// c = (i, j + 1), d = (i + 1, j + 1) the octave is (k1 * sx + k2) * sy + (k3 * sx + a),
// k1 = ((a - b) - c) + d, k2 = c - a, k3 = b - a: the same operations, done once per cell.
struct NoiseCell {
    float k1, k2, k3, a;
};

struct NoiseGrid {
    int32_t i0 = 0;
    int32_t j0 = 0;
    size_t stride = 0;
    std::vector<NoiseCell> cells;
    const NoiseCell* row(int32_t j) const { return &cells[static_cast<size_t>(j - j0) * stride]; }
};

void fill_grid(NoiseGrid& grid, const NoiseAxis& xs, const NoiseAxis& ys, int oct, uint32_t seed)
{
    grid.i0 = xs.lo[oct];
    grid.j0 = ys.lo[oct];
    grid.stride = static_cast<size_t>(xs.hi[oct] - xs.lo[oct]);
    const size_t rows = static_cast<size_t>(ys.hi[oct] - ys.lo[oct]);
    const size_t value_stride = grid.stride + 1;
    std::vector<float> values(value_stride * (rows + 1));
    for (size_t r = 0; r <= rows; ++r)
        for (size_t c = 0; c < value_stride; ++c)
            values[r * value_stride + c] =
                lattice_value(grid.i0 + static_cast<int32_t>(c), grid.j0 + static_cast<int32_t>(r), seed);
    grid.cells.resize(grid.stride * rows);
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < grid.stride; ++c) {
            const float* v0 = &values[r * value_stride + c];
            const float* v1 = v0 + value_stride;
            const float a = v0[0], b = v0[1], cc = v1[0], d = v1[1];
            grid.cells[r * grid.stride + c] = {((a - b) - cc) + d, cc - a, b - a, a};
        }
}

// Everything one row of the pixel loop reads and writes.
struct FrostRow {
    const NoiseCell* cells[6];   // grid row per y coordinate: v, v + 0.5, v - 0.5, then x 2.1
    float sy[6];
    const int32_t* cell_x[6];    // grid column per x coordinate: u + 0.5, u - 0.5, u, then x 2.1
    const float* sx[6];
    float amp, fy, grain_y;
    const float* column_f;
    const float* grain_x;
    const float* ring;
    const float* dark;
    const float* ellipse;
    const float* orig;
    const float* base;
    const float* glow;
    float* bx;
    float* by;
    float* dx;
    float* dy;
    float* sw;
    float* acc[3];  // the smeared soft colour, one plane per channel
    float* out;
};


// The bright part of the soft image: a ramp over tone 0.45 to 1.05.
template <class V>
inline void highlight_pixels(const float* soft, float* highlight, size_t k)
{
    V r, g, b;
    load_rgb(soft + k * 3, r, g, b);
    const V t = ramp_unit(tone(r, g, b) - 0.45f, 0.59999996f);
    const V h = smoothstep_unit(t);
    store_rgb(highlight + k * 3, r * h, g * h, b * h);
}

// Pixels [begin, end) of a row.
void highlights(const float* soft, float* highlight, size_t begin, size_t end)
{
    size_t k = begin;
    for (; k + 4 <= end; k += 4)
        highlight_pixels<Float4>(soft, highlight, k);
    for (; k < end; ++k)
        highlight_pixels<float>(soft, highlight, k);
}

// One octave of the field at the pixels from ix: (k1 * sx + k2) * sy + (k3 * sx + a).
template <class V>
V octave(const NoiseCell* cells, const int32_t* cell_x, const float* sx, size_t ix, float sy);
template <>
inline float octave<float>(const NoiseCell* cells, const int32_t* cell_x, const float* sx, size_t ix, float sy)
{
    const NoiseCell& n = cells[cell_x[ix]];
    return (n.k1 * sx[ix] + n.k2) * sy + (n.k3 * sx[ix] + n.a);
}
template <>
inline Float4 octave<Float4>(const NoiseCell* cells, const int32_t* cell_x, const float* sx, size_t ix, float sy)
{
#if VANTORELLE_FLOAT4_SSE2
    __m128 c0 = _mm_loadu_ps(&cells[cell_x[ix]].k1);
    __m128 c1 = _mm_loadu_ps(&cells[cell_x[ix + 1]].k1);
    __m128 c2 = _mm_loadu_ps(&cells[cell_x[ix + 2]].k1);
    __m128 c3 = _mm_loadu_ps(&cells[cell_x[ix + 3]].k1);
    _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
    const Float4 k1{c0}, k2{c1}, k3{c2}, a{c3};
#else
    Float4 k1, k2, k3, a;
    for (int i = 0; i < 4; ++i) {
        const NoiseCell& n = cells[cell_x[ix + i]];
        k1.v[i] = n.k1;
        k2.v[i] = n.k2;
        k3.v[i] = n.k3;
        a.v[i] = n.a;
    }
#endif
    const Float4 s = load4(sx + ix);
    return (k1 * s + k2) * sy + (k3 * s + a);
}

// The field's gradient by central differences, the base point and the contour direction.
template <class V>
inline void frost_direction(const FrostRow& r, size_t ix)
{
    // frost_noise at (u + 0.5, v), (u - 0.5, v), (u, v + 0.5), (u, v - 0.5).
    const V f_right = octave<V>(r.cells[0], r.cell_x[0], r.sx[0], ix, r.sy[0]) * 0.6f +
                      octave<V>(r.cells[3], r.cell_x[3], r.sx[3], ix, r.sy[3]) * 0.4f;
    const V f_left = octave<V>(r.cells[0], r.cell_x[1], r.sx[1], ix, r.sy[0]) * 0.6f +
                     octave<V>(r.cells[3], r.cell_x[4], r.sx[4], ix, r.sy[3]) * 0.4f;
    const V f_down = octave<V>(r.cells[1], r.cell_x[2], r.sx[2], ix, r.sy[1]) * 0.6f +
                     octave<V>(r.cells[4], r.cell_x[5], r.sx[5], ix, r.sy[4]) * 0.4f;
    const V f_up = octave<V>(r.cells[2], r.cell_x[2], r.sx[2], ix, r.sy[2]) * 0.6f +
                   octave<V>(r.cells[5], r.cell_x[5], r.sx[5], ix, r.sy[5]) * 0.4f;
    const V gx = f_right - f_left;
    const V gy = f_down - f_up;
    const V len = sqrt_of((gx * gx + gy * gy) + 0.00001f);
    const V sw = (1.0f - load_lanes<V>(r.dark + ix)) * load_lanes<V>(r.ellipse + ix);
    store_lanes(r.sw + ix, sw);
    store_lanes(r.bx + ix, load_lanes<V>(r.column_f + ix) + sw * (gx * r.amp));
    store_lanes(r.by + ix, r.fy + sw * (gy * r.amp));
    store_lanes(r.dx + ix, (-gy) / len);
    store_lanes(r.dy + ix, gx / len);
}

constexpr float kTapWeight[5] = {0.12f, 0.22f, 0.32f, 0.22f, 0.12f};

// The rows and columns finished together (see render_frosted_glass).
constexpr int kBandRows = 16;
constexpr size_t kTileColumns = 256;

// The five taps of one pixel, i = -2 to 2, each a bilinear sample of the soft image.
inline void smear_pixel(const FrostRow& r, const float* soft, int w, int h, float smear_tap, size_t ix)
{
    const float max_x = static_cast<float>(w - 1), max_y = static_cast<float>(h - 1);
    const float sw = r.sw[ix], bx = r.bx[ix], by = r.by[ix];
    float acc[3] = {0.0f, 0.0f, 0.0f};
    if (sw == 0.0f) {
        // Undisplaced and unsmeared: every tap lands on (bx, by) exactly, so the sample is
        // the same five times.
        float sample[3];
        bilinear_tap(soft, w, h, clamp_to(bx, max_x), clamp_to(by, max_y), sample);
        for (int i = 0; i < 5; ++i)
            for (int c = 0; c < 3; ++c)
                acc[c] = acc[c] + kTapWeight[i] * sample[c];
    } else {
        const float dx = r.dx[ix], dy = r.dy[ix];
        for (int i = -2; i <= 2; ++i) {
            const float t = (static_cast<float>(i) * smear_tap) * sw;
            float sample[3];
            bilinear_tap(soft, w, h, clamp_to(t * dx + bx, max_x), clamp_to(t * dy + by, max_y), sample);
            for (int c = 0; c < 3; ++c)
                acc[c] = acc[c] + kTapWeight[i + 2] * sample[c];
        }
    }
    r.acc[0][ix] = acc[0];
    r.acc[1][ix] = acc[1];
    r.acc[2][ix] = acc[2];
}

#if VANTORELLE_FLOAT4_SSE2
// Lane L of v in every lane.
template <int L>
inline __m128 lane(__m128 v)
{
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(L, L, L, L));
}

// Bilinear samples of the soft image at four positions (already clamped into the region),
// one pixel per vector: (R, G, B, and a fourth lane not used; the soft image carries one
// float of padding for its last pixel). Each pixel's three channels go through the rule's
// operations side by side.
struct TapCorners {
    alignas(16) int32_t at[4];  // (xa, ya), in floats from the start of the soft image
    alignas(16) int32_t dx[4];  // to (xb, ya): 3, or 0 on the last column
    alignas(16) int32_t dy[4];  // to (xa, yb): a row, or 0 on the last row
};

template <int L>
inline __m128 tap_lane(const float* soft, const TapCorners& c, __m128 fx, __m128 fy)
{
    const float* p = soft + c.at[L];
    const __m128 aa = _mm_loadu_ps(p);
    const __m128 ba = _mm_loadu_ps(p + c.dx[L]);
    const __m128 ab = _mm_loadu_ps(p + c.dy[L]);
    const __m128 bb = _mm_loadu_ps(p + c.dx[L] + c.dy[L]);
    const __m128 lx = lane<L>(fx), ly = lane<L>(fy);
    const __m128 top = _mm_add_ps(aa, _mm_mul_ps(_mm_sub_ps(ba, aa), lx));
    const __m128 bottom = _mm_add_ps(ab, _mm_mul_ps(_mm_sub_ps(bb, ab), lx));
    return _mm_add_ps(top, _mm_mul_ps(_mm_sub_ps(bottom, top), ly));
}

inline void bilinear_taps4(const float* soft, int w, int h, Float4 x, Float4 y, __m128 sample[4])
{
    const Float4 xa = floor_small(x);
    const Float4 ya = floor_small(y);
    const Float4 fx = x - xa;
    const Float4 fy = y - ya;
    // ya x w + xa is an integer below 2^24, so exact as a float.
    const __m128i at = _mm_cvttps_epi32((ya * static_cast<float>(w) + xa).v);
    TapCorners c;
    _mm_store_si128(reinterpret_cast<__m128i*>(c.at), _mm_add_epi32(_mm_slli_epi32(at, 1), at));
    const Mask4 inside_x = xa < splat4(static_cast<float>(w - 1)), inside_y = ya < splat4(static_cast<float>(h - 1));
    _mm_store_si128(reinterpret_cast<__m128i*>(c.dx), _mm_and_si128(_mm_castps_si128(inside_x.m), _mm_set1_epi32(3)));
    _mm_store_si128(reinterpret_cast<__m128i*>(c.dy),
                    _mm_and_si128(_mm_castps_si128(inside_y.m), _mm_set1_epi32(3 * w)));
    sample[0] = tap_lane<0>(soft, c, fx.v, fy.v);
    sample[1] = tap_lane<1>(soft, c, fx.v, fy.v);
    sample[2] = tap_lane<2>(soft, c, fx.v, fy.v);
    sample[3] = tap_lane<3>(soft, c, fx.v, fy.v);
}

// smear_pixel for four pixels at once; where all four are undisplaced, one sample each.
inline void smear_pixels4(const FrostRow& r, const float* soft, int w, int h, float smear_tap, size_t ix)
{
    const float max_x = static_cast<float>(w - 1), max_y = static_cast<float>(h - 1);
    const Float4 sw = load4(r.sw + ix), bx = load4(r.bx + ix), by = load4(r.by + ix);
    __m128 acc[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
    __m128 s[4];
    if (all4(sw == splat4(0.0f))) {
        bilinear_taps4(soft, w, h, clamp_to(bx, max_x), clamp_to(by, max_y), s);
        for (int i = 0; i < 5; ++i) {
            const __m128 weight = _mm_set1_ps(kTapWeight[i]);
            for (int l = 0; l < 4; ++l)
                acc[l] = _mm_add_ps(acc[l], _mm_mul_ps(weight, s[l]));
        }
    } else {
        // A lane with sw = 0 gets t = +-0 at every tap, so all its taps land on (bx, by) as
        // in the one-sample form, and the sums come out the same.
        const Float4 dx = load4(r.dx + ix), dy = load4(r.dy + ix);
        for (int i = -2; i <= 2; ++i) {
            const Float4 t = (static_cast<float>(i) * smear_tap) * sw;
            bilinear_taps4(soft, w, h, clamp_to(t * dx + bx, max_x), clamp_to(t * dy + by, max_y), s);
            const __m128 weight = _mm_set1_ps(kTapWeight[i + 2]);
            for (int l = 0; l < 4; ++l)
                acc[l] = _mm_add_ps(acc[l], _mm_mul_ps(weight, s[l]));
        }
    }
    _MM_TRANSPOSE4_PS(acc[0], acc[1], acc[2], acc[3]);  // now one channel per vector
    _mm_storeu_ps(r.acc[0] + ix, acc[0]);
    _mm_storeu_ps(r.acc[1] + ix, acc[1]);
    _mm_storeu_ps(r.acc[2] + ix, acc[2]);
}
#endif

#if VANTORELLE_AVX2
// The smear taps eight pixels at a time, two pixels per vector: pixel l of the group in the low
// half and pixel l + 4 in the high half, each as (R, G, B, unused) like the four-lane form, so
// that every operation of the bilinear rule serves two pixels and a pixel's fractions come from
// one in-half shuffle. Each lane still sees the rule's operations in the rule's order.
//
// Per pixel, in floats from the start of the soft image: (xa, ya), (xb, ya), (xa, yb), (xb, yb).
// Written with unaligned stores: not every compiler for 64-bit Windows aligns the stack to 32.
struct TapCorners8 {
    int32_t aa[8];
    int32_t ba[8];
    int32_t ab[8];
    int32_t bb[8];
};

template <int L>
VANTORELLE_AVX2_TARGET inline __m256 pixel_pair(const float* soft, const int32_t* at)
{
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(soft + at[L])), _mm_loadu_ps(soft + at[L + 4]), 1);
}

// The bilinear rule for pixels L and L + 4 from their corners.
template <int L>
VANTORELLE_AVX2_TARGET inline __m256 lerp_pair(__m256 aa, __m256 ba, __m256 ab, __m256 bb, __m256 fx, __m256 fy)
{
    const __m256 lx = _mm256_permute_ps(fx, _MM_SHUFFLE(L, L, L, L)), ly = _mm256_permute_ps(fy, _MM_SHUFFLE(L, L, L, L));
    const __m256 top = _mm256_add_ps(aa, _mm256_mul_ps(_mm256_sub_ps(ba, aa), lx));
    const __m256 bottom = _mm256_add_ps(ab, _mm256_mul_ps(_mm256_sub_ps(bb, ab), lx));
    return _mm256_add_ps(top, _mm256_mul_ps(_mm256_sub_ps(bottom, top), ly));
}

template <int L>
VANTORELLE_AVX2_TARGET inline __m256 tap_pair(const float* soft, const TapCorners8& c, __m256 fx, __m256 fy)
{
    return lerp_pair<L>(pixel_pair<L>(soft, c.aa), pixel_pair<L>(soft, c.ba), pixel_pair<L>(soft, c.ab),
                        pixel_pair<L>(soft, c.bb), fx, fy);
}

// tap_pair where both pixels' corners lie one pixel right and one row down from (xa, ya):
// one offset per pixel, the rest fixed displacements.
template <int L>
VANTORELLE_AVX2_TARGET inline __m256 tap_pair_inside(const float* row0, const float* row1, const int32_t* at, __m256 fx,
                                                     __m256 fy)
{
    return lerp_pair<L>(pixel_pair<L>(row0, at), pixel_pair<L>(row0 + 3, at), pixel_pair<L>(row1, at),
                        pixel_pair<L>(row1 + 3, at), fx, fy);
}

// Samples at eight clamped positions: pair[l] holds pixels l and l + 4.
VANTORELLE_AVX2_TARGET inline void bilinear_taps8(const float* soft, int w, int h, __m256 x, __m256 y, __m256 pair[4])
{
    const __m256 xa = floor_small8(x), ya = floor_small8(y);
    const __m256 fx = _mm256_sub_ps(x, xa), fy = _mm256_sub_ps(y, ya);
    // ya x w + xa is an integer below 2^24, so exact as a float.
    const __m256i at1 = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(ya, _mm256_set1_ps(static_cast<float>(w))), xa));
    const __m256i at = _mm256_add_epi32(_mm256_slli_epi32(at1, 1), at1);
    const __m256 inside_x = _mm256_cmp_ps(xa, _mm256_set1_ps(static_cast<float>(w - 1)), _CMP_LT_OQ);
    const __m256 inside_y = _mm256_cmp_ps(ya, _mm256_set1_ps(static_cast<float>(h - 1)), _CMP_LT_OQ);
    TapCorners8 c;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(c.aa), at);
    if (_mm256_movemask_ps(_mm256_and_ps(inside_x, inside_y)) == 0xFF) {
        const float* row1 = soft + 3 * static_cast<size_t>(w);
        pair[0] = tap_pair_inside<0>(soft, row1, c.aa, fx, fy);
        pair[1] = tap_pair_inside<1>(soft, row1, c.aa, fx, fy);
        pair[2] = tap_pair_inside<2>(soft, row1, c.aa, fx, fy);
        pair[3] = tap_pair_inside<3>(soft, row1, c.aa, fx, fy);
        return;
    }
    // On the last column xb = xa, on the last row yb = ya.
    const __m256i dx = _mm256_and_si256(_mm256_castps_si256(inside_x), _mm256_set1_epi32(3));
    const __m256i dy = _mm256_and_si256(_mm256_castps_si256(inside_y), _mm256_set1_epi32(3 * w));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(c.ba), _mm256_add_epi32(at, dx));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(c.ab), _mm256_add_epi32(at, dy));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(c.bb), _mm256_add_epi32(_mm256_add_epi32(at, dx), dy));
    pair[0] = tap_pair<0>(soft, c, fx, fy);
    pair[1] = tap_pair<1>(soft, c, fx, fy);
    pair[2] = tap_pair<2>(soft, c, fx, fy);
    pair[3] = tap_pair<3>(soft, c, fx, fy);
}

// smear_pixel for the pixels from ix in groups of eight; returns where the groups end.
VANTORELLE_AVX2_TARGET size_t smear_pixels8(const FrostRow& r, const float* soft, int w, int h, float smear_tap,
                                            size_t ix, size_t end)
{
    const __m256 max_x = _mm256_set1_ps(static_cast<float>(w - 1)), max_y = _mm256_set1_ps(static_cast<float>(h - 1));
    for (; ix + 8 <= end; ix += 8) {
        const __m256 sw = _mm256_loadu_ps(r.sw + ix), bx = _mm256_loadu_ps(r.bx + ix), by = _mm256_loadu_ps(r.by + ix);
        __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
        // Where all eight are undisplaced, the first tap's samples serve all five. One call
        // site, so that the compiler keeps the samples and sums in registers.
        const bool still = _mm256_movemask_ps(_mm256_cmp_ps(sw, _mm256_setzero_ps(), _CMP_EQ_OQ)) == 0xFF;
        __m256 s[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
        for (int i = -2; i <= 2; ++i) {
            if (i == -2 || !still) {
                __m256 x = bx, y = by;
                if (!still) {
                    const __m256 t = _mm256_mul_ps(_mm256_set1_ps(static_cast<float>(i) * smear_tap), sw);
                    x = _mm256_add_ps(_mm256_mul_ps(t, _mm256_loadu_ps(r.dx + ix)), bx);
                    y = _mm256_add_ps(_mm256_mul_ps(t, _mm256_loadu_ps(r.dy + ix)), by);
                }
                bilinear_taps8(soft, w, h, clamp_to8(x, max_x), clamp_to8(y, max_y), s);
            }
            const __m256 weight = _mm256_set1_ps(kTapWeight[i + 2]);
            for (int l = 0; l < 4; ++l)
                acc[l] = _mm256_add_ps(acc[l], _mm256_mul_ps(weight, s[l]));
        }
        // Per half a 4 x 4 transpose: pixels (0..3 | 4..7) of one channel per vector.
        transpose_halves8(acc[0], acc[1], acc[2], acc[3]);
        _mm256_storeu_ps(r.acc[0] + ix, acc[0]);
        _mm256_storeu_ps(r.acc[1] + ix, acc[1]);
        _mm256_storeu_ps(r.acc[2] + ix, acc[2]);
    }
    return ix;
}
#endif

// Gate, mix, glow, tint, lift, ring pull and grain of the pixels from ix.
template <class V>
inline void frost_finish(const FrostRow& r, size_t ix)
{
    V o_r, o_g, o_b, acc_r, acc_g, acc_b, base_r, base_g, base_b, glow_r, glow_g, glow_b;
    load_rgb(r.orig + ix * 3, o_r, o_g, o_b);
    acc_r = load_lanes<V>(r.acc[0] + ix);
    acc_g = load_lanes<V>(r.acc[1] + ix);
    acc_b = load_lanes<V>(r.acc[2] + ix);
    load_rgb(r.base + ix * 3, base_r, base_g, base_b);
    load_rgb(r.glow + ix * 3, glow_r, glow_g, glow_b);

    const V q = smoothstep_unit(ramp_unit(tone(o_r, o_g, o_b) - 0.02f, 0.075f));
    const V m = (q * 0.75f + 0.25f) * 0.025f;
    const V g = q * 0.24f;
    const V l = q * 0.018f;

    const V mix_r = acc_r * 0.35f + base_r * 0.65f;
    const V mix_g = acc_g * 0.35f + base_g * 0.65f;
    const V mix_b = acc_b * 0.35f + base_b * 0.65f;
    V cr = g * glow_r + (q * 0.018000007f + 1.0f) * mix_r;
    V cg = g * glow_g + mix_g;
    V cb = g * glow_b + (q * (-0.037999988f) + 1.0f) * mix_b;
    const V keep = 1.0f - m;
    const V zero = lanes_of<V>(0.0f);
    cr = clamp_to((cr + l * greater_of(1.0f - cr, zero)) * keep + m * r.ring[0], 100.0f);
    cg = clamp_to((cg + l * greater_of(1.0f - cg, zero)) * keep + m * r.ring[1], 100.0f);
    cb = clamp_to((cb + l * greater_of(1.0f - cb, zero)) * keep + m * r.ring[2], 100.0f);

    const V t2 = tone(cr, cg, cb);
    const V gq = smoothstep_unit(ramp_unit(t2 - 0.002f, 0.023f)) * 0.014f;
    V a = load_lanes<V>(r.grain_x + ix) + r.grain_y;
    a = a - floor_small(a);
    a = a * 52.982918f;
    const V nz = a - floor_small(a);
    const V f = ((t2 / (t2 + 0.18f)) * gq) * ((nz + nz) - 1.0f) + 1.0f;
    store_rgb(r.out + ix * 3, clamp_to(cr * f, 100.0f), clamp_to(cg * f, 100.0f), clamp_to(cb * f, 100.0f));
}

#if VANTORELLE_AVX2
// The noise gradient and the finish eight pixels at a time, one pixel per lane in pixel order.
// Each lane sees the operations of frost_direction<Float4> and frost_finish<Float4> with the
// same operands in the same order (min, max and the masks included), so the bits are theirs.

// octave<Float4> for pixels ix to ix + 7. The cells of pixels l and l + 4 share a vector, so one
// in-half 4 x 4 transpose gives k1, k2, k3 and a of all eight in pixel order.
VANTORELLE_AVX2_TARGET inline __m256 cell_pair(const NoiseCell* cells, int32_t low, int32_t high)
{
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(&cells[low].k1)), _mm_loadu_ps(&cells[high].k1), 1);
}

VANTORELLE_AVX2_TARGET inline __m256 octave8(const NoiseCell* cells, const int32_t* cell_x, const float* sx, size_t ix,
                                             __m256 sy)
{
    const int32_t* c = cell_x + ix;
    __m256 k1 = cell_pair(cells, c[0], c[4]), k2 = cell_pair(cells, c[1], c[5]);
    __m256 k3 = cell_pair(cells, c[2], c[6]), a = cell_pair(cells, c[3], c[7]);
    transpose_halves8(k1, k2, k3, a);  // from one cell per half-vector to one term per vector
    const __m256 s = _mm256_loadu_ps(sx + ix);
    return _mm256_add_ps(_mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(k1, s), k2), sy),
                         _mm256_add_ps(_mm256_mul_ps(k3, s), a));
}

// frost_noise at one pair of coordinates, named by their first-octave slots in FrostRow
// (y for cells and sy, x for cell_x and sx); the second octave's slots lie three further.
VANTORELLE_AVX2_TARGET inline __m256 field8(const FrostRow& r, int y, int x, size_t ix)
{
    const __m256 first = octave8(r.cells[y], r.cell_x[x], r.sx[x], ix, _mm256_set1_ps(r.sy[y]));
    const __m256 second = octave8(r.cells[y + 3], r.cell_x[x + 3], r.sx[x + 3], ix, _mm256_set1_ps(r.sy[y + 3]));
    return _mm256_add_ps(_mm256_mul_ps(first, _mm256_set1_ps(0.6f)), _mm256_mul_ps(second, _mm256_set1_ps(0.4f)));
}

// frost_direction for the pixels from ix in groups of eight; returns where the groups end.
VANTORELLE_AVX2_TARGET size_t frost_direction8(const FrostRow& r, size_t ix, size_t end)
{
    const __m256 amp = _mm256_set1_ps(r.amp), fy = _mm256_set1_ps(r.fy), one = _mm256_set1_ps(1.0f);
    for (; ix + 8 <= end; ix += 8) {
        const __m256 gx = _mm256_sub_ps(field8(r, 0, 0, ix), field8(r, 0, 1, ix));
        const __m256 gy = _mm256_sub_ps(field8(r, 1, 2, ix), field8(r, 2, 2, ix));
        const __m256 len = _mm256_sqrt_ps(
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(gx, gx), _mm256_mul_ps(gy, gy)), _mm256_set1_ps(0.00001f)));
        const __m256 sw = _mm256_mul_ps(_mm256_sub_ps(one, _mm256_loadu_ps(r.dark + ix)), _mm256_loadu_ps(r.ellipse + ix));
        _mm256_storeu_ps(r.sw + ix, sw);
        _mm256_storeu_ps(r.bx + ix, _mm256_add_ps(_mm256_loadu_ps(r.column_f + ix), _mm256_mul_ps(sw, _mm256_mul_ps(gx, amp))));
        _mm256_storeu_ps(r.by + ix, _mm256_add_ps(fy, _mm256_mul_ps(sw, _mm256_mul_ps(gy, amp))));
        _mm256_storeu_ps(r.dx + ix, _mm256_div_ps(_mm256_xor_ps(gy, _mm256_set1_ps(-0.0f)), len));
        _mm256_storeu_ps(r.dy + ix, _mm256_div_ps(gx, len));
    }
    return ix;
}

// One channel's lift and ring pull: clamp_to((c + l * greater_of(1 - c, 0)) * keep + m * ring, 100).
VANTORELLE_AVX2_TARGET inline __m256 lift8(__m256 c, __m256 l, __m256 keep, __m256 m, float ring)
{
    const __m256 up = _mm256_max_ps(_mm256_sub_ps(_mm256_set1_ps(1.0f), c), _mm256_setzero_ps());
    const __m256 v = _mm256_add_ps(_mm256_mul_ps(_mm256_add_ps(c, _mm256_mul_ps(l, up)), keep),
                                   _mm256_mul_ps(m, _mm256_set1_ps(ring)));
    return clamp_to8(v, _mm256_set1_ps(100.0f));
}

VANTORELLE_AVX2_TARGET inline __m256 mix8(const float* acc, __m256 base)
{
    return _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(acc), _mm256_set1_ps(0.35f)), _mm256_mul_ps(base, _mm256_set1_ps(0.65f)));
}

// frost_finish for the pixels from ix in groups of eight; returns where the groups end.
VANTORELLE_AVX2_TARGET size_t frost_finish8(const FrostRow& r, size_t ix, size_t end)
{
    const __m256 one = _mm256_set1_ps(1.0f), hundred = _mm256_set1_ps(100.0f);
    const __m256 grain_y = _mm256_set1_ps(r.grain_y);
    for (; ix + 8 <= end; ix += 8) {
        __m256 o_r, o_g, o_b, base_r, base_g, base_b, glow_r, glow_g, glow_b;
        load_rgb8(r.orig + ix * 3, o_r, o_g, o_b);
        load_rgb8(r.base + ix * 3, base_r, base_g, base_b);
        load_rgb8(r.glow + ix * 3, glow_r, glow_g, glow_b);

        const __m256 q = smoothstep8(ramp_unit8(_mm256_sub_ps(tone8(o_r, o_g, o_b), _mm256_set1_ps(0.02f)), 0.075f));
        const __m256 m = _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(q, _mm256_set1_ps(0.75f)), _mm256_set1_ps(0.25f)),
                                       _mm256_set1_ps(0.025f));
        const __m256 g = _mm256_mul_ps(q, _mm256_set1_ps(0.24f));
        const __m256 l = _mm256_mul_ps(q, _mm256_set1_ps(0.018f));

        const __m256 mix_r = mix8(r.acc[0] + ix, base_r);
        const __m256 mix_g = mix8(r.acc[1] + ix, base_g);
        const __m256 mix_b = mix8(r.acc[2] + ix, base_b);
        const __m256 tint_r = _mm256_add_ps(_mm256_mul_ps(q, _mm256_set1_ps(0.018000007f)), one);
        const __m256 tint_b = _mm256_add_ps(_mm256_mul_ps(q, _mm256_set1_ps(-0.037999988f)), one);
        const __m256 keep = _mm256_sub_ps(one, m);
        const __m256 cr = lift8(_mm256_add_ps(_mm256_mul_ps(g, glow_r), _mm256_mul_ps(tint_r, mix_r)), l, keep, m, r.ring[0]);
        const __m256 cg = lift8(_mm256_add_ps(_mm256_mul_ps(g, glow_g), mix_g), l, keep, m, r.ring[1]);
        const __m256 cb = lift8(_mm256_add_ps(_mm256_mul_ps(g, glow_b), _mm256_mul_ps(tint_b, mix_b)), l, keep, m, r.ring[2]);

        const __m256 t2 = tone8(cr, cg, cb);
        const __m256 gq =
            _mm256_mul_ps(smoothstep8(ramp_unit8(_mm256_sub_ps(t2, _mm256_set1_ps(0.002f)), 0.023f)), _mm256_set1_ps(0.014f));
        __m256 a = _mm256_add_ps(_mm256_loadu_ps(r.grain_x + ix), grain_y);
        a = _mm256_sub_ps(a, floor_small8(a));
        a = _mm256_mul_ps(a, _mm256_set1_ps(52.982918f));
        const __m256 nz = _mm256_sub_ps(a, floor_small8(a));
        const __m256 f = _mm256_add_ps(
            _mm256_mul_ps(_mm256_mul_ps(_mm256_div_ps(t2, _mm256_add_ps(t2, _mm256_set1_ps(0.18f))), gq),
                          _mm256_sub_ps(_mm256_add_ps(nz, nz), one)),
            one);
        store_rgb8(r.out + ix * 3, clamp_to8(_mm256_mul_ps(cr, f), hundred), clamp_to8(_mm256_mul_ps(cg, f), hundred),
                   clamp_to8(_mm256_mul_ps(cb, f), hundred));
    }
    return ix;
}
#endif

}  // namespace

void render_frosted_glass(const FaceRegion& fr, const VeilScale& vs, VeiledRows& out)
{
    const size_t n = region_pixels(fr);
    const float* weights = fr.blurWeight.data();
    const int w = fr.width, h = fr.height;
    const size_t ws = static_cast<size_t>(w);
    const size_t row_len = ws * 3;
    const bool wide = wide_blur_in_use();

    // Two blurs of the same weighted pixels: the soft image whole, since the smear taps read it
    // wherever they land, and the base, divided only where the composite will look.
    FloatBuffer soft(n * 3 + 1), base(n * 3);
    blur_region_rows_twice(
        fr, premultiplied_rows(fr, weights), greater_of(0.09f * fr.faceWidth, 4.0f),
        [&](int iy, const float* pm) {
            normalise(pm, fr.orig_row(iy), &soft[static_cast<size_t>(iy) * row_len], 0, ws);
        },
        fr.sigma,
        [&](int iy, const float* pm) {
            const VeiledRows::Span s = out.span(iy);
            const size_t r0 = static_cast<size_t>(iy) * row_len;
            if (s.begin < s.end)
                normalise(pm, fr.orig_row(iy), &base[r0], static_cast<size_t>(s.begin), static_cast<size_t>(s.end));
        });
    soft[n * 3] = 0.0f;  // padding for the taps' four-lane reads
    pass_done("blur soft and base");

    const float amp = greater_of(0.022f * fr.faceWidth, 2.0f);

    // Noise coordinates u per column and v per row, then the field's lattice over the face.
    std::vector<float> u_of(ws), v_of(static_cast<size_t>(h));
    std::vector<float> grain_x(ws), grain_y(static_cast<size_t>(h));
    for (int ix = 0; ix < w; ++ix) {
        const float Xf = static_cast<float>(fr.x0 + ix);
        u_of[ix] = Xf / vs.noiseCell;
        grain_x[ix] = Xf * 0.06711056f;
    }
    for (int iy = 0; iy < h; ++iy) {
        const float Yf = static_cast<float>(fr.y0 + iy);
        v_of[iy] = (Yf * 0.32f) / vs.noiseCell;
        grain_y[iy] = Yf * 0.00583715f;
    }
    NoiseAxis xs, ys;
    fill_axis(xs, u_of, true);
    fill_axis(ys, v_of, false);
    NoiseGrid first, second;
    fill_grid(first, xs, ys, 0, kFirstOctaveSeed);
    fill_grid(second, xs, ys, 1, kSecondOctaveSeed);
    // Column offsets into a grid row, per x coordinate.
    std::vector<int32_t> cell_x[6];
    for (int k = 0; k < 6; ++k) {
        cell_x[k].resize(ws);
        const int32_t i0 = k < 3 ? first.i0 : second.i0;
        for (int ix = 0; ix < w; ++ix)
            cell_x[k][ix] = xs.index[k][ix] - i0;
    }

    // One row at a time, in stages over plain arrays; the element-wise stages run four or eight
    // pixels at once where they can, with each pixel's arithmetic the per-pixel rule.
    FloatBuffer column_f(ws), bxs(ws), bys(ws), dxs(ws), dys(ws), sws(ws), acc_r(ws), acc_g(ws), acc_b(ws);
    // Rows are finished in bands, each band column tile by column tile, so that the soft image
    // around the taps of one tile stays in cache from row to row however wide the region is.
    const int band_rows = kBandRows < h ? kBandRows : h;
    FloatBuffer glow_band(static_cast<size_t>(band_rows) * row_len), out_band(static_cast<size_t>(band_rows) * row_len);
    for (size_t ix = 0; ix < ws; ++ix)
        column_f[ix] = static_cast<float>(static_cast<int>(ix));
    FrostRow row;
    row.amp = amp;
    row.column_f = column_f.data();
    row.grain_x = grain_x.data();
    row.ring = fr.ringColor;
    row.bx = bxs.data();
    row.by = bys.data();
    row.dx = dxs.data();
    row.dy = dys.data();
    row.sw = sws.data();
    row.acc[0] = acc_r.data();
    row.acc[1] = acc_g.data();
    row.acc[2] = acc_b.data();
    for (int k = 0; k < 6; ++k) {
        row.cell_x[k] = cell_x[k].data();
        row.sx[k] = xs.weight[k].data();
    }
    pass_done("noise lattice");

    // The glow blurs the highlights of the soft image, made as the blur asks for their rows; the
    // look of each row is finished as soon as its glow is there.
    FloatBuffer highlight_in(4 * row_len), highlight_row(row_len);
    const PremultipliedRows highlight_rows = [&](int first_row, int count, float* scratch) {
        const size_t pixels = static_cast<size_t>(count) * ws;
        highlights(&soft[static_cast<size_t>(first_row) * row_len], highlight_in.data(), 0, pixels);
        premultiply(highlight_in.data(), weights + static_cast<size_t>(first_row) * ws, scratch, pixels);
        return static_cast<const float*>(scratch);
    };
    auto finish_part = [&](int iy, size_t begin, size_t end) {
        const size_t row0 = static_cast<size_t>(iy) * ws;
        const size_t slot = static_cast<size_t>(iy % band_rows) * row_len;
        row.glow = &glow_band[slot];
        row.out = &out_band[slot];
        for (int k = 0; k < 6; ++k) {
            row.cells[k] = (k < 3 ? first : second).row(ys.index[k][iy]);
            row.sy[k] = ys.weight[k][iy];
        }
        row.fy = static_cast<float>(iy);
        row.grain_y = grain_y[iy];
        row.dark = &fr.darkWeight[row0];
        row.ellipse = &fr.ellipseMask[row0];
        row.orig = fr.orig_row(iy);
        row.base = &base[row0 * 3];

        size_t ix = begin;
#if VANTORELLE_AVX2
        if (wide)
            ix = frost_direction8(row, ix, end);
#endif
        for (; ix + 4 <= end; ix += 4)
            frost_direction<Float4>(row, ix);
        for (; ix < end; ++ix)
            frost_direction<float>(row, ix);
        pass_done("noise gradient");

        // Smear taps along the contour: reads wherever the taps land.
        ix = begin;
#if VANTORELLE_AVX2
        if (wide)
            ix = smear_pixels8(row, soft.data(), w, h, vs.smearTap, ix, end);
#else
        (void)wide;
#endif
#if VANTORELLE_FLOAT4_SSE2
        for (; ix + 4 <= end; ix += 4)
            smear_pixels4(row, soft.data(), w, h, vs.smearTap, ix);
#endif
        for (; ix < end; ++ix)
            smear_pixel(row, soft.data(), w, h, vs.smearTap, ix);
        pass_done("smear taps");

        ix = begin;
#if VANTORELLE_AVX2
        if (wide)
            ix = frost_finish8(row, ix, end);
#endif
        for (; ix + 4 <= end; ix += 4)
            frost_finish<Float4>(row, ix);
        for (; ix < end; ++ix)
            frost_finish<float>(row, ix);
        pass_done("finish");
    };
    auto finish_band = [&](int first_row, int last_row) {
        for (size_t tile = 0; tile < ws; tile += kTileColumns)
            for (int iy = first_row; iy <= last_row; ++iy) {
                const VeiledRows::Span s = out.span(iy);
                const size_t begin = std::max(static_cast<size_t>(s.begin), tile);
                const size_t end = std::min(static_cast<size_t>(s.end), tile + kTileColumns);
                if (begin < end)
                    finish_part(iy, begin, end);
            }
        for (int iy = first_row; iy <= last_row; ++iy) {
            const VeiledRows::Span s = out.span(iy);
            if (s.begin < s.end)
                out.take(iy, &out_band[static_cast<size_t>(iy % band_rows) * row_len + static_cast<size_t>(s.begin) * 3]);
        }
        pass_done("blend");
    };
    blur_region_rows(fr, greater_of(0.24f * fr.faceWidth, 1.15f * fr.sigma), highlight_rows, [&](int iy,
                                                                                               const float* pm) {
        pass_done("blur glow");
        const VeiledRows::Span s = out.span(iy);
        if (s.begin < s.end) {
            const size_t begin = static_cast<size_t>(s.begin), end = static_cast<size_t>(s.end);
            highlights(&soft[static_cast<size_t>(iy) * row_len], highlight_row.data(), begin, end);
            normalise(pm, highlight_row.data(), &glow_band[static_cast<size_t>(iy % band_rows) * row_len], begin, end);
        }
        if (iy % band_rows == band_rows - 1 || iy == h - 1)
            finish_band(iy - iy % band_rows, iy);
    });
    pass_done("blur glow");
}

}  // namespace vantorelle::sidecar
