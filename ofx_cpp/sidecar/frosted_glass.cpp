#include "frosted_glass.h"

#include <cmath>
#include <cstddef>
#include <vector>

#include "gaussian_blur.h"

namespace {

constexpr uint32_t kColumnMultiplier = 0x165667B1u;
constexpr uint32_t kRowMultiplier = 0x27D4EB2Fu;
constexpr uint32_t kMixMultiplier = 0x4BF19F61u;
constexpr uint32_t kFirstOctaveSeed = 0x61D5CE93u;
constexpr uint32_t kSecondOctaveSeed = 0xC5A4F3A9u;

float greater_of(float a, float b) { return a > b ? a : b; }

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

void render_frosted_glass(FaceRegion& fr, const VeilScale& vs)
{
    const uint32_t w32 = static_cast<uint32_t>(fr.width), h32 = static_cast<uint32_t>(fr.height);
    const size_t n = static_cast<size_t>(fr.width) * static_cast<size_t>(fr.height);
    const float* weights = fr.blurWeight.data();

    std::vector<float> soft, base, glow;
    weighted_gaussian_blur(fr.orig.data(), weights, w32, h32, greater_of(0.09f * fr.faceWidth, 4.0f), soft);
    weighted_gaussian_blur(fr.orig.data(), weights, w32, h32, fr.sigma, base);
    {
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
    const float amp = greater_of(0.022f * fr.faceWidth, 2.0f);
    const float tap_weight[5] = {0.12f, 0.22f, 0.32f, 0.22f, 0.12f};
    const int w = fr.width, h = fr.height;
    const float max_x = static_cast<float>(w - 1), max_y = static_cast<float>(h - 1);

    for (int iy = 0; iy < h; ++iy) {
        const float Yf = static_cast<float>(fr.y0 + iy);
        const float v = (Yf * 0.32f) / vs.noiseCell;
        for (int ix = 0; ix < w; ++ix) {
            const size_t k = static_cast<size_t>(iy) * static_cast<size_t>(w) + static_cast<size_t>(ix);
            const float Xf = static_cast<float>(fr.x0 + ix);
            const float u = Xf / vs.noiseCell;
            const float gx = frost_noise(u + 0.5f, v) - frost_noise(u - 0.5f, v);
            const float gy = frost_noise(u, v + 0.5f) - frost_noise(u, v - 0.5f);
            const float len = std::sqrt((gx * gx + gy * gy) + 0.00001f);
            const float sw = (1.0f - fr.darkWeight[k]) * fr.ellipseMask[k];
            const float bx = static_cast<float>(ix) + sw * (gx * amp);
            const float by = static_cast<float>(iy) + sw * (gy * amp);
            const float dx = (-gy) / len;
            const float dy = gx / len;

            float acc[3] = {0.0f, 0.0f, 0.0f};
            for (int i = -2; i <= 2; ++i) {
                const float t = (static_cast<float>(i) * vs.smearTap) * sw;
                const float x = clamp_to(t * dx + bx, max_x);
                const float y = clamp_to(t * dy + by, max_y);
                const int xa = static_cast<int>(std::floor(x));
                const int ya = static_cast<int>(std::floor(y));
                const int xb = xa + 1 < w - 1 ? xa + 1 : w - 1;
                const int yb = ya + 1 < h - 1 ? ya + 1 : h - 1;
                const float fx = x - static_cast<float>(xa);
                const float fy = y - static_cast<float>(ya);
                const float* s_aa = &soft[(static_cast<size_t>(ya) * w + xa) * 3];
                const float* s_ba = &soft[(static_cast<size_t>(ya) * w + xb) * 3];
                const float* s_ab = &soft[(static_cast<size_t>(yb) * w + xa) * 3];
                const float* s_bb = &soft[(static_cast<size_t>(yb) * w + xb) * 3];
                const float wt = tap_weight[i + 2];
                for (int c = 0; c < 3; ++c) {
                    const float top = s_aa[c] + (s_ba[c] - s_aa[c]) * fx;
                    const float bottom = s_ab[c] + (s_bb[c] - s_ab[c]) * fx;
                    const float sample = top + (bottom - top) * fy;
                    acc[c] = acc[c] + wt * sample;
                }
            }

            const float* o = &fr.orig[k * 3];
            const float q = smoothstep_unit(clamp_unit((tone(o[0], o[1], o[2]) - 0.02f) / 0.075f));
            const float m = (q * 0.75f + 0.25f) * 0.025f;
            const float g = q * 0.24f;
            const float l = q * 0.018f;

            const float* bp = &base[k * 3];
            const float* gp = &glow[k * 3];
            float col[3];
            for (int c = 0; c < 3; ++c)
                col[c] = acc[c] * 0.35f + bp[c] * 0.65f;
            col[0] = g * gp[0] + (q * 0.018000007f + 1.0f) * col[0];
            col[1] = g * gp[1] + col[1];
            col[2] = g * gp[2] + (q * (-0.037999988f) + 1.0f) * col[2];
            for (int c = 0; c < 3; ++c) {
                const float lifted = (col[c] + l * greater_of(1.0f - col[c], 0.0f)) * (1.0f - m) + m * fr.ringColor[c];
                col[c] = clamp_to(lifted, 100.0f);
            }

            const float t2 = tone(col[0], col[1], col[2]);
            const float gq = smoothstep_unit(clamp_unit((t2 - 0.002f) / 0.023f)) * 0.014f;
            const float nz = grain_noise(Xf, Yf);
            const float f = ((t2 / (t2 + 0.18f)) * gq) * ((nz + nz) - 1.0f) + 1.0f;
            float* out = &fr.veiled[k * 3];
            for (int c = 0; c < 3; ++c)
                out[c] = clamp_to(col[c] * f, 100.0f);
        }
    }
}
