// AVX2/FMA forms of the kernels. This file alone is compiled for AVX2; it calls nothing inline
// from the standard library, so no AVX2 copy of a shared function can reach the portable code.
#include <immintrin.h>

#include "kernels.h"

namespace ncnn {
namespace kernel {

namespace {

// Eight entries read from index 8 - n begin with n set lanes: n = 3 reads entries 5 to 12, three
// of -1 and then five of 0. Masked loads and stores look only at the top bit of each lane.
const int kMaskTable[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};

// Lanes 0..n-1 set, for n from 0 to 8.
inline __m256i tail_mask(int n) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kMaskTable + 8 - n)); }

// MB rows of the result over 16 columns: 2 x MB accumulators stay in registers over all of K.
template <int MB>
inline void gemm_block16(const GemmArgs& g, int m0, int n)
{
    // With MB = 6, the twelve accumulators, b0, b1 and the weight w need 15 of the 16 YMM
    // registers. A larger block would spill to memory inside the k loop.
    __m256 acc0[MB];
    __m256 acc1[MB];
    for (int i = 0; i < MB; i++) {
        acc0[i] = g.bias ? _mm256_set1_ps(g.bias[m0 + i]) : _mm256_setzero_ps();
        acc1[i] = acc0[i];
    }
    const float* a = g.a + static_cast<size_t>(m0) * g.K;
    for (int k = 0; k < g.K; k++) {
        const float* b = g.b_rows[k] + n;
        // Both loads read all their lanes, so the caller must ensure n + 16 <= n1.
        const __m256 b0 = _mm256_loadu_ps(b);
        const __m256 b1 = _mm256_loadu_ps(b + 8);
        for (int i = 0; i < MB; i++) {
            // One weight of row m0 + i is spread over all lanes and multiplies 16 columns of
            // right-hand row k, so b is read along its rows and needs no packing or transposing.
            const __m256 w = _mm256_broadcast_ss(a + static_cast<size_t>(i) * g.K + k);
            acc0[i] = _mm256_fmadd_ps(w, b0, acc0[i]);
            acc1[i] = _mm256_fmadd_ps(w, b1, acc1[i]);
        }
    }
    const __m256 zero = _mm256_setzero_ps();
    for (int i = 0; i < MB; i++) {
        float* c = g.c + static_cast<size_t>(m0 + i) * g.ldc + n;
        if (g.relu) {
            acc0[i] = _mm256_max_ps(acc0[i], zero);
            acc1[i] = _mm256_max_ps(acc1[i], zero);
        }
        _mm256_storeu_ps(c, acc0[i]);
        _mm256_storeu_ps(c + 8, acc1[i]);
    }
}

// The same over the last 1 to 8 columns, with masked loads and stores.
template <int MB>
inline void gemm_block_tail(const GemmArgs& g, int m0, int n, int nb)
{
    // Lanes outside the mask are neither read nor written, so the right-hand rows may end at n1
    // and the columns of c beyond it keep their values.
    const __m256i mask = tail_mask(nb);
    __m256 acc[MB];
    for (int i = 0; i < MB; i++)
        acc[i] = g.bias ? _mm256_set1_ps(g.bias[m0 + i]) : _mm256_setzero_ps();
    const float* a = g.a + static_cast<size_t>(m0) * g.K;
    for (int k = 0; k < g.K; k++) {
        const __m256 b0 = _mm256_maskload_ps(g.b_rows[k] + n, mask);
        for (int i = 0; i < MB; i++)
            acc[i] = _mm256_fmadd_ps(_mm256_broadcast_ss(a + static_cast<size_t>(i) * g.K + k), b0, acc[i]);
    }
    const __m256 zero = _mm256_setzero_ps();
    for (int i = 0; i < MB; i++) {
        if (g.relu)
            acc[i] = _mm256_max_ps(acc[i], zero);
        _mm256_maskstore_ps(g.c + static_cast<size_t>(m0 + i) * g.ldc + n, mask, acc[i]);
    }
}

// Covers columns n0 to n1 - 1 for MB rows. A range of 45 columns from 0 takes 16-wide blocks at 0
// and 16, then tails at 32 (8 columns) and 40 (5 columns).
template <int MB>
inline void gemm_rows(const GemmArgs& g, int m0)
{
    int n = g.n0;
    for (; n + 16 <= g.n1; n += 16)
        gemm_block16<MB>(g, m0, n);
    for (; n < g.n1; n += 8) {
        const int nb = g.n1 - n < 8 ? g.n1 - n : 8;
        gemm_block_tail<MB>(g, m0, n, nb);
    }
}

}  // namespace

void gemm_avx2(const GemmArgs& g)
{
    // Column strips small enough that the strip of b stays in cache across all row blocks.
    const int kStrip = 128;
    // The strip width is a multiple of 16, so only the last strip can reach the tail code. Columns
    // 0 to 299 split into 0-127, 128-255 and 256-299.
    for (int s = g.n0; s < g.n1; s += kStrip) {
        // Only the column range changes in the copy. The blocks index b_rows and c by absolute
        // column, so no pointer has to move with the strip.
        GemmArgs sg = g;
        sg.n0 = s;
        sg.n1 = g.n1 - s < kStrip ? g.n1 : s + kStrip;
        int m0 = 0;
        for (; m0 + 6 <= g.M; m0 += 6)
            gemm_rows<6>(sg, m0);
        // The block height is a template argument, so each possible remainder needs its own
        // instance. M = 16 runs two blocks of six rows and then gemm_rows<4>.
        switch (g.M - m0) {
        case 5: gemm_rows<5>(sg, m0); break;
        case 4: gemm_rows<4>(sg, m0); break;
        case 3: gemm_rows<3>(sg, m0); break;
        case 2: gemm_rows<2>(sg, m0); break;
        case 1: gemm_rows<1>(sg, m0); break;
        default: break;
        }
    }
}

