/*
 * Holds the portable kernels and picks between them and the AVX2 forms on each call. The AVX2 path
 * needs both the process-wide switch and processor support; builds without those forms go straight
 * to the portable code. The matrix product works in blocks of up to four rows, using SSE2 for
 * groups of eight columns where available and plain loops for the rest.
 */
#include "kernels.h"

#include <atomic>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "cpu.h"

namespace ncnn {
namespace kernel {

namespace {
// Atomic because kernels may read it on one thread while another sets it. A relaxed read is
// enough, since no other data is published through the flag.
std::atomic<bool> vector_kernels_enabled{true};

#if defined(NCNN_KERNEL_AVX2)
bool use_avx2() { return vector_kernels_enabled.load(std::memory_order_relaxed) && cpu_support_x86_avx2_fma(); }
#endif
}  // namespace

// Takes effect from the next kernel call; one already running keeps the form it chose.
void set_vector_kernels_enabled(bool enabled) { vector_kernels_enabled.store(enabled); }

namespace {

// Plain form of one block of rows and columns: the reference the vector forms must match.
void gemm_block_plain(const GemmArgs& g, int m0, int mb, int n, int nb)
{
    for (int i = 0; i < mb; i++) {
        float* crow = g.c + static_cast<size_t>(m0 + i) * g.ldc;
        const float* arow = g.a + static_cast<size_t>(m0 + i) * g.K;
        const float b0 = g.bias ? g.bias[m0 + i] : 0.f;
        for (int j = n; j < n + nb; j++) {
            float s = b0;
            for (int k = 0; k < g.K; k++)
                s += arow[k] * g.b_rows[k][j];
            crow[j] = g.relu && s < 0.f ? 0.f : s;
        }
    }
}

#if defined(__SSE2__) || defined(_M_X64)
// Four rows by eight columns in SSE2 registers, which every x86-64 processor has.
void gemm_block_sse2(const GemmArgs& g, int m0, int mb, int n)
{
    // Sized for four rows; with a smaller mb the remaining entries are neither set nor read.
    __m128 acc[4][2];
    for (int i = 0; i < mb; i++) {
        acc[i][0] = _mm_set1_ps(g.bias ? g.bias[m0 + i] : 0.f);
        acc[i][1] = acc[i][0];
    }
    const float* a = g.a + static_cast<size_t>(m0) * g.K;
    for (int k = 0; k < g.K; k++) {
        const float* b = g.b_rows[k] + n;
        const __m128 b0 = _mm_loadu_ps(b);
        const __m128 b1 = _mm_loadu_ps(b + 4);
        for (int i = 0; i < mb; i++) {
            const __m128 w = _mm_set1_ps(a[static_cast<size_t>(i) * g.K + k]);
            // Multiply and add round separately here, while the AVX2 form fuses them with one
            // rounding, so the two can differ in the last bits.
            acc[i][0] = _mm_add_ps(acc[i][0], _mm_mul_ps(w, b0));
            acc[i][1] = _mm_add_ps(acc[i][1], _mm_mul_ps(w, b1));
        }
    }
    const __m128 zero = _mm_setzero_ps();
    for (int i = 0; i < mb; i++) {
        float* c = g.c + static_cast<size_t>(m0 + i) * g.ldc + n;
        if (g.relu) {
            acc[i][0] = _mm_max_ps(acc[i][0], zero);
            acc[i][1] = _mm_max_ps(acc[i][1], zero);
        }
        _mm_storeu_ps(c, acc[i][0]);
        _mm_storeu_ps(c + 4, acc[i][1]);
    }
}
#endif

}  // namespace

void gemm_generic(const GemmArgs& g)
{
    for (int m0 = 0; m0 < g.M; m0 += 4) {
        // M = 10 gives blocks of 4, 4 and 2 rows.
        const int mb = g.M - m0 < 4 ? g.M - m0 : 4;
        int n = g.n0;
#if defined(__SSE2__) || defined(_M_X64)
        for (; n + 8 <= g.n1; n += 8)
            gemm_block_sse2(g, m0, mb, n);
#endif
        // With SSE2, 21 columns leave 5 for this call; without it, n is still n0 and the plain
        // form does them all.
        if (n < g.n1)
            gemm_block_plain(g, m0, mb, n, g.n1 - n);
    }
}

void depthwise3x3_generic(const Depthwise3x3Args& d)
{
    const size_t w = static_cast<size_t>(d.w);
    for (int y = d.y0; y < d.y1; y++) {
        // Rows above and below the plane come from the zeros buffer, so only the left and right
        // neighbours need a test per pixel.
        const float* r[3] = {y > 0 ? d.in + w * (y - 1) : d.zeros, d.in + w * y,
                             y + 1 < d.h ? d.in + w * (y + 1) : d.zeros};
        float* o = d.out + w * y;
        for (int x = 0; x < d.w; x++) {
            float s = d.bias;
            for (int i = 0; i < 3; i++) {
                const float left = x > 0 ? r[i][x - 1] : 0.f;
                const float right = x + 1 < d.w ? r[i][x + 1] : 0.f;
                s += d.k[3 * i] * left + d.k[3 * i + 1] * r[i][x] + d.k[3 * i + 2] * right;
            }
            o[x] = d.relu && s < 0.f ? 0.f : s;
        }
    }
}

void gemm(const GemmArgs& g)
{
#if defined(NCNN_KERNEL_AVX2)
    if (use_avx2()) {
        gemm_avx2(g);
        return;
    }
#endif
    gemm_generic(g);
}

void depthwise3x3(const Depthwise3x3Args& d)
{
#if defined(NCNN_KERNEL_AVX2)
    if (use_avx2()) {
        depthwise3x3_avx2(d);
        return;
    }
#endif
    depthwise3x3_generic(d);
}

}  // namespace kernel
}  // namespace ncnn
