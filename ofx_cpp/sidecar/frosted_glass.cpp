/*
 * Replaces one face region with a frosted-glass look, reading the original pixels and writing the
 * result to fr.veiled. Three weighted blurs come first: a soft image, a base image and a glow made
 * from the soft image's highlights. Two-octave value noise then bends and smears lookups into the
 * soft image, and each pixel mixes that with the base, glow, a tint and fine grain. The noise is
 * tabulated per column and per row before the pixel loop, so the axes must be filled before the
 * lattice grids, and the grids before any blend. No state outlives a call.
 */
#include "frosted_glass.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <vector>

#include "gaussian_blur.h"

namespace {

// The two seeds give the octaves unrelated lattices; with one shared seed the second octave would
// be a scaled copy of the first.
constexpr uint32_t kColumnMultiplier = 0x165667B1u;
constexpr uint32_t kRowMultiplier = 0x27D4EB2Fu;
constexpr uint32_t kMixMultiplier = 0x4BF19F61u;
constexpr uint32_t kFirstOctaveSeed = 0x61D5CE93u;
constexpr uint32_t kSecondOctaveSeed = 0xC5A4F3A9u;

// Returns b when either argument is NaN, so a constant passed second acts as the fallback as well
// as the minimum.
float greater_of(float a, float b) { return a > b ? a : b; }

// Bilinear sample of the soft image at a position already clamped into the region.
inline void bilinear_tap(const float* soft, int w, int h, float x, float y, float* sample)
{
    const int xa = static_cast<int>(std::floor(x));
    const int ya = static_cast<int>(std::floor(y));
    // On the last column or row the neighbour collapses onto the pixel itself, so x = w - 1 reads
    // nothing past the edge and a region one pixel wide still works.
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

// Hashes a lattice point to a repeatable value from 0 to 1 inclusive. The arithmetic is unsigned
// so that negative indices and overflow wrap in a defined way. n fits in 24 bits, which a float
// holds exactly, so the division by 16777215 reaches 1 only when all 24 bits are set.
float lattice_value(int32_t i, int32_t j, uint32_t seed)
{
    uint32_t h = static_cast<uint32_t>(i) * kColumnMultiplier + static_cast<uint32_t>(j) * kRowMultiplier + seed;
    h = h ^ (h >> 13);
    h = h * kMixMultiplier;
    const uint32_t n = (h & 0xFFFFFFu) ^ (h >> 16);
    return static_cast<float>(n) / 16777215.0f;
}

// Bilinear mix of the four surrounding lattice values with smoothstepped fractions, which hides
// the creases at cell borders. At sy = 0 the expression reduces to a + (b - a) * sx, at sy = 1 to
// c + (d - c) * sx. blend repeats it term by term, so the two must change together to keep the
// same rounding.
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

// The octave weights add up to 1, so the sum stays in the range of a single octave.
// render_frosted_glass writes out the same 0.6, 0.4 and seeds through its tables.
float frost_noise(float px, float py)
{
    return value_noise(px, py, kFirstOctaveSeed) * 0.6f + value_noise(px * 2.1f, py * 2.1f, kSecondOctaveSeed) * 0.4f;
}

// Repeatable grain from the pixel position alone: the fraction of a scaled fraction. For X = 10, Y
// = 0 the first fraction is 0.6711, times 52.98 is 35.557, giving about 0.557.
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

// Slot order differs by axis: x slots 0 and 1 (shifted) pair with y slot 0 (unshifted), and x slot
// 2 (unshifted) pairs with y slots 1 and 2. base needs at least one entry, otherwise lo and hi
// keep their starting extremes and give fill_grid no usable range.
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
                // The half-step shift comes before the scaling, as in frost_noise. For b = 1 along
                // x, c[0] is 1.5 and the second octave samples 3.15: index 3, fraction 0.15.
                const float p = oct == 0 ? c[k] : c[k] * 2.1f;
                const int32_t i = static_cast<int32_t>(std::floor(p));
                axis.index[oct * 3 + k][e] = i;
                axis.weight[oct * 3 + k][e] = smoothstep_unit(p - static_cast<float>(i));
                axis.lo[oct] = std::min(axis.lo[oct], i);
                // The extra 1 reserves room for the right or lower neighbour that blend reads.
                axis.hi[oct] = std::max(axis.hi[oct], i + 1);
            }
    }
}

