#include "gaussian_blur.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>

#include "cpu_avx2.h"
#include "float4.h"
#include "float8.h"

#define VANTORELLE_VEIL_SSE2 VANTORELLE_FLOAT4_SSE2
#define VANTORELLE_VEIL_AVX2 VANTORELLE_AVX2

namespace vantorelle::sidecar {

namespace {

bool wide_allowed = true;
const bool wide_available = cpu_has_avx2();

bool use_wide() { return wide_allowed && wide_available; }

// Steps of the vertical running sum over a row: for each of Steps rows in turn, out = sums
// x inv, then the row leaving the window is taken out and the one entering it added. Four
// steps per sweep keep each sum in a register between them; every element still sees the same
// operations in the same order as one step at a time.
struct ColumnSteps {
    float* out[4];
    const float* add[4];
    const float* sub[4];
};

template <int Steps>
void column_steps(const ColumnSteps& c, float* sums, size_t begin, size_t count, float inv)
{
    for (size_t e = begin; e < count; ++e) {
        float s = sums[e];
        for (int j = 0; j < Steps; ++j) {
            c.out[j][e] = s * inv;
            s = s + (c.add[j][e] - c.sub[j][e]);
        }
        sums[e] = s;
    }
}

#if VANTORELLE_VEIL_SSE2
template <int Steps>
void column_steps_sse2(const ColumnSteps& c, float* sums, size_t count, float inv)
{
    // A local copy: the compiler cannot know that the stores leave the caller's pointers alone.
    const ColumnSteps k = c;
    const __m128 vinv = _mm_set1_ps(inv);
    size_t e = 0;
    for (; e + 4 <= count; e += 4) {
        __m128 s = _mm_loadu_ps(sums + e);
        for (int j = 0; j < Steps; ++j) {
            _mm_storeu_ps(k.out[j] + e, _mm_mul_ps(s, vinv));
            s = _mm_add_ps(s, _mm_sub_ps(_mm_loadu_ps(k.add[j] + e), _mm_loadu_ps(k.sub[j] + e)));
        }
        _mm_storeu_ps(sums + e, s);
    }
    column_steps<Steps>(c, sums, e, count, inv);
}
#endif

#if VANTORELLE_VEIL_AVX2
template <int Steps>
VANTORELLE_AVX2_TARGET void column_steps_avx2(const ColumnSteps& c, float* sums, size_t count, float inv)
{
    const ColumnSteps k = c;
    const __m256 vinv = _mm256_set1_ps(inv);
    size_t e = 0;
    for (; e + 8 <= count; e += 8) {
        __m256 s = _mm256_loadu_ps(sums + e);
        for (int j = 0; j < Steps; ++j) {
            _mm256_storeu_ps(k.out[j] + e, _mm256_mul_ps(s, vinv));
            s = _mm256_add_ps(s, _mm256_sub_ps(_mm256_loadu_ps(k.add[j] + e), _mm256_loadu_ps(k.sub[j] + e)));
        }
        _mm256_storeu_ps(sums + e, s);
    }
    column_steps<Steps>(c, sums, e, count, inv);
}
#endif

template <int Steps>
void run_column_steps(const ColumnSteps& c, float* sums, size_t count, float inv, bool wide)
{
#if VANTORELLE_VEIL_AVX2
    if (wide) {
        column_steps_avx2<Steps>(c, sums, count, inv);
        return;
    }
#endif
#if VANTORELLE_VEIL_SSE2
    column_steps_sse2<Steps>(c, sums, count, inv);
#else
    (void)wide;
    column_steps<Steps>(c, sums, 0, count, inv);
#endif
}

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

#if VANTORELLE_VEIL_SSE2
// The four-channel row box for four rows at once: four independent running sums in flight.
void box_rows4x4(const float* in, float* out, size_t row_len, int width, int r, float inv)
{
    const int last = width - 1;
    const float* i0 = in;
    const float* i1 = in + row_len;
    const float* i2 = in + 2 * row_len;
    const float* i3 = in + 3 * row_len;
    float* o0 = out;
    float* o1 = out + row_len;
    float* o2 = out + 2 * row_len;
    float* o3 = out + 3 * row_len;
    __m128 s0 = _mm_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    for (int c = -r; c <= r; ++c) {
        const size_t cc = static_cast<size_t>(std::min(std::max(c, 0), last)) * 4;
        s0 = _mm_add_ps(s0, _mm_loadu_ps(i0 + cc));
        s1 = _mm_add_ps(s1, _mm_loadu_ps(i1 + cc));
        s2 = _mm_add_ps(s2, _mm_loadu_ps(i2 + cc));
        s3 = _mm_add_ps(s3, _mm_loadu_ps(i3 + cc));
    }
    const __m128 vinv = _mm_set1_ps(inv);
    auto step = [&](size_t here, size_t add, size_t sub) {
        _mm_storeu_ps(o0 + here, _mm_mul_ps(vinv, s0));
        _mm_storeu_ps(o1 + here, _mm_mul_ps(vinv, s1));
        _mm_storeu_ps(o2 + here, _mm_mul_ps(vinv, s2));
        _mm_storeu_ps(o3 + here, _mm_mul_ps(vinv, s3));
        s0 = _mm_add_ps(s0, _mm_sub_ps(_mm_loadu_ps(i0 + add), _mm_loadu_ps(i0 + sub)));
        s1 = _mm_add_ps(s1, _mm_sub_ps(_mm_loadu_ps(i1 + add), _mm_loadu_ps(i1 + sub)));
        s2 = _mm_add_ps(s2, _mm_sub_ps(_mm_loadu_ps(i2 + add), _mm_loadu_ps(i2 + sub)));
        s3 = _mm_add_ps(s3, _mm_sub_ps(_mm_loadu_ps(i3 + add), _mm_loadu_ps(i3 + sub)));
    };
    // Columns whose both reads lie inside the row need no clamping.
    const int inner_end = last - r - 1;
    int x = 0;
    for (; x <= last && x < r; ++x)
        step(static_cast<size_t>(x) * 4, static_cast<size_t>(std::min(x + r + 1, last)) * 4, 0);
    for (; x <= inner_end; ++x)
        step(static_cast<size_t>(x) * 4, static_cast<size_t>(x + r + 1) * 4, static_cast<size_t>(x - r) * 4);
    for (; x <= last; ++x)
        step(static_cast<size_t>(x) * 4, static_cast<size_t>(std::min(x + r + 1, last)) * 4,
             static_cast<size_t>(std::max(x - r, 0)) * 4);
}

// The one-channel row box for four rows at once, one row per lane, so that four running
// sums advance together instead of one after another. Inside the row, four columns are
// read and written at a time through 4 x 4 transposes.
void box_rows1x4(const float* in, float* out, size_t row_len, int width, int r, float inv)
{
    const int last = width - 1;
    const float* i0 = in;
    const float* i1 = in + row_len;
    const float* i2 = in + 2 * row_len;
    const float* i3 = in + 3 * row_len;
    auto column = [&](int x) { return _mm_set_ps(i3[x], i2[x], i1[x], i0[x]); };
    auto columns = [&](int x, __m128& c0, __m128& c1, __m128& c2, __m128& c3) {
        c0 = _mm_loadu_ps(i0 + x);
        c1 = _mm_loadu_ps(i1 + x);
        c2 = _mm_loadu_ps(i2 + x);
        c3 = _mm_loadu_ps(i3 + x);
        _MM_TRANSPOSE4_PS(c0, c1, c2, c3);  // now column x + j in c_j
    };
    __m128 sum = _mm_setzero_ps();
    for (int c = -r; c <= r; ++c)
        sum = _mm_add_ps(sum, column(std::min(std::max(c, 0), last)));
    const __m128 vinv = _mm_set1_ps(inv);
    alignas(16) float lanes[4];
    auto single = [&](int x) {
        _mm_store_ps(lanes, _mm_mul_ps(vinv, sum));
        out[x] = lanes[0];
        out[row_len + x] = lanes[1];
        out[2 * row_len + x] = lanes[2];
        out[3 * row_len + x] = lanes[3];
        sum = _mm_add_ps(sum, _mm_sub_ps(column(std::min(x + r + 1, last)), column(std::max(x - r, 0))));
    };
    const int inner_end = last - r - 1;
    int x = 0;
    for (; x <= last && x < r; ++x)
        single(x);
    for (; x + 3 <= inner_end; x += 4) {
        __m128 a0, a1, a2, a3, b0, b1, b2, b3;
        columns(x + r + 1, a0, a1, a2, a3);
        columns(x - r, b0, b1, b2, b3);
        __m128 c0 = _mm_mul_ps(vinv, sum);
        sum = _mm_add_ps(sum, _mm_sub_ps(a0, b0));
        __m128 c1 = _mm_mul_ps(vinv, sum);
        sum = _mm_add_ps(sum, _mm_sub_ps(a1, b1));
        __m128 c2 = _mm_mul_ps(vinv, sum);
        sum = _mm_add_ps(sum, _mm_sub_ps(a2, b2));
        __m128 c3 = _mm_mul_ps(vinv, sum);
        sum = _mm_add_ps(sum, _mm_sub_ps(a3, b3));
        _MM_TRANSPOSE4_PS(c0, c1, c2, c3);  // back to one row per vector
        _mm_storeu_ps(out + x, c0);
        _mm_storeu_ps(out + row_len + x, c1);
        _mm_storeu_ps(out + 2 * row_len + x, c2);
        _mm_storeu_ps(out + 3 * row_len + x, c3);
    }
    for (; x <= last; ++x)
        single(x);
}
#endif

// One box pass of radius r, fed rows from the top down. Each incoming row is boxed
// horizontally into a ring that holds just the rows the vertical running sum still needs,
// so the three passes can run one after another on each group of rows while those are in
// cache, with no image-sized buffer between them. The vertical sum finishes rows in groups of
// four, aligned to multiples of four, once all four can be finished: it then runs at most
// 2r + 8 rows behind the newest (rows come four at a time), and the next pass boxes the
// finished rows four at a time as well.
struct BoxStage {
    int r = 1;
    float inv = 1.0f;
    int width = 0;
    int last = 0;
    size_t channels = 1;
    size_t row_len = 0;
    int ring_rows = 0;
    FloatBuffer ring;
    FloatBuffer sums;
    FloatBuffer block;  // up to four finished rows
    int rows_in = 0;
    int rows_out = 0;
    bool started = false;

