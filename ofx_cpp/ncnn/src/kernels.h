// The inner loops of the convolutions, in a portable form and an AVX2/FMA form chosen at run time.
#pragma once

#include <cstddef>

namespace ncnn {
namespace kernel {

// c[m * ldc + n] = relu?(bias[m] + sum over k of a[m * K + k] * b_rows[k][n]), for m < M, n0 <= n < n1.
// The right-hand rows are given by pointer, so they can be input rows in place.
struct GemmArgs {
    const float* a;
    int M;
    int K;
    const float* const* b_rows;
    const float* bias;  // may be null
    float* c;
    size_t ldc;
    int n0;
    int n1;
    bool relu;
};

// 3x3 depthwise filter, stride 1, zero padding of one pixel, over one w x h plane;
// output rows y0 to y1 - 1 are written. `zeros` holds at least w zeros (the rows outside).
struct Depthwise3x3Args {
    const float* in;
    int w;
    int h;
    const float* k;  // 9 weights, row by row
    float bias;
    float* out;
    int y0;
    int y1;
    bool relu;
    const float* zeros;
};

void gemm_generic(const GemmArgs& g);
void depthwise3x3_generic(const Depthwise3x3Args& d);

// The build defines NCNN_KERNEL_AVX2 when it compiles the AVX2 forms (x86-64 only).
#if defined(NCNN_KERNEL_AVX2)
void gemm_avx2(const GemmArgs& g);
void depthwise3x3_avx2(const Depthwise3x3Args& d);
#endif

// The fastest form the processor supports.
void gemm(const GemmArgs& g);
void depthwise3x3(const Depthwise3x3Args& d);

// Lets tests run whole networks on the portable forms, as a processor without AVX2 would.
void set_vector_kernels_enabled(bool enabled);

}  // namespace kernel
}  // namespace ncnn
