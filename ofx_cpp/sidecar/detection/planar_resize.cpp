#include "planar_resize.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#include <emmintrin.h>
#define VANTORELLE_PLANAR_SSE2 1
#else
#define VANTORELLE_PLANAR_SSE2 0
#endif

namespace vantorelle::sidecar {

namespace {

const int kCoefScale = 1 << 11;

short saturate_short(float x)
{
    int v = static_cast<int>(x + (x >= 0.f ? 0.5f : -0.5f));
    if (v < SHRT_MIN) v = SHRT_MIN;
    if (v > SHRT_MAX) v = SHRT_MAX;
    return static_cast<short>(v);
}

// The taps below repeat those of the ncnn subset's resize on purpose: the sidecar may also be
// linked with an installed ncnn, whose internals it cannot reach, and must give its bytes either
// way.
//
// The resize's taps of one axis: the two source positions and 11-bit weights of each target
// position, the sample at the target pixel's centre, the edge pixel taken whole beyond the outer
// source centres, and a one-pixel source used for both taps.
struct AxisTaps {
    std::vector<int> first;
    std::vector<int> second;
    std::vector<int> w0;
    std::vector<int> w1;
};

AxisTaps make_taps(int src, int dst)
{
    AxisTaps t;
    t.first.resize(dst);
    t.second.resize(dst);
    t.w0.resize(dst);
    t.w1.resize(dst);
    const double scale = static_cast<double>(src) / dst;
    for (int i = 0; i < dst; i++) {
        float f = static_cast<float>((i + 0.5) * scale - 0.5);
        int s = static_cast<int>(std::floor(f));
        f -= static_cast<float>(s);
        if (s < 0) {
            s = 0;
            f = 0.f;
        }
        if (s >= src - 1) {
            s = src - 2;
            f = 1.f;
        }
        t.first[i] = s < 0 ? 0 : s;
        t.second[i] = s < 0 ? 0 : s + 1;
        t.w0[i] = saturate_short((1.f - f) * kCoefScale);
        t.w1[i] = saturate_short(f * kCoefScale);
    }
    return t;
}

// The horizontal taps as the row loop reads them: byte offsets of the two source pixels, and
// the two weights as one pair of 16-bit values (w0 low, w1 high). The first `wide` targets
// read no source pixel past the row's last but one, so four bytes may be loaded at each tap.
struct RowTaps {
    std::vector<int> offset0;
    std::vector<int> offset1;
    std::vector<int> w0;
    std::vector<int> w1;
    std::vector<int> pair;
    int wide = 0;
};

RowTaps make_row_taps(int srcw, int w)
{
    const AxisTaps t = make_taps(srcw, w);
    RowTaps r;
    r.offset0.resize(w);
    r.offset1.resize(w);
    r.pair.resize(w);
    for (int dx = 0; dx < w; dx++) {
        r.offset0[dx] = 3 * t.first[dx];
        r.offset1[dx] = 3 * t.second[dx];
        r.pair[dx] = t.w0[dx] | (t.w1[dx] << 16);
        if (t.second[dx] < srcw - 1) r.wide = dx + 1;
    }
    r.w0 = t.w0;
    r.w1 = t.w1;
    return r;
}

#if VANTORELLE_PLANAR_SSE2
int load_word(const unsigned char* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<int>(v);
}
#endif

// One source row through the horizontal taps, kept as 16-bit values (>> 4), one plane per
// channel so that the vertical pass and the float planes read and write runs of one channel.
void horizontal(const unsigned char* s, const RowTaps& xt, int w, short* out)
{
    short* out0 = out;
    short* out1 = out + w;
    short* out2 = out + 2 * w;
    int dx = 0;
#if VANTORELLE_PLANAR_SSE2
    // Four targets at a time: each tap's pixel as one word (B G R and a byte not used), one
    // channel's two bytes paired in each 32-bit lane, and madd sums p0 * w0 + p1 * w1 exactly;
    // the sums, at most 255 * 2049 >> 4, pack to 16 bits unchanged.
    const __m128i low_byte = _mm_set1_epi32(0xFF);
    const __m128i third_byte = _mm_set1_epi32(0xFF0000);
    for (; dx + 4 <= xt.wide; dx += 4) {
        const int* o0 = xt.offset0.data() + dx;
        const int* o1 = xt.offset1.data() + dx;
        const __m128i g0 = _mm_setr_epi32(load_word(s + o0[0]), load_word(s + o0[1]), load_word(s + o0[2]),
                                          load_word(s + o0[3]));
        const __m128i g1 = _mm_setr_epi32(load_word(s + o1[0]), load_word(s + o1[1]), load_word(s + o1[2]),
                                          load_word(s + o1[3]));
        const __m128i weights = _mm_loadu_si128(reinterpret_cast<const __m128i*>(xt.pair.data() + dx));
        short* const outs[3] = {out0, out1, out2};
        for (int k = 0; k < 3; k++) {
            const __m128i c0 = _mm_and_si128(_mm_srli_epi32(g0, 8 * k), low_byte);
            const __m128i c1 = _mm_and_si128(k < 2 ? _mm_slli_epi32(g1, 16 - 8 * k) : g1, third_byte);
            const __m128i sum = _mm_srai_epi32(_mm_madd_epi16(_mm_or_si128(c0, c1), weights), 4);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(outs[k] + dx), _mm_packs_epi32(sum, sum));
        }
    }
#endif
    for (; dx < w; dx++) {
        const unsigned char* p0 = s + xt.offset0[dx];
        const unsigned char* p1 = s + xt.offset1[dx];
        const int a0 = xt.w0[dx];
        const int a1 = xt.w1[dx];
        out0[dx] = static_cast<short>((p0[0] * a0 + p1[0] * a1) >> 4);
        out1[dx] = static_cast<short>((p0[1] * a0 + p1[1] * a1) >> 4);
        out2[dx] = static_cast<short>((p0[2] * a0 + p1[2] * a1) >> 4);
    }
}

// The vertical pass on n values of one channel, as floats. Eight at a time, mulhi gives the
// high half of each 32-bit product, which is the plain form's (b * r) >> 16; the weights are at
// most 2048 and the row values at most 255 * 2049 >> 4, so the sum of the two halves and 2
// stays far inside 16 bits.
void vertical(const short* r0, const short* r1, int b0, int b1, int n, float* dst)
{
    int i = 0;
#if VANTORELLE_PLANAR_SSE2
    const __m128i vb0 = _mm_set1_epi16(static_cast<short>(b0));
    const __m128i vb1 = _mm_set1_epi16(static_cast<short>(b1));
    const __m128i two = _mm_set1_epi16(2);
    const __m128i low_byte = _mm_set1_epi16(0xFF);
    const __m128i zero = _mm_setzero_si128();
    for (; i + 8 <= n; i += 8) {
        const __m128i v0 = _mm_mulhi_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + i)), vb0);
        const __m128i v1 = _mm_mulhi_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + i)), vb1);
        const __m128i byte =
            _mm_and_si128(_mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(v0, v1), two), 2), low_byte);
        _mm_storeu_ps(dst + i, _mm_cvtepi32_ps(_mm_unpacklo_epi16(byte, zero)));
        _mm_storeu_ps(dst + i + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(byte, zero)));
    }
