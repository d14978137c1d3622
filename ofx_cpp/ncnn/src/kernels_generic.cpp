#include "kernels.h"

#include <atomic>

#include "cpu.h"

namespace ncnn {
namespace kernel {

namespace {
std::atomic<bool> vector_kernels_enabled{true};

#if defined(NCNN_KERNEL_AVX2)
bool use_avx2() { return vector_kernels_enabled.load(std::memory_order_relaxed) && cpu_support_x86_avx2_fma(); }
#endif
}  // namespace

void set_vector_kernels_enabled(bool enabled) { vector_kernels_enabled.store(enabled); }

void gemm_generic(const GemmArgs& g)
{
    const int kTileN = 16;
    for (int n = g.n0; n < g.n1; n += kTileN) {
        const int nb = g.n1 - n < kTileN ? g.n1 - n : kTileN;
        for (int m0 = 0; m0 < g.M; m0 += 4) {
            const int mb = g.M - m0 < 4 ? g.M - m0 : 4;
            float acc[4][kTileN];
            for (int i = 0; i < mb; i++) {
                const float b0 = g.bias ? g.bias[m0 + i] : 0.f;
                for (int j = 0; j < kTileN; j++)
                    acc[i][j] = b0;
            }
            for (int k = 0; k < g.K; k++) {
                const float* brow = g.b_rows[k] + n;
                for (int i = 0; i < mb; i++) {
                    const float a = g.a[static_cast<size_t>(m0 + i) * g.K + k];
                    for (int j = 0; j < nb; j++)
                        acc[i][j] += a * brow[j];
                }
            }
            for (int i = 0; i < mb; i++) {
                float* crow = g.c + static_cast<size_t>(m0 + i) * g.ldc + n;
                for (int j = 0; j < nb; j++) {
                    const float v = acc[i][j];
                    crow[j] = g.relu && v < 0.f ? 0.f : v;
                }
            }
        }
    }
}

void depthwise3x3_generic(const Depthwise3x3Args& d)
{
    const size_t w = static_cast<size_t>(d.w);
    for (int y = d.y0; y < d.y1; y++) {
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