// Row-major block of lattice values whose first entry is lattice point (i0, j0). at() checks no
// bounds; callers stay within the lo to hi range the grid was built from.
struct LatticeGrid {
    int32_t i0 = 0;
    int32_t j0 = 0;
    size_t stride = 0;
    std::vector<float> values;
    const float* at(int32_t i, int32_t j) const
    {
        return &values[static_cast<size_t>(j - j0) * stride + static_cast<size_t>(i - i0)];
    }
};

void fill_grid(LatticeGrid& grid, const NoiseAxis& xs, const NoiseAxis& ys, int oct, uint32_t seed)
{
    grid.i0 = xs.lo[oct];
    grid.j0 = ys.lo[oct];
    // hi is inclusive, hence the extra 1: lo = 3 and hi = 6 need four columns.
    grid.stride = static_cast<size_t>(xs.hi[oct] - xs.lo[oct]) + 1;
    const size_t rows = static_cast<size_t>(ys.hi[oct] - ys.lo[oct]) + 1;
    grid.values.resize(grid.stride * rows);
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < grid.stride; ++c)
            grid.values[r * grid.stride + c] =
                lattice_value(grid.i0 + static_cast<int32_t>(c), grid.j0 + static_cast<int32_t>(r), seed);
}

// value_noise with the lattice values looked up: a = (i, j), b = (i + 1, j), c = (i, j + 1), d = (i + 1, j + 1).
inline float blend(const LatticeGrid& g, int32_t i, int32_t j, float sx, float sy)
{
    const float* row0 = g.at(i, j);
    const float* row1 = row0 + g.stride;
    const float a = row0[0], b = row0[1], c = row1[0], d = row1[1];
    return ((((a - b) - c) + d) * sx + (c - a)) * sy + ((b - a) * sx + a);
}

}  // namespace