#endif
    for (; i < n; i++) {
        const int v0 = static_cast<short>((b0 * r0[i]) >> 16);
        const int v1 = static_cast<short>((b1 * r1[i]) >> 16);
        dst[i] = static_cast<float>(static_cast<unsigned char>((v0 + v1 + 2) >> 2));
    }
}

}  // namespace

void resize_bilinear_c3_to_planes(const unsigned char* src, int srcw, int srch, int w, int h,
                                  float* const planes[3], std::size_t pitch)
{
    if (!src || srcw <= 0 || srch <= 0 || w <= 0 || h <= 0) return;
    const RowTaps xt = make_row_taps(srcw, w);
    const AxisTaps yt = make_taps(srch, h);
    const std::size_t row_len = static_cast<std::size_t>(w) * 3;
    std::vector<short> rows0(row_len);
    std::vector<short> rows1(row_len);
    const std::size_t src_row = static_cast<std::size_t>(srcw) * 3;
    // Consecutive target rows often share a source row: each is resized once.
    int have0 = -1;
    int have1 = -1;
    for (int dy = 0; dy < h; dy++) {
        const int sy0 = yt.first[dy];
        const int sy1 = yt.second[dy];
        if (have0 != sy0) {
            if (have1 == sy0) {
                rows0.swap(rows1);
                have1 = -1;
            } else {
                horizontal(src + src_row * sy0, xt, w, rows0.data());
            }
            have0 = sy0;
        }
        if (have1 != sy1) {
            horizontal(src + src_row * sy1, xt, w, rows1.data());
            have1 = sy1;
        }
        for (int q = 0; q < 3; q++)
            vertical(rows0.data() + static_cast<std::size_t>(q) * w, rows1.data() + static_cast<std::size_t>(q) * w,
                     yt.w0[dy], yt.w1[dy], w, planes[q] + static_cast<std::size_t>(dy) * pitch);
    }
}

}  // namespace vantorelle::sidecar