// One output pixel at the left or right edge, where a neighbour lies outside the plane.
inline float depthwise_edge_pixel(const Depthwise3x3Args& d, const float* const r[3], int x)
{
    float s = d.bias;
    for (int i = 0; i < 3; i++) {
        const float left = x > 0 ? r[i][x - 1] : 0.f;
        const float right = x + 1 < d.w ? r[i][x + 1] : 0.f;
        s += d.k[3 * i] * left + d.k[3 * i + 1] * r[i][x] + d.k[3 * i + 2] * right;
    }
    return d.relu && s < 0.f ? 0.f : s;
}

// Each output row depends only on the input, so separate row ranges can be computed independently
// as long as out does not overlap in. Both y and the row pointers count from the top of the whole
// plane, not from y0.
void depthwise3x3_avx2(const Depthwise3x3Args& d)
{
    const size_t w = static_cast<size_t>(d.w);
    const __m256 k0 = _mm256_set1_ps(d.k[0]), k1 = _mm256_set1_ps(d.k[1]), k2 = _mm256_set1_ps(d.k[2]);
    const __m256 k3 = _mm256_set1_ps(d.k[3]), k4 = _mm256_set1_ps(d.k[4]), k5 = _mm256_set1_ps(d.k[5]);
    const __m256 k6 = _mm256_set1_ps(d.k[6]), k7 = _mm256_set1_ps(d.k[7]), k8 = _mm256_set1_ps(d.k[8]);
    const __m256 bias = _mm256_set1_ps(d.bias);
    const __m256 zero = _mm256_setzero_ps();
    for (int y = d.y0; y < d.y1; y++) {
        const float* const r[3] = {y > 0 ? d.in + w * (y - 1) : d.zeros, d.in + w * y,
                                   y + 1 < d.h ? d.in + w * (y + 1) : d.zeros};
        // Moving the pointers back by one makes offsets x, x + 1 and x + 2 the left, centre and
        // right taps of pixel x. The loops start at x = 1, so nothing before the row is read.
        const float* r0 = r[0] - 1;
        const float* r1 = r[1] - 1;
        const float* r2 = r[2] - 1;
        float* o = d.out + w * y;
        o[0] = depthwise_edge_pixel(d, r, 0);
        // Interior pixels 1 .. w - 2 have all nine taps inside the plane.
        int x = 1;
        // The furthest tap reads element x + 8 of a row, which this bound keeps at w - 1 or less.
        // For w = 20, vectors start at 1 and 9, the masked step does pixels 17 and 18, and pixel
        // 19 is left to the edge function.
        for (; x + 8 <= d.w - 1; x += 8) {
            __m256 s = _mm256_fmadd_ps(k0, _mm256_loadu_ps(r0 + x), bias);
            s = _mm256_fmadd_ps(k1, _mm256_loadu_ps(r0 + x + 1), s);
            s = _mm256_fmadd_ps(k2, _mm256_loadu_ps(r0 + x + 2), s);
            s = _mm256_fmadd_ps(k3, _mm256_loadu_ps(r1 + x), s);
            s = _mm256_fmadd_ps(k4, _mm256_loadu_ps(r1 + x + 1), s);
            s = _mm256_fmadd_ps(k5, _mm256_loadu_ps(r1 + x + 2), s);
            s = _mm256_fmadd_ps(k6, _mm256_loadu_ps(r2 + x), s);
            s = _mm256_fmadd_ps(k7, _mm256_loadu_ps(r2 + x + 1), s);
            s = _mm256_fmadd_ps(k8, _mm256_loadu_ps(r2 + x + 2), s);
            if (d.relu)
                s = _mm256_max_ps(s, zero);
            _mm256_storeu_ps(o + x, s);
        }
        if (x < d.w - 1) {
            // Between 1 and 7 interior pixels remain here, and the mask keeps the right-hand taps
            // from reading past the end of the row.
            const __m256i mask = tail_mask(d.w - 1 - x);
            __m256 s = _mm256_fmadd_ps(k0, _mm256_maskload_ps(r0 + x, mask), bias);
            s = _mm256_fmadd_ps(k1, _mm256_maskload_ps(r0 + x + 1, mask), s);
            s = _mm256_fmadd_ps(k2, _mm256_maskload_ps(r0 + x + 2, mask), s);
            s = _mm256_fmadd_ps(k3, _mm256_maskload_ps(r1 + x, mask), s);
            s = _mm256_fmadd_ps(k4, _mm256_maskload_ps(r1 + x + 1, mask), s);
            s = _mm256_fmadd_ps(k5, _mm256_maskload_ps(r1 + x + 2, mask), s);
            s = _mm256_fmadd_ps(k6, _mm256_maskload_ps(r2 + x, mask), s);
            s = _mm256_fmadd_ps(k7, _mm256_maskload_ps(r2 + x + 1, mask), s);
            s = _mm256_fmadd_ps(k8, _mm256_maskload_ps(r2 + x + 2, mask), s);
            if (d.relu)
                s = _mm256_max_ps(s, zero);
            // A full store could run over into the next output row or past the end of the plane.
            _mm256_maskstore_ps(o + x, mask, s);
        }
        // In a plane one pixel wide, pixel 0 is also the right edge and is already written.
        if (d.w > 1)
            o[d.w - 1] = depthwise_edge_pixel(d, r, d.w - 1);
    }
}

}  // namespace kernel
}  // namespace ncnn
