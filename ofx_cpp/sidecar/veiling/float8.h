// Eight single-precision lanes (AVX2) for the veiling loops that have an eight-lane form: the
// shared forms of float4.h, each lane through the same IEEE operation, in the same order and
// with the same operand order for minima, maxima and comparisons, so that an eight-lane loop
// gives the bits of its four-lane and scalar forms. Compiled only where VANTORELLE_AVX2 is set;
// call them from VANTORELLE_AVX2_TARGET functions, and only where cpu_has_avx2() allows.
#pragma once

#include "cpu_avx2.h"
#include "float4.h"

#if VANTORELLE_AVX2

namespace vantorelle::sidecar {

// floor for values well inside the int range: truncate, then step down where that rose.
VANTORELLE_AVX2_TARGET inline __m256 floor_small8(__m256 v)
{
    const __m256 t = _mm256_cvtepi32_ps(_mm256_cvttps_epi32(v));
    return _mm256_sub_ps(t, _mm256_and_ps(_mm256_cmp_ps(t, v, _CMP_GT_OQ), _mm256_set1_ps(1.0f)));
}

// max(0, min(hi, v)), as clamp_to: a NaN passes unchanged, a value below 0 gives 0.
VANTORELLE_AVX2_TARGET inline __m256 clamp_to8(__m256 v, __m256 hi)
{
    return _mm256_max_ps(_mm256_setzero_ps(), _mm256_min_ps(hi, v));
}

VANTORELLE_AVX2_TARGET inline __m256 clamp_unit8(__m256 v) { return clamp_to8(v, _mm256_set1_ps(1.0f)); }

// ramp_unit with the four-lane form's shortcuts, which give the same bits as the division.
VANTORELLE_AVX2_TARGET inline __m256 ramp_unit8(__m256 num, float den)
{
    const __m256 d = _mm256_set1_ps(den);
    if (_mm256_movemask_ps(_mm256_cmp_ps(num, _mm256_setzero_ps(), _CMP_LT_OQ)) == 0xFF)
        return _mm256_setzero_ps();
    if (_mm256_movemask_ps(_mm256_cmp_ps(d, num, _CMP_LE_OQ)) == 0xFF)
        return _mm256_set1_ps(1.0f);
    return clamp_unit8(_mm256_div_ps(num, d));
}

VANTORELLE_AVX2_TARGET inline __m256 smoothstep8(__m256 t)
{
    return _mm256_mul_ps(_mm256_sub_ps(_mm256_set1_ps(3.0f), _mm256_add_ps(t, t)), _mm256_mul_ps(t, t));
}

// tone: the lightness, where it is above 0, else 0 (a NaN gives 0).
VANTORELLE_AVX2_TARGET inline __m256 tone8(__m256 r, __m256 g, __m256 b)
{
    const __m256 t = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.2741185f), r),
                                                 _mm256_mul_ps(_mm256_set1_ps(0.8736319f), g)),
                                   _mm256_mul_ps(_mm256_set1_ps(-0.14775041f), b));
    return _mm256_and_ps(_mm256_cmp_ps(t, _mm256_setzero_ps(), _CMP_GT_OQ), t);
}

// A 4 x 4 transpose within each half, as _MM_TRANSPOSE4_PS: afterwards, in each half, a holds the
// first elements of the four inputs, b the second ones, c the third and d the fourth.
VANTORELLE_AVX2_TARGET inline void transpose_halves8(__m256& a, __m256& b, __m256& c, __m256& d)
{
    const __m256 t0 = _mm256_unpacklo_ps(a, b), t1 = _mm256_unpackhi_ps(a, b);
    const __m256 t2 = _mm256_unpacklo_ps(c, d), t3 = _mm256_unpackhi_ps(c, d);
    a = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    b = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    c = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    d = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

// Eight interleaved RGB pixels to planes and back, pixels in order: load_rgb4's and
// store_rgb4's shuffles on both halves, pixels 0 to 3 in the low half and 4 to 7 in the high.
VANTORELLE_AVX2_TARGET inline __m256 halves8(const float* low, const float* high)
{
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(low)), _mm_loadu_ps(high), 1);
}

VANTORELLE_AVX2_TARGET inline void load_rgb8(const float* p, __m256& r, __m256& g, __m256& b)
{
    const __m256 a0 = halves8(p, p + 12);      // r0 g0 b0 r1
    const __m256 a1 = halves8(p + 4, p + 16);  // g1 b1 r2 g2
    const __m256 a2 = halves8(p + 8, p + 20);  // b2 r3 g3 b3
    const __m256 r01 = _mm256_shuffle_ps(a0, a0, _MM_SHUFFLE(3, 3, 3, 0));
    const __m256 r23 = _mm256_shuffle_ps(a1, a2, _MM_SHUFFLE(1, 1, 2, 2));
    r = _mm256_shuffle_ps(r01, r23, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 g01 = _mm256_shuffle_ps(a0, a1, _MM_SHUFFLE(0, 0, 1, 1));
    const __m256 g23 = _mm256_shuffle_ps(a1, a2, _MM_SHUFFLE(2, 2, 3, 3));
    g = _mm256_shuffle_ps(g01, g23, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 b01 = _mm256_shuffle_ps(a0, a1, _MM_SHUFFLE(1, 1, 2, 2));
    const __m256 b23 = _mm256_shuffle_ps(a2, a2, _MM_SHUFFLE(3, 3, 0, 0));
    b = _mm256_shuffle_ps(b01, b23, _MM_SHUFFLE(2, 0, 2, 0));
}

VANTORELLE_AVX2_TARGET inline void store_rgb8(float* p, __m256 r, __m256 g, __m256 b)
{
    const __m256 rg01 = _mm256_unpacklo_ps(r, g);
    const __m256 rg23 = _mm256_unpackhi_ps(r, g);
    const __m256 b0b1 = _mm256_shuffle_ps(b, b, _MM_SHUFFLE(1, 1, 0, 0));
    const __m256 b2b3 = _mm256_shuffle_ps(b, b, _MM_SHUFFLE(3, 3, 2, 2));
    const __m256 o0 = _mm256_shuffle_ps(rg01, _mm256_shuffle_ps(b0b1, rg01, _MM_SHUFFLE(2, 2, 0, 0)), _MM_SHUFFLE(2, 0, 1, 0));
    const __m256 o1 = _mm256_shuffle_ps(_mm256_shuffle_ps(rg01, b0b1, _MM_SHUFFLE(2, 2, 3, 3)), rg23, _MM_SHUFFLE(1, 0, 2, 0));
    const __m256 o2 = _mm256_shuffle_ps(_mm256_shuffle_ps(b2b3, rg23, _MM_SHUFFLE(2, 2, 0, 0)),
                                        _mm256_shuffle_ps(rg23, b2b3, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(2, 0, 2, 0));
    _mm_storeu_ps(p, _mm256_castps256_ps128(o0));
    _mm_storeu_ps(p + 4, _mm256_castps256_ps128(o1));
    _mm_storeu_ps(p + 8, _mm256_castps256_ps128(o2));
    _mm_storeu_ps(p + 12, _mm256_extractf128_ps(o0, 1));
    _mm_storeu_ps(p + 16, _mm256_extractf128_ps(o1, 1));
    _mm_storeu_ps(p + 20, _mm256_extractf128_ps(o2, 1));
}

}  // namespace vantorelle::sidecar

#endif
