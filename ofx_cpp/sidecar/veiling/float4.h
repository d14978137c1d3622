// Four single-precision lanes for the veiling loops. Every operation is the IEEE operation
// of the scalar code, lane by lane (no reassociation, no fused multiply-add), so a loop
// written with Float4 gives the same bits as its scalar form. SSE2 on every x86-64; a plain
// four-float fallback elsewhere.
#pragma once

#include <cmath>
#include <cstdint>

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#include <emmintrin.h>
#define VANTORELLE_FLOAT4_SSE2 1
#else
#define VANTORELLE_FLOAT4_SSE2 0
#endif

namespace vantorelle::sidecar {

#if VANTORELLE_FLOAT4_SSE2

struct Float4 {
    __m128 v;
};

inline Float4 splat4(float x) { return {_mm_set1_ps(x)}; }
inline Float4 load4(const float* p) { return {_mm_loadu_ps(p)}; }
inline void store4(float* p, Float4 a) { _mm_storeu_ps(p, a.v); }
inline Float4 operator+(Float4 a, Float4 b) { return {_mm_add_ps(a.v, b.v)}; }
inline Float4 operator-(Float4 a, Float4 b) { return {_mm_sub_ps(a.v, b.v)}; }
inline Float4 operator*(Float4 a, Float4 b) { return {_mm_mul_ps(a.v, b.v)}; }
inline Float4 operator/(Float4 a, Float4 b) { return {_mm_div_ps(a.v, b.v)}; }
inline Float4 sqrt4(Float4 a) { return {_mm_sqrt_ps(a.v)}; }
inline Float4 operator-(Float4 a) { return {_mm_xor_ps(a.v, _mm_set1_ps(-0.0f))}; }  // sign flip, as -x

// Lane masks from comparisons, and a lane-wise choice between two values.
struct Mask4 {
    __m128 m;
};
inline Mask4 operator<(Float4 a, Float4 b) { return {_mm_cmplt_ps(a.v, b.v)}; }
inline Mask4 operator>(Float4 a, Float4 b) { return {_mm_cmpgt_ps(a.v, b.v)}; }
inline Mask4 operator<=(Float4 a, Float4 b) { return {_mm_cmple_ps(a.v, b.v)}; }
inline Mask4 operator==(Float4 a, Float4 b) { return {_mm_cmpeq_ps(a.v, b.v)}; }
inline Mask4 operator&(Mask4 a, Mask4 b) { return {_mm_and_ps(a.m, b.m)}; }
inline Float4 select4(Mask4 m, Float4 yes, Float4 no)
{
    return {_mm_or_ps(_mm_and_ps(m.m, yes.v), _mm_andnot_ps(m.m, no.v))};
}
inline bool any4(Mask4 m) { return _mm_movemask_ps(m.m) != 0; }
inline bool all4(Mask4 m) { return _mm_movemask_ps(m.m) == 0xF; }

// a < b ? a : b and a > b ? a : b, lane by lane, which is exactly what minps and maxps do:
// where the test fails (equal values, -0 against 0, a NaN) they give b.
inline Float4 min4(Float4 a, Float4 b) { return {_mm_min_ps(a.v, b.v)}; }
inline Float4 max4(Float4 a, Float4 b) { return {_mm_max_ps(a.v, b.v)}; }

// floor for values well inside the int range: truncate, then step down where that rose.
inline Float4 floor_small4(Float4 a)
{
    const __m128 t = _mm_cvtepi32_ps(_mm_cvttps_epi32(a.v));
    return {_mm_sub_ps(t, _mm_and_ps(_mm_cmpgt_ps(t, a.v), _mm_set1_ps(1.0f)))};
}

// Four interleaved RGB pixels (12 floats) to planes and back.
inline void load_rgb4(const float* p, Float4& r, Float4& g, Float4& b)
{
    const __m128 a0 = _mm_loadu_ps(p);      // r0 g0 b0 r1
    const __m128 a1 = _mm_loadu_ps(p + 4);  // g1 b1 r2 g2
    const __m128 a2 = _mm_loadu_ps(p + 8);  // b2 r3 g3 b3
    const __m128 r01 = _mm_shuffle_ps(a0, a0, _MM_SHUFFLE(3, 3, 3, 0));  // r0 r1
    const __m128 r23 = _mm_shuffle_ps(a1, a2, _MM_SHUFFLE(1, 1, 2, 2));  // r2 r3
    r.v = _mm_shuffle_ps(r01, r23, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 g01 = _mm_shuffle_ps(a0, a1, _MM_SHUFFLE(0, 0, 1, 1));  // g0 g1
    const __m128 g23 = _mm_shuffle_ps(a1, a2, _MM_SHUFFLE(2, 2, 3, 3));  // g2 g3
    g.v = _mm_shuffle_ps(g01, g23, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 b01 = _mm_shuffle_ps(a0, a1, _MM_SHUFFLE(1, 1, 2, 2));  // b0 b1
    const __m128 b23 = _mm_shuffle_ps(a2, a2, _MM_SHUFFLE(3, 3, 0, 0));  // b2 b3
    b.v = _mm_shuffle_ps(b01, b23, _MM_SHUFFLE(2, 0, 2, 0));
}

inline void store_rgb4(float* p, Float4 r, Float4 g, Float4 b)
{
    const __m128 rg01 = _mm_unpacklo_ps(r.v, g.v);  // r0 g0 r1 g1
    const __m128 rg23 = _mm_unpackhi_ps(r.v, g.v);  // r2 g2 r3 g3
    const __m128 b0b1 = _mm_shuffle_ps(b.v, b.v, _MM_SHUFFLE(1, 1, 0, 0));
    const __m128 b2b3 = _mm_shuffle_ps(b.v, b.v, _MM_SHUFFLE(3, 3, 2, 2));
    // r0 g0 b0 r1
    const __m128 o0 = _mm_shuffle_ps(rg01, _mm_shuffle_ps(b0b1, rg01, _MM_SHUFFLE(2, 2, 0, 0)), _MM_SHUFFLE(2, 0, 1, 0));
    // g1 b1 r2 g2
    const __m128 o1 = _mm_shuffle_ps(_mm_shuffle_ps(rg01, b0b1, _MM_SHUFFLE(2, 2, 3, 3)), rg23,
                                     _MM_SHUFFLE(1, 0, 2, 0));
    // b2 r3 g3 b3
    const __m128 o2 = _mm_shuffle_ps(_mm_shuffle_ps(b2b3, rg23, _MM_SHUFFLE(2, 2, 0, 0)), _mm_shuffle_ps(rg23, b2b3, _MM_SHUFFLE(3, 3, 3, 3)),
                                     _MM_SHUFFLE(2, 0, 2, 0));
    _mm_storeu_ps(p, o0);
    _mm_storeu_ps(p + 4, o1);
    _mm_storeu_ps(p + 8, o2);
}

inline void transpose4(Float4& a, Float4& b, Float4& c, Float4& d) { _MM_TRANSPOSE4_PS(a.v, b.v, c.v, d.v); }

#else

struct Float4 {
    float v[4];
};
// (The fallback mirrors the operations above lane by lane.)
inline Float4 splat4(float x) { return {{x, x, x, x}}; }
inline Float4 load4(const float* p) { return {{p[0], p[1], p[2], p[3]}}; }
inline void store4(float* p, Float4 a)
{
    for (int i = 0; i < 4; ++i)
        p[i] = a.v[i];
}
#define VANTORELLE_FLOAT4_BINARY(op)                     \
    inline Float4 operator op(Float4 a, Float4 b)        \
    {                                                    \
        Float4 r;                                        \
        for (int i = 0; i < 4; ++i)                      \
            r.v[i] = a.v[i] op b.v[i];                   \
        return r;                                        \
    }
VANTORELLE_FLOAT4_BINARY(+)
VANTORELLE_FLOAT4_BINARY(-)
VANTORELLE_FLOAT4_BINARY(*)
VANTORELLE_FLOAT4_BINARY(/)
#undef VANTORELLE_FLOAT4_BINARY
inline Float4 sqrt4(Float4 a)
{
    Float4 r;
    for (int i = 0; i < 4; ++i)
        r.v[i] = std::sqrt(a.v[i]);
    return r;
}
inline Float4 operator-(Float4 a)
{
    Float4 r;
    for (int i = 0; i < 4; ++i)
        r.v[i] = -a.v[i];
    return r;
}
struct Mask4 {
    bool m[4];
};
#define VANTORELLE_FLOAT4_COMPARE(op)                    \
    inline Mask4 operator op(Float4 a, Float4 b)         \
    {                                                    \
        Mask4 r;                                         \
        for (int i = 0; i < 4; ++i)                      \
            r.m[i] = a.v[i] op b.v[i];                   \
        return r;                                        \
    }
VANTORELLE_FLOAT4_COMPARE(<)
VANTORELLE_FLOAT4_COMPARE(>)
VANTORELLE_FLOAT4_COMPARE(<=)
VANTORELLE_FLOAT4_COMPARE(==)
#undef VANTORELLE_FLOAT4_COMPARE
inline Mask4 operator&(Mask4 a, Mask4 b) { return {{a.m[0] && b.m[0], a.m[1] && b.m[1], a.m[2] && b.m[2], a.m[3] && b.m[3]}}; }
inline Float4 select4(Mask4 m, Float4 yes, Float4 no)
{
    Float4 r;
    for (int i = 0; i < 4; ++i)
        r.v[i] = m.m[i] ? yes.v[i] : no.v[i];
    return r;
}
inline bool any4(Mask4 m) { return m.m[0] || m.m[1] || m.m[2] || m.m[3]; }
inline bool all4(Mask4 m) { return m.m[0] && m.m[1] && m.m[2] && m.m[3]; }
inline Float4 min4(Float4 a, Float4 b) { return select4(a < b, a, b); }
inline Float4 max4(Float4 a, Float4 b) { return select4(a > b, a, b); }
inline Float4 floor_small4(Float4 a)
{
    Float4 r;
    for (int i = 0; i < 4; ++i)
        r.v[i] = std::floor(a.v[i]);
    return r;
}
inline void load_rgb4(const float* p, Float4& r, Float4& g, Float4& b)
{
    for (int i = 0; i < 4; ++i) {
        r.v[i] = p[i * 3];
        g.v[i] = p[i * 3 + 1];
        b.v[i] = p[i * 3 + 2];
    }
}
inline void store_rgb4(float* p, Float4 r, Float4 g, Float4 b)
{
    for (int i = 0; i < 4; ++i) {
        p[i * 3] = r.v[i];
        p[i * 3 + 1] = g.v[i];
        p[i * 3 + 2] = b.v[i];
    }
}
inline void transpose4(Float4& a, Float4& b, Float4& c, Float4& d)
{
    Float4* rows[4] = {&a, &b, &c, &d};
    Float4 t[4] = {a, b, c, d};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            rows[i]->v[j] = t[j].v[i];
}

#endif

inline Float4 operator+(Float4 a, float b) { return a + splat4(b); }
inline Float4 operator+(float a, Float4 b) { return splat4(a) + b; }
inline Float4 operator-(Float4 a, float b) { return a - splat4(b); }
inline Float4 operator-(float a, Float4 b) { return splat4(a) - b; }
inline Float4 operator*(Float4 a, float b) { return a * splat4(b); }
inline Float4 operator*(float a, Float4 b) { return splat4(a) * b; }
inline Float4 operator/(Float4 a, float b) { return a / splat4(b); }

// The shared forms of the scalar code (face_region.h), four lanes at a time, under the
// same names so that one template serves both.
// min4(hi, v) is hi < v ? hi : v; a v below 0 is its own minimum, and the max with 0 taken
// this way round turns it into 0 while leaving -0 and NaN as they are, as the scalar form does.
inline Float4 clamp_to(Float4 v, float hi) { return max4(splat4(0.0f), min4(splat4(hi), v)); }
inline Float4 clamp_unit(Float4 v) { return clamp_to(v, 1.0f); }
// Where every lane has num < 0, each quotient is negative (den <= 1 keeps it from rounding to
// -0) and clamps to 0; where every lane has num >= den, each is at least 1 and clamps to 1.
inline Float4 ramp_unit(Float4 num, float den)
{
    if (all4(num < splat4(0.0f)))
        return splat4(0.0f);
    if (all4(splat4(den) <= num))
        return splat4(1.0f);
    return clamp_unit(num / den);
}
inline Float4 smoothstep_unit(Float4 t) { return (3.0f - (t + t)) * (t * t); }
inline Float4 greater_of(Float4 a, Float4 b) { return max4(a, b); }
inline Float4 tone(Float4 r, Float4 g, Float4 b)
{
    const Float4 t = ((0.2741185f * r) + (0.8736319f * g)) + (-0.14775041f * b);
    return select4(t > splat4(0.0f), t, splat4(0.0f));
}
inline Float4 floor_small(Float4 a) { return floor_small4(a); }
inline Float4 sqrt_of(Float4 a) { return sqrt4(a); }

// Loads, stores and constants that a template over float or Float4 uses for its lanes.
template <class V>
V load_lanes(const float* p);
template <>
inline float load_lanes<float>(const float* p)
{
    return *p;
}
template <>
inline Float4 load_lanes<Float4>(const float* p)
{
    return load4(p);
}
template <class V>
V lanes_of(float v);
template <>
inline float lanes_of<float>(float v)
{
    return v;
}
template <>
inline Float4 lanes_of<Float4>(float v)
{
    return splat4(v);
}
inline void store_lanes(float* p, float v) { *p = v; }
inline void store_lanes(float* p, Float4 v) { store4(p, v); }
inline void load_rgb(const float* p, float& r, float& g, float& b)
{
    r = p[0];
    g = p[1];
    b = p[2];
}
inline void load_rgb(const float* p, Float4& r, Float4& g, Float4& b) { load_rgb4(p, r, g, b); }
inline void store_rgb(float* p, float r, float g, float b)
{
    p[0] = r;
    p[1] = g;
    p[2] = b;
}
inline void store_rgb(float* p, Float4 r, Float4 g, Float4 b) { store_rgb4(p, r, g, b); }
inline float sqrt_of(float v) { return std::sqrt(v); }
inline float choose(bool m, float yes, float no) { return m ? yes : no; }
inline Float4 choose(Mask4 m, Float4 yes, Float4 no) { return select4(m, yes, no); }

}  // namespace vantorelle::sidecar
