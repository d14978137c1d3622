#include "composite.h"

#include "float4.h"
#include "gaussian_blur.h"
#include "pass_timing.h"

namespace vantorelle::sidecar {

namespace {

// Four pixels of the composite; lanes whose alpha fails the test keep their value.
inline void blend_pixels(const FaceRegion& fr, const float* cb, float k_edge, size_t k, float* out)
{
    const Float4 alpha = clamp_unit(((load4(cb + k) * k_edge) + 1.0f) * load4(&fr.ellipseMask[k]));
    const Mask4 write = alpha > splat4(0.0001f);
    if (!any4(write))
        return;
    const Float4 keep = 1.0f - alpha;
    Float4 o[3], v[3], cur[3];
    load_rgb4(&fr.orig[k * 3], o[0], o[1], o[2]);
    load_rgb4(&fr.veiled[k * 3], v[0], v[1], v[2]);
    load_rgb4(out, cur[0], cur[1], cur[2]);
    for (int c = 0; c < 3; ++c)
        cur[c] = select4(write, (o[c] * keep) + (v[c] * alpha), cur[c]);
    store_rgb4(out, cur[0], cur[1], cur[2]);
}

}  // namespace

void composite_face_region(std::vector<float>& working, int frame_width, const FaceRegion& fr,
                           const VeilScale& veil_scale, Look look)
{
    FloatBuffer cb(fr.darkWeight);
    box_gaussian_blur(cb.data(), static_cast<uint32_t>(fr.width), static_cast<uint32_t>(fr.height), 1,
                      veil_scale.edgeSigma);
    pass_done("composite: dark blur");
    const float k_edge = look_traits(look).edge_factor;
    const size_t w = static_cast<size_t>(fr.width);
    const size_t w4 = w - w % 4;
    for (size_t iy = 0; iy < static_cast<size_t>(fr.height); ++iy) {
        float* row = &working[((static_cast<size_t>(fr.y0) + iy) * static_cast<size_t>(frame_width) + fr.x0) * 3];
        const size_t k0 = iy * w;
        size_t ix = 0;
        for (; ix < w4; ix += 4)
            blend_pixels(fr, cb.data(), k_edge, k0 + ix, row + ix * 3);
        for (; ix < w; ++ix) {
            const size_t k = k0 + ix;
            const float alpha = clamp_unit(((cb[k] * k_edge) + 1.0f) * fr.ellipseMask[k]);
            if (!(alpha > 0.0001f))
                continue;
            const float keep = 1.0f - alpha;
            for (size_t c = 0; c < 3; ++c)
                row[ix * 3 + c] = (fr.orig[k * 3 + c] * keep) + (fr.veiled[k * 3 + c] * alpha);
        }
    }
    pass_done("composite: blend");
}

}  // namespace vantorelle::sidecar
