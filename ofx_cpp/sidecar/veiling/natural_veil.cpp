#include "natural_veil.h"

#include "float4.h"
#include "pass_timing.h"

namespace vantorelle::sidecar {

namespace {

// P3 per pixel: the two highlight glows, faded by the halo falloff, over the base blur.
template <class V>
inline void glow_pixels(FaceRegion& fr, const float* base, const float* g1, const float* g2, size_t k)
{
    const V h = load_lanes<V>(&fr.haloFalloff[k]) * 0.22f;
    V b[3], a[3], c2[3];
    load_rgb(base + k * 3, b[0], b[1], b[2]);
    load_rgb(g1 + k * 3, a[0], a[1], a[2]);
    load_rgb(g2 + k * 3, c2[0], c2[1], c2[2]);
    for (int c = 0; c < 3; ++c)
        b[c] = clamp_to((((0.6f * a[c]) + (0.4f * c2[c])) * h) + b[c], 100.0f);
    store_rgb(&fr.veiled[k * 3], b[0], b[1], b[2]);
}

}  // namespace

void render_natural_veil(FaceRegion& fr)
{
    const size_t n = region_pixels(fr);
    FloatBuffer base;
    blur_region(fr, fr.orig.data(), fr.blurWeight.data(), fr.sigma, base);
    pass_done("blur base");

    FloatBuffer bright(n * 3);
    for (size_t e = 0; e < n * 3; ++e) {
        const float b = fr.orig[e] - 0.65f;
        bright[e] = b > 0.0f ? b : 0.0f;
    }
    pass_done("bright");
    const FloatBuffer ones(n, 1.0f);
    FloatBuffer g1, g2;
    blur_region(fr, bright.data(), ones.data(), greater_of(0.1f * fr.faceWidth, 4.0f), g1);
    pass_done("blur glow 1");
    blur_region(fr, bright.data(), ones.data(), greater_of(0.24f * fr.faceWidth, 10.0f), g2);
    pass_done("blur glow 2");

    const size_t n4 = n - n % 4;
    size_t k = 0;
    for (; k < n4; k += 4)
        glow_pixels<Float4>(fr, base.data(), g1.data(), g2.data(), k);
    for (; k < n; ++k)
        glow_pixels<float>(fr, base.data(), g1.data(), g2.data(), k);
    pass_done("glow");
}

}  // namespace vantorelle::sidecar