    BoxStage(int radius, int w, int h, size_t ch)
        : r(radius), inv(1.0f / static_cast<float>(2 * radius + 1)), width(w), last(h - 1), channels(ch),
          row_len(static_cast<size_t>(w) * ch)
    {
        // A multiple of four keeps each group of four rows contiguous in the ring.
        const int wanted = (2 * r + 8 + 3) / 4 * 4;
        ring_rows = wanted < h ? wanted : h;
        ring.resize(static_cast<size_t>(ring_rows) * row_len);
        sums.resize(row_len);
        block.resize(4 * row_len);
    }
    float* slot(int row) { return ring.data() + static_cast<size_t>(row % ring_rows) * row_len; }
};

// Boxes `count` (1 to 4) rows, `row_len` apart, into the ring.
void box_into_ring(BoxStage& s, const float* rows, int count)
{
#if VANTORELLE_VEIL_SSE2
    if (count == 4 && (s.channels == 4 || s.channels == 1) && s.rows_in % s.ring_rows + 3 < s.ring_rows) {
        float* out = s.slot(s.rows_in);
        if (s.channels == 4)
            box_rows4x4(rows, out, s.row_len, s.width, s.r, s.inv);
        else
            box_rows1x4(rows, out, s.row_len, s.width, s.r, s.inv);
        s.rows_in += 4;
        return;
    }
#endif
    for (int k = 0; k < count; ++k, ++s.rows_in) {
        const float* in = rows + static_cast<size_t>(k) * s.row_len;
        float* out = s.slot(s.rows_in);
#if VANTORELLE_VEIL_SSE2
        if (s.channels == 4) {
            box_row4(in, out, s.width, s.r, s.inv);
            continue;
        }
#endif
        box_row(in, out, s.width, s.channels, s.r, s.inv);
    }
}

// Takes the next `count` rows and passes on, through `emit(rows, first_row, count)`, every
// row whose vertical sum is now complete.
template <class Emit>
void stage_take(BoxStage& s, const float* rows, int count, Emit&& emit)
{
    box_into_ring(s, rows, count);
    const size_t row_len = s.row_len;
    if (!s.started) {
        if (s.rows_in <= std::min(s.r, s.last))
            return;
        s.started = true;
        float* sums = s.sums.data();
        std::fill(sums, sums + row_len, 0.0f);
        for (int rr = -s.r; rr <= s.r; ++rr) {
            const float* in = s.slot(std::min(std::max(rr, 0), s.last));
            for (size_t e = 0; e < row_len; ++e)
                sums[e] += in[e];
        }
    }
    float* sums = s.sums.data();
    const float inv = s.inv;
    const bool wide = use_wide();
    while (s.rows_out <= s.last) {
        const int y = s.rows_out;
        // Four rows in one sweep; only the image's last rows may go one by one.
        const bool four = y + 3 <= s.last;
        if (s.rows_in <= std::min((four ? y + 3 : y) + s.r + 1, s.last))
            break;
        const int count = four ? 4 : 1;
        ColumnSteps steps;
        for (int j = 0; j < count; ++j) {
            steps.out[j] = s.block.data() + static_cast<size_t>((y + j) % 4) * row_len;
            steps.add[j] = s.slot(std::min(y + j + s.r + 1, s.last));
            steps.sub[j] = s.slot(std::max(y + j - s.r, 0));
        }
        if (four)
            run_column_steps<4>(steps, sums, row_len, inv, wide);
        else
            run_column_steps<1>(steps, sums, row_len, inv, wide);
        s.rows_out += count;
        const int done = s.rows_out - 1;
        if (done % 4 == 3 || done == s.last)
            emit(static_cast<const float*>(s.block.data()), done - done % 4, done % 4 + 1);
    }
}

}  // namespace

void allow_wide_blur(bool allowed) { wide_allowed = allowed; }

bool wide_blur_available() { return wide_available; }

bool wide_blur_in_use() { return use_wide(); }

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

namespace {

// One blur of a stream of rows: its three box stages, or none where sigma is too small to blur
// (each row then goes to the sink as it came).
class BlurChain {
public:
    BlurChain(int width, int height, size_t channels, float sigma, const BlurRowSink& sink) : sink_(sink)
    {
        BoxBlurPlan plan;
        if (plan_box_blur(sigma, plan))
            stages_.emplace(plan, width, height, channels);
    }
    void take(const float* rows, int first, int count)
    {
        if (!stages_) {
            sink_(rows, first, count);
            return;
        }
        Stages& s = *stages_;
        auto to_s3 = [&](const float* in, int, int n) { stage_take(s.s3, in, n, sink_); };
        auto to_s2 = [&](const float* in, int, int n) { stage_take(s.s2, in, n, to_s3); };
        stage_take(s.s1, rows, count, to_s2);
    }

private:
    struct Stages {
        BoxStage s1, s2, s3;
        Stages(const BoxBlurPlan& plan, int width, int height, size_t channels)
            : s1(plan.radius[0], width, height, channels), s2(plan.radius[1], width, height, channels),
              s3(plan.radius[2], width, height, channels)
        {
        }
    };
    const BlurRowSink& sink_;
    std::optional<Stages> stages_;
};

bool blurrable(uint32_t width, uint32_t height, uint32_t channels)
{
    return width != 0 && height != 0 && channels != 0 && channels <= 4;
}

}  // namespace

void box_blur_rows(uint32_t width, uint32_t height, uint32_t channels, float sigma, const BlurRowSource& source,
                   const BlurRowSink& sink)
{
    if (!blurrable(width, height, channels))
        return;
    const int h = static_cast<int>(height);
    BlurChain chain(static_cast<int>(width), h, channels, sigma, sink);
    for (int y = 0; y < h; y += 4) {
        const int count = std::min(4, h - y);
        chain.take(source(y, count), y, count);
    }
}

void box_blur_rows_twice(uint32_t width, uint32_t height, uint32_t channels, const BlurRowSource& source,
                         float sigma_a, const BlurRowSink& sink_a, float sigma_b, const BlurRowSink& sink_b)
{
    if (!blurrable(width, height, channels))
        return;
    const int h = static_cast<int>(height);
    BlurChain a(static_cast<int>(width), h, channels, sigma_a, sink_a);
    BlurChain b(static_cast<int>(width), h, channels, sigma_b, sink_b);
    for (int y = 0; y < h; y += 4) {
        const int count = std::min(4, h - y);
        const float* rows = source(y, count);
        a.take(rows, y, count);
        b.take(rows, y, count);
    }
}

#if VANTORELLE_VEIL_AVX2
namespace {

// premultiply for the pixels from i in groups of eight; returns where the groups end.
VANTORELLE_AVX2_TARGET size_t premultiply8(const float* rgb, const float* weights, float* pm, size_t i, size_t count)
{
    for (; i + 8 <= count; i += 8) {
        __m256 r, g, b;
        load_rgb8(rgb + i * 3, r, g, b);
        const __m256 w = _mm256_loadu_ps(weights + i);
        __m256 p0 = _mm256_mul_ps(r, w), p1 = _mm256_mul_ps(g, w), p2 = _mm256_mul_ps(b, w), p3 = w;
        // One pixel per half of each vector: (R x w, G x w, B x w, w) of pixels l and l + 4.
        transpose_halves8(p0, p1, p2, p3);
        float* out = pm + i * 4;
        _mm256_storeu_ps(out, _mm256_permute2f128_ps(p0, p1, 0x20));
        _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(p2, p3, 0x20));
        _mm256_storeu_ps(out + 16, _mm256_permute2f128_ps(p0, p1, 0x31));
        _mm256_storeu_ps(out + 24, _mm256_permute2f128_ps(p2, p3, 0x31));
    }
    return i;
}

// normalise for the pixels from i in groups of eight; returns where the groups end.
VANTORELLE_AVX2_TARGET size_t normalise8(const float* pm, const float* rgb, float* o, size_t i, size_t end)
{
    const __m256 threshold = _mm256_set1_ps(0.0001f), one = _mm256_set1_ps(1.0f);
    for (; i + 8 <= end; i += 8) {
        const float* p = pm + i * 4;
        const __m256 a = _mm256_loadu_ps(p), b = _mm256_loadu_ps(p + 8);       // pixels 0 1, 2 3
        const __m256 c = _mm256_loadu_ps(p + 16), d = _mm256_loadu_ps(p + 24);  // pixels 4 5, 6 7
        __m256 r = _mm256_permute2f128_ps(a, c, 0x20), g = _mm256_permute2f128_ps(a, c, 0x31);   // pixels 0 4, 1 5
        __m256 bl = _mm256_permute2f128_ps(b, d, 0x20), w = _mm256_permute2f128_ps(b, d, 0x31);  // pixels 2 6, 3 7
        // Now one channel per vector, pixels in order.
        transpose_halves8(r, g, bl, w);
        const __m256 q = _mm256_div_ps(one, w);
        const __m256 enough = _mm256_cmp_ps(w, threshold, _CMP_GT_OQ);
        __m256 in_r, in_g, in_b;
        load_rgb8(rgb + i * 3, in_r, in_g, in_b);
        const __m256 out_r = _mm256_blendv_ps(in_r, _mm256_mul_ps(r, q), enough);
        const __m256 out_g = _mm256_blendv_ps(in_g, _mm256_mul_ps(g, q), enough);
        const __m256 out_b = _mm256_blendv_ps(in_b, _mm256_mul_ps(bl, q), enough);
        store_rgb8(o + i * 3, out_r, out_g, out_b);
    }
    return i;
}

}  // namespace
#endif

