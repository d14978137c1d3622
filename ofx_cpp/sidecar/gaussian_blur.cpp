#include "gaussian_blur.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace {

// Horizontal running-sum box of radius r from `src` into `dst`, row by row.
void box_rows(const float* src, float* dst, size_t width, size_t height, size_t channels, int r, float inv)
{
    const int last = static_cast<int>(width) - 1;
    const size_t row_len = width * channels;
    for (size_t y = 0; y < height; ++y) {
        const float* in = src + y * row_len;
        float* out = dst + y * row_len;
        float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int c = -r; c <= r; ++c) {
            const size_t cc = static_cast<size_t>(std::min(std::max(c, 0), last)) * channels;
            for (size_t k = 0; k < channels; ++k)
                sum[k] += in[cc + k];
        }
        for (int x = 0; x <= last; ++x) {
            const size_t add = static_cast<size_t>(std::min(x + r + 1, last)) * channels;
            const size_t sub = static_cast<size_t>(std::max(x - r, 0)) * channels;
            float* o = out + static_cast<size_t>(x) * channels;
            for (size_t k = 0; k < channels; ++k) {
                o[k] = inv * sum[k];
                sum[k] = sum[k] + (in[add + k] - in[sub + k]);
            }
        }
    }
}

// Vertical running-sum box of radius r from `src` back into `dst`; one running sum per
// element of a row, so memory is walked in order.
void box_columns(const float* src, float* dst, size_t width, size_t height, size_t channels, int r, float inv)
{
    const int last = static_cast<int>(height) - 1;
    const size_t row_len = width * channels;
    std::vector<float> sums(row_len, 0.0f);
    float* s = sums.data();
    for (int rr = -r; rr <= r; ++rr) {
        const float* in = src + static_cast<size_t>(std::min(std::max(rr, 0), last)) * row_len;
        for (size_t e = 0; e < row_len; ++e)
            s[e] += in[e];
    }
    for (int y = 0; y <= last; ++y) {
        const float* add = src + static_cast<size_t>(std::min(y + r + 1, last)) * row_len;
        const float* sub = src + static_cast<size_t>(std::max(y - r, 0)) * row_len;
        float* out = dst + static_cast<size_t>(y) * row_len;
        for (size_t e = 0; e < row_len; ++e) {
            out[e] = s[e] * inv;
            s[e] = s[e] + (add[e] - sub[e]);
        }
    }
}

}  // namespace

bool plan_box_blur(float sigma, BoxBlurPlan& plan)
{
    // A NaN sigma blurs nothing, like a small one.
    if (!(sigma >= 0.8f))
        return false;
    const float v = (12.0f * sigma) * sigma;
    const float ideal = std::sqrt(v / 3.0f + 1.0f);
    // Widths beyond any frame behave alike; the cap keeps the conversion defined.
    const float floor_ideal = std::min(std::floor(ideal), 16777215.0f);
    int wl = static_cast<int>(floor_ideal);
    if (wl % 2 == 0)
        wl -= 1;
    if (wl < 1)
        wl = 1;
    const int wu = wl + 2;
    const float g = static_cast<float>(wl);
    const float numerator = ((v + (-3.0f * g) * g) + (-12.0f * g)) + (-9.0f);
    const float denominator = g * (-4.0f) + (-4.0f);
    const float m_real = std::round(numerator / denominator);  // halves away from zero
    const int m = !(m_real >= 0.0f) ? 0 : (m_real > 3.0f ? 3 : static_cast<int>(m_real));
    for (int j = 0; j < 3; ++j) {
        const int w = j < m ? wl : wu;
        plan.radius[j] = std::max(w / 2, 1);
    }
    return true;
}

void box_gaussian_blur(float* image, uint32_t width, uint32_t height, uint32_t channels, float sigma)
{
    BoxBlurPlan plan;
    if (!plan_box_blur(sigma, plan) || width == 0 || height == 0 || channels == 0 || channels > 4)
        return;
    const size_t w = width, h = height, ch = channels;
    std::vector<float> scratch(w * h * ch);
    for (int pass = 0; pass < 3; ++pass) {
        const int r = plan.radius[pass];
        const float inv = 1.0f / static_cast<float>(2 * r + 1);
        box_rows(image, scratch.data(), w, h, ch, r, inv);
        box_columns(scratch.data(), image, w, h, ch, r, inv);
    }
}

void weighted_gaussian_blur(const float* rgb, const float* weights, uint32_t width, uint32_t height,
                            float sigma, std::vector<float>& out)
{
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    std::vector<float> premul(n * 4);
    for (size_t i = 0; i < n; ++i) {
        const float w = weights[i];
        premul[i * 4 + 0] = rgb[i * 3 + 0] * w;
        premul[i * 4 + 1] = rgb[i * 3 + 1] * w;
        premul[i * 4 + 2] = rgb[i * 3 + 2] * w;
        premul[i * 4 + 3] = w;
    }
    box_gaussian_blur(premul.data(), width, height, 4, sigma);
    out.resize(n * 3);
    for (size_t i = 0; i < n; ++i) {
        const float* p = &premul[i * 4];
        float* o = &out[i * 3];
        if (p[3] > 0.0001f) {
            const float q = 1.0f / p[3];
            o[0] = p[0] * q;
            o[1] = p[1] * q;
            o[2] = p[2] * q;
        } else {
            o[0] = rgb[i * 3 + 0];
            o[1] = rgb[i * 3 + 1];
            o[2] = rgb[i * 3 + 2];
        }
    }
}
