#include "gaussian_blur.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "float4.h"

#define VANTORELLE_VEIL_SSE2 VANTORELLE_FLOAT4_SSE2

namespace {

// Horizontal running-sum box of radius r over one row of `channels` interleaved floats.
void box_row(const float* in, float* out, int width, size_t channels, int r, float inv)
{
    const int last = width - 1;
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

#if VANTORELLE_VEIL_SSE2
// The same for four channels, one pixel per vector: the four running sums move together.
void box_row4(const float* in, float* out, int width, int r, float inv)
{
    const int last = width - 1;
    __m128 sum = _mm_setzero_ps();
    for (int c = -r; c <= r; ++c)
        sum = _mm_add_ps(sum, _mm_loadu_ps(in + static_cast<size_t>(std::min(std::max(c, 0), last)) * 4));
    const __m128 vinv = _mm_set1_ps(inv);
    // Columns whose both reads lie inside the row need no clamping.
    const int inner_end = last - r - 1;
    int x = 0;
    for (; x <= last && x < r; ++x) {
        _mm_storeu_ps(out + static_cast<size_t>(x) * 4, _mm_mul_ps(vinv, sum));
        const __m128 a = _mm_loadu_ps(in + static_cast<size_t>(std::min(x + r + 1, last)) * 4);
        sum = _mm_add_ps(sum, _mm_sub_ps(a, _mm_loadu_ps(in)));
    }
    for (; x <= inner_end; ++x) {
        _mm_storeu_ps(out + static_cast<size_t>(x) * 4, _mm_mul_ps(vinv, sum));
        const __m128 a = _mm_loadu_ps(in + static_cast<size_t>(x + r + 1) * 4);
        const __m128 b = _mm_loadu_ps(in + static_cast<size_t>(x - r) * 4);
        sum = _mm_add_ps(sum, _mm_sub_ps(a, b));
    }
    for (; x <= last; ++x) {
        _mm_storeu_ps(out + static_cast<size_t>(x) * 4, _mm_mul_ps(vinv, sum));
        const __m128 a = _mm_loadu_ps(in + static_cast<size_t>(std::min(x + r + 1, last)) * 4);
        const __m128 b = _mm_loadu_ps(in + static_cast<size_t>(std::max(x - r, 0)) * 4);
        sum = _mm_add_ps(sum, _mm_sub_ps(a, b));
    }
}
#endif

// The four-channel row box for four rows at once: four independent running sums in flight.
void box_rows4x4(const float* in, float* out, size_t row_len, int width, int r, float inv)
{
    const int last = width - 1;
    __m128 sum[4];
    for (int k = 0; k < 4; ++k) {
        const float* row = in + k * row_len;
        sum[k] = _mm_setzero_ps();
        for (int c = -r; c <= r; ++c)
            sum[k] = _mm_add_ps(sum[k], _mm_loadu_ps(row + static_cast<size_t>(std::min(std::max(c, 0), last)) * 4));
    }
    const __m128 vinv = _mm_set1_ps(inv);
    for (int x = 0; x <= last; ++x) {
        const size_t here = static_cast<size_t>(x) * 4;
        const size_t add = static_cast<size_t>(std::min(x + r + 1, last)) * 4;
        const size_t sub = static_cast<size_t>(std::max(x - r, 0)) * 4;
        for (int k = 0; k < 4; ++k) {
            const float* row = in + k * row_len;
            _mm_storeu_ps(out + k * row_len + here, _mm_mul_ps(vinv, sum[k]));
            sum[k] = _mm_add_ps(sum[k], _mm_sub_ps(_mm_loadu_ps(row + add), _mm_loadu_ps(row + sub)));
        }
    }
}

// The one-channel row box for four rows at once, one row per lane, so that four running
// sums advance together instead of one after another.
void box_rows1x4(const float* in, float* out, size_t row_len, int width, int r, float inv)
{
    const int last = width - 1;
    const float* i0 = in;
    const float* i1 = in + row_len;
    const float* i2 = in + 2 * row_len;
    const float* i3 = in + 3 * row_len;
    auto column = [&](int x) { return _mm_set_ps(i3[x], i2[x], i1[x], i0[x]); };
    __m128 sum = _mm_setzero_ps();
    for (int c = -r; c <= r; ++c)
        sum = _mm_add_ps(sum, column(std::min(std::max(c, 0), last)));
    const __m128 vinv = _mm_set1_ps(inv);
    alignas(16) float lanes[4];
    for (int x = 0; x <= last; ++x) {
        _mm_store_ps(lanes, _mm_mul_ps(vinv, sum));
        out[x] = lanes[0];
        out[row_len + x] = lanes[1];
        out[2 * row_len + x] = lanes[2];
        out[3 * row_len + x] = lanes[3];
        sum = _mm_add_ps(sum, _mm_sub_ps(column(std::min(x + r + 1, last)), column(std::max(x - r, 0))));
    }
}

// One box pass of radius r: rows into `scratch`, then columns back into `image`. The
// rows are boxed just ahead of the column pass that needs them, so the scratch rows it
// reads are still in cache; the column pass keeps one running sum per element of a row.
// `prepare(y)` runs once for each row, in order, just before the row is first read;
// `finish(y)` runs once for each row, in order, right after its final value is written.
template <class Prepare, class Finish>
void box_pass(float* image, float* scratch, float* sums, int width, int height, size_t channels, int r,
              Prepare&& prepare, Finish&& finish)
{
    const float inv = 1.0f / static_cast<float>(2 * r + 1);
    const size_t row_len = static_cast<size_t>(width) * channels;
    const int last = height - 1;
    int rows_done = 0;
    int rows_prepared = 0;
    auto prepare_until = [&](int row) {
        for (; rows_prepared <= row; ++rows_prepared)
            prepare(rows_prepared);
    };
    auto box_rows_until = [&](int row) {
        for (; rows_done <= row; ++rows_done) {
            const float* in = image + static_cast<size_t>(rows_done) * row_len;
            float* out = scratch + static_cast<size_t>(rows_done) * row_len;
#if VANTORELLE_VEIL_SSE2
            // Rows further ahead are still unchanged by the column pass, so they may be boxed early.
            if ((channels == 4 || channels == 1) && rows_done + 3 <= last) {
                prepare_until(rows_done + 3);
                if (channels == 4)
                    box_rows4x4(in, out, row_len, width, r, inv);
                else
                    box_rows1x4(in, out, row_len, width, r, inv);
                rows_done += 3;
                continue;
            }
            prepare_until(rows_done);
            if (channels == 4) {
                box_row4(in, out, width, r, inv);
                continue;
            }
#else
            prepare_until(rows_done);
#endif
            box_row(in, out, width, channels, r, inv);
        }
    };

    box_rows_until(std::min(r, last));
    std::fill(sums, sums + row_len, 0.0f);
    for (int rr = -r; rr <= r; ++rr) {
        const float* in = scratch + static_cast<size_t>(std::min(std::max(rr, 0), last)) * row_len;
        for (size_t e = 0; e < row_len; ++e)
            sums[e] += in[e];
    }
    for (int y = 0; y <= last; ++y) {
        const int next = std::min(y + r + 1, last);
        box_rows_until(next);
        const float* add = scratch + static_cast<size_t>(next) * row_len;
        const float* sub = scratch + static_cast<size_t>(std::max(y - r, 0)) * row_len;
        float* out = image + static_cast<size_t>(y) * row_len;
        for (size_t e = 0; e < row_len; ++e) {
            out[e] = sums[e] * inv;
            sums[e] = sums[e] + (add[e] - sub[e]);
        }
        finish(y);
    }
}

struct NoRowWork {
    void operator()(int) const {}
};

// The three box passes; `prepare` fills each row before the first pass reads it and
// `finish` takes each row once the last pass has written it (both also run, row by row,
// when sigma is too small to blur).
template <class Prepare, class Finish>
void box_blur_rows(float* image, uint32_t width, uint32_t height, uint32_t channels, float sigma,
                   Prepare&& prepare, Finish&& finish)
{
    BoxBlurPlan plan;
    if (!plan_box_blur(sigma, plan) || width == 0 || height == 0 || channels == 0 || channels > 4) {
        for (uint32_t y = 0; y < height; ++y)
            prepare(static_cast<int>(y));
        for (uint32_t y = 0; y < height; ++y)
            finish(static_cast<int>(y));
        return;
    }
    const size_t row_len = static_cast<size_t>(width) * channels;
    FloatBuffer scratch(row_len * height);
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    {
        FloatBuffer sums(row_len);
        box_pass(image, scratch.data(), sums.data(), w, h, channels, plan.radius[0], prepare, NoRowWork{});
    }
    {
        FloatBuffer sums(row_len);
        box_pass(image, scratch.data(), sums.data(), w, h, channels, plan.radius[1], NoRowWork{}, NoRowWork{});
    }
    {
        FloatBuffer sums(row_len);
        box_pass(image, scratch.data(), sums.data(), w, h, channels, plan.radius[2], NoRowWork{}, finish);
    }
}

// Pixels [begin, end): (R x w, G x w, B x w, w).
void premultiply(const float* rgb, const float* weights, float* pm, size_t begin, size_t end)
{
    size_t i = begin;
#if VANTORELLE_VEIL_SSE2
    for (; i + 4 <= end; i += 4) {
        Float4 r, g, b;
        load_rgb4(rgb + i * 3, r, g, b);
        Float4 w = load4(weights + i);
        Float4 rw = r * w, gw = g * w, bw = b * w;
        transpose4(rw, gw, bw, w);  // now one pixel per vector: (R x w, G x w, B x w, w)
        store4(pm + i * 4, rw);
        store4(pm + i * 4 + 4, gw);
        store4(pm + i * 4 + 8, bw);
        store4(pm + i * 4 + 12, w);
    }
#endif
    for (; i < end; ++i) {
        const float w = weights[i];
        pm[i * 4 + 0] = rgb[i * 3 + 0] * w;
        pm[i * 4 + 1] = rgb[i * 3 + 1] * w;
        pm[i * 4 + 2] = rgb[i * 3 + 2] * w;
        pm[i * 4 + 3] = w;
    }
}

// Pixels [begin, end): the blurred colour divided by the blurred weight, or the input
// pixel where the weight is at most 0.0001.
void normalise(const float* pm, const float* rgb, float* o, size_t begin, size_t end)
{
    size_t i = begin;
#if VANTORELLE_VEIL_SSE2
    const __m128 threshold = _mm_set1_ps(0.0001f);
    const __m128 one = _mm_set1_ps(1.0f);
    for (; i + 4 <= end; i += 4) {
        __m128 r = _mm_loadu_ps(pm + i * 4);
        __m128 g = _mm_loadu_ps(pm + i * 4 + 4);
        __m128 b = _mm_loadu_ps(pm + i * 4 + 8);
        __m128 w = _mm_loadu_ps(pm + i * 4 + 12);
        _MM_TRANSPOSE4_PS(r, g, b, w);
        const Float4 q{_mm_div_ps(one, w)};
        const Mask4 enough{_mm_cmpgt_ps(w, threshold)};
        Float4 in_r, in_g, in_b;
        load_rgb4(rgb + i * 3, in_r, in_g, in_b);
        store_rgb4(o + i * 3, select4(enough, Float4{r} * q, in_r), select4(enough, Float4{g} * q, in_g),
                   select4(enough, Float4{b} * q, in_b));
    }
#endif
    for (; i < end; ++i) {
        const float* p = pm + i * 4;
        if (p[3] > 0.0001f) {
            const float q = 1.0f / p[3];
            o[i * 3 + 0] = p[0] * q;
            o[i * 3 + 1] = p[1] * q;
            o[i * 3 + 2] = p[2] * q;
        } else {
            o[i * 3 + 0] = rgb[i * 3 + 0];
            o[i * 3 + 1] = rgb[i * 3 + 1];
            o[i * 3 + 2] = rgb[i * 3 + 2];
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
    box_blur_rows(image, width, height, channels, sigma, NoRowWork{}, NoRowWork{});
}

void weighted_gaussian_blur(const float* rgb, const float* weights, uint32_t width, uint32_t height,
                            float sigma, FloatBuffer& out)
{
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    FloatBuffer premul(n * 4);
    out.resize(n * 3);
    float* pm = premul.data();
    float* o = out.data();
    // Each row is premultiplied just before the first pass reads it and divided right after
    // the last pass writes it, while it is still in cache.
    box_blur_rows(
        pm, width, height, 4, sigma,
        [&](int y) { premultiply(rgb, weights, pm, static_cast<size_t>(y) * width, static_cast<size_t>(y + 1) * width); },
        [&](int y) { normalise(pm, rgb, o, static_cast<size_t>(y) * width, static_cast<size_t>(y + 1) * width); });
}