void premultiply(const float* rgb, const float* weights, float* pm, size_t count)
{
    size_t i = 0;
#if VANTORELLE_VEIL_AVX2
    if (use_wide())
        i = premultiply8(rgb, weights, pm, i, count);
#endif
#if VANTORELLE_VEIL_SSE2
    for (; i + 4 <= count; i += 4) {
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
    for (; i < count; ++i) {
        const float w = weights[i];
        pm[i * 4 + 0] = rgb[i * 3 + 0] * w;
        pm[i * 4 + 1] = rgb[i * 3 + 1] * w;
        pm[i * 4 + 2] = rgb[i * 3 + 2] * w;
        pm[i * 4 + 3] = w;
    }
}

void normalise(const float* pm, const float* rgb, float* o, size_t begin, size_t end)
{
    size_t i = begin;
#if VANTORELLE_VEIL_AVX2
    if (use_wide())
        i = normalise8(pm, rgb, o, i, end);
#endif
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

void box_gaussian_blur(float* image, uint32_t width, uint32_t height, uint32_t channels, float sigma)
{
    const size_t row_len = static_cast<size_t>(width) * channels;
    BoxBlurPlan plan;
    if (!plan_box_blur(sigma, plan))
        return;
    // In place: a row is written only after the first pass has boxed every row up to it.
    box_blur_rows(
        width, height, channels, sigma,
        [&](int y, int) { return static_cast<const float*>(image + static_cast<size_t>(y) * row_len); },
        [&](const float* rows, int y, int count) {
            std::copy(rows, rows + static_cast<size_t>(count) * row_len, image + static_cast<size_t>(y) * row_len);
        });
}

void weighted_gaussian_blur(const float* rgb, const float* weights, uint32_t width, uint32_t height,
                            float sigma, FloatBuffer& out)
{
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    out.resize(n * 3);
    FloatBuffer rows(static_cast<size_t>(width) * 4 * 4);
    float* o = out.data();
    // Rows are premultiplied four at a time just before the first pass reads them and
    // divided as soon as the last pass gives them back.
    box_blur_rows(
        width, height, 4, sigma,
        [&](int y, int count) {
            const size_t first = static_cast<size_t>(y) * width;
            premultiply(rgb + first * 3, weights + first, rows.data(), static_cast<size_t>(count) * width);
            return static_cast<const float*>(rows.data());
        },
        [&](const float* pm, int y, int count) {
            const size_t first = static_cast<size_t>(y) * width;
            normalise(pm, rgb + first * 3, o + first * 3, 0, static_cast<size_t>(count) * width);
        });
}

}  // namespace vantorelle::sidecar
