#include "soft_halo.h"

#include "float4.h"
#include "pass_timing.h"

namespace vantorelle::sidecar {

namespace {

// P5 per pixel: a slight lift towards white, then a pull towards the ring colour.
template <class V>
inline void halo_pixels(FaceRegion& fr, size_t k)
{
    V o_r, o_g, o_b;
    load_rgb(&fr.orig[k * 3], o_r, o_g, o_b);
    const V T = tone(o_r, o_g, o_b);
    const V t = clamp_unit((T - 0.02f) / 0.08f);
    const V q = (smoothstep_unit(t) * 0.75f) + 0.25f;
    const V a = q * 0.02f;
    const V keep = (q * -0.06f) + 1.0f;
    const V pull = q * 0.06f;
    const V zero = lanes_of<V>(0.0f);
    V v[3];
    load_rgb(&fr.veiled[k * 3], v[0], v[1], v[2]);
    for (int c = 0; c < 3; ++c) {
        V x = (greater_of(1.0f - v[c], zero) * a) + v[c];
        x = (x * keep) + (pull * fr.ringColor[c]);
        v[c] = clamp_to(x, 100.0f);
    }
    store_rgb(&fr.veiled[k * 3], v[0], v[1], v[2]);
}

}  // namespace

void render_soft_halo(FaceRegion& fr)
{
    blur_region(fr, fr.orig.data(), fr.blurWeight.data(), fr.sigma * 1.25f, fr.veiled);
    pass_done("blur");
    const size_t n = region_pixels(fr);
    const size_t n4 = n - n % 4;
    size_t k = 0;
    for (; k < n4; k += 4)
        halo_pixels<Float4>(fr, k);
    for (; k < n; ++k)
        halo_pixels<float>(fr, k);
    pass_done("halo");
}

}  // namespace vantorelle::sidecar