// fr.veiled must already hold width * height * 3 floats, since it is written by index and not
// resized here. The region must be at least one pixel in each direction.
void render_frosted_glass(FaceRegion& fr, const VeilScale& vs)
{
    const uint32_t w32 = static_cast<uint32_t>(fr.width), h32 = static_cast<uint32_t>(fr.height);
    const size_t n = static_cast<size_t>(fr.width) * static_cast<size_t>(fr.height);
    const float* weights = fr.blurWeight.data();

    std::vector<float> soft, base, glow;
    weighted_gaussian_blur(fr.orig.data(), weights, w32, h32, greater_of(0.09f * fr.faceWidth, 4.0f), soft);
    weighted_gaussian_blur(fr.orig.data(), weights, w32, h32, fr.sigma, base);
    {
        // The block frees this full-size buffer before the pixel loop. Highlights fade in from
        // tone 0.45 to 1.05, so a tone of 0.75 gives t = 0.5.
        std::vector<float> highlight(n * 3);
        for (size_t k = 0; k < n; ++k) {
            const float* s = &soft[k * 3];
            const float t = clamp_unit((tone(s[0], s[1], s[2]) - 0.45f) / 0.59999996f);
            const float h = smoothstep_unit(t);
            highlight[k * 3 + 0] = s[0] * h;
            highlight[k * 3 + 1] = s[1] * h;
            highlight[k * 3 + 2] = s[2] * h;
        }
        weighted_gaussian_blur(highlight.data(), weights, w32, h32,
                               greater_of(0.24f * fr.faceWidth, 1.15f * fr.sigma), glow);
    }
    // Displacement scale in pixels: a face width of 200 gives 4.4, and widths below about 91 use
    // the minimum of 2.
    const float amp = greater_of(0.022f * fr.faceWidth, 2.0f);
    // The weights add up to 1, so smearing keeps the brightness of flat areas.
    const float tap_weight[5] = {0.12f, 0.22f, 0.32f, 0.22f, 0.12f};
    const int w = fr.width, h = fr.height;
    const float max_x = static_cast<float>(w - 1), max_y = static_cast<float>(h - 1);

    // Noise coordinates u per column and v per row, then the field's lattice over the face.
    std::vector<float> u_of(static_cast<size_t>(w)), v_of(static_cast<size_t>(h));
    std::vector<float> grain_x(static_cast<size_t>(w)), grain_y(static_cast<size_t>(h));
    for (int ix = 0; ix < w; ++ix) {
        // The offset by x0 and y0 ties noise and grain to the coordinates x0 and y0 are given in,
        // not to the region's corner, so moving the region does not drag the pattern along.
        const float Xf = static_cast<float>(fr.x0 + ix);
        u_of[ix] = Xf / vs.noiseCell;
        grain_x[ix] = Xf * 0.06711056f;
    }
    for (int iy = 0; iy < h; ++iy) {
        const float Yf = static_cast<float>(fr.y0 + iy);
        // The factor 0.32 makes v advance more slowly than u, stretching the noise about three
        // times vertically.
        v_of[iy] = (Yf * 0.32f) / vs.noiseCell;
        grain_y[iy] = Yf * 0.00583715f;
    }
    NoiseAxis xs, ys;
    fill_axis(xs, u_of, true);
    fill_axis(ys, v_of, false);
    LatticeGrid first, second;
    fill_grid(first, xs, ys, 0, kFirstOctaveSeed);
    fill_grid(second, xs, ys, 1, kSecondOctaveSeed);

    for (int iy = 0; iy < h; ++iy) {
        const int32_t j_v = ys.index[0][iy], j_vp = ys.index[1][iy], j_vm = ys.index[2][iy];
        const int32_t j2_v = ys.index[3][iy], j2_vp = ys.index[4][iy], j2_vm = ys.index[5][iy];
        const float s_v = ys.weight[0][iy], s_vp = ys.weight[1][iy], s_vm = ys.weight[2][iy];
        const float s2_v = ys.weight[3][iy], s2_vp = ys.weight[4][iy], s2_vm = ys.weight[5][iy];
        for (int ix = 0; ix < w; ++ix) {
            const size_t k = static_cast<size_t>(iy) * static_cast<size_t>(w) + static_cast<size_t>(ix);
            // frost_noise at (u + 0.5, v), (u - 0.5, v), (u, v + 0.5), (u, v - 0.5).
            const float f_right = blend(first, xs.index[0][ix], j_v, xs.weight[0][ix], s_v) * 0.6f +
                                  blend(second, xs.index[3][ix], j2_v, xs.weight[3][ix], s2_v) * 0.4f;
            const float f_left = blend(first, xs.index[1][ix], j_v, xs.weight[1][ix], s_v) * 0.6f +
                                 blend(second, xs.index[4][ix], j2_v, xs.weight[4][ix], s2_v) * 0.4f;
            const float f_down = blend(first, xs.index[2][ix], j_vp, xs.weight[2][ix], s_vp) * 0.6f +
                                 blend(second, xs.index[5][ix], j2_vp, xs.weight[5][ix], s2_vp) * 0.4f;
            const float f_up = blend(first, xs.index[2][ix], j_vm, xs.weight[2][ix], s_vm) * 0.6f +
                               blend(second, xs.index[5][ix], j2_vm, xs.weight[5][ix], s2_vm) * 0.4f;
            const float gx = f_right - f_left;
            const float gy = f_down - f_up;
            // The small constant keeps the division below defined where the noise is flat; dx and
            // dy are then zero.
            const float len = std::sqrt((gx * gx + gy * gy) + 0.00001f);
            // Full dark weight or a zero ellipse mask switches off both displacement and smear for
            // the pixel.
            const float sw = (1.0f - fr.darkWeight[k]) * fr.ellipseMask[k];
            const float bx = static_cast<float>(ix) + sw * (gx * amp);
            const float by = static_cast<float>(iy) + sw * (gy * amp);
            // The noise gradient turned by a quarter turn: the lookup is displaced along the
            // gradient but smeared across it, following the noise contours.
            const float dx = (-gy) / len;
            const float dy = gx / len;

            float acc[3] = {0.0f, 0.0f, 0.0f};
            if (sw == 0.0f) {
                // Undisplaced and unsmeared: every tap lands on (bx, by) exactly, so the
                // sample is the same five times.
                float sample[3];
                bilinear_tap(soft.data(), w, h, clamp_to(bx, max_x), clamp_to(by, max_y), sample);
                // Adding five weighted copies, not copying the sample once, keeps the same
                // rounding as the other branch.
                for (int i = 0; i < 5; ++i)
                    for (int c = 0; c < 3; ++c)
                        acc[c] = acc[c] + tap_weight[i] * sample[c];
            } else {
                for (int i = -2; i <= 2; ++i) {
                    // With smearTap = 2 and sw = 0.5 the taps sit at -2, -1, 0, 1 and 2 pixels
                    // along the smear direction.
                    const float t = (static_cast<float>(i) * vs.smearTap) * sw;
                    float sample[3];
                    bilinear_tap(soft.data(), w, h, clamp_to(t * dx + bx, max_x), clamp_to(t * dy + by, max_y),
                                 sample);
                    const float wt = tap_weight[i + 2];
                    for (int c = 0; c < 3; ++c)
                        acc[c] = acc[c] + wt * sample[c];
                }
            }

            const float* o = &fr.orig[k * 3];
            // q rises from 0 at original tone 0.02 to 1 at 0.095, so near-black pixels get no glow
            // or lift and only a quarter of the tint m (0.00625 against 0.025).
            const float q = smoothstep_unit(clamp_unit((tone(o[0], o[1], o[2]) - 0.02f) / 0.075f));
            const float m = (q * 0.75f + 0.25f) * 0.025f;
            const float g = q * 0.24f;
            const float l = q * 0.018f;

            const float* bp = &base[k * 3];
            const float* gp = &glow[k * 3];
            float col[3];
            for (int c = 0; c < 3; ++c)
                col[c] = acc[c] * 0.35f + bp[c] * 0.65f;
            // At q = 1 red is scaled by 1.018 and blue by 0.962 while green is unscaled, a slight
            // warm shift that fades out in the darks.
            col[0] = g * gp[0] + (q * 0.018000007f + 1.0f) * col[0];
            col[1] = g * gp[1] + col[1];
            col[2] = g * gp[2] + (q * (-0.037999988f) + 1.0f) * col[2];
            for (int c = 0; c < 3; ++c) {
                // The lift moves a channel towards 1 and leaves values above 1 alone: 0.5 with l =
                // 0.018 becomes 0.509 before the mix with ringColor. The limit is 100 and not 1,
                // so values brighter than white survive.
                const float lifted = (col[c] + l * greater_of(1.0f - col[c], 0.0f)) * (1.0f - m) + m * fr.ringColor[c];
                col[c] = clamp_to(lifted, 100.0f);
            }

            const float t2 = tone(col[0], col[1], col[2]);
            const float gq = smoothstep_unit(clamp_unit((t2 - 0.002f) / 0.023f)) * 0.014f;
            // The same steps as grain_noise, with the two products taken from the column and row
            // tables.
            float a = grain_x[ix] + grain_y[iy];
            a = a - std::floor(a);
            a = a * 52.982918f;
            const float nz = a - std::floor(a);
            // Grain is a gain centred on 1 and shared by the three channels, so it changes
            // brightness, not hue. At t2 = 0.18 the ratio is 0.5 and gq is 0.014, so f stays
            // within 0.007 of 1.
            const float f = ((t2 / (t2 + 0.18f)) * gq) * ((nz + nz) - 1.0f) + 1.0f;
            float* out = &fr.veiled[k * 3];
            for (int c = 0; c < 3; ++c)
                out[c] = clamp_to(col[c] * f, 100.0f);
        }
    }
}
