/*
 * Veils faces one at a time: a region is built for the face, a look fills the region's `veiled`
 * buffer, and the composite blends that buffer into the working image through a soft alpha. The
 * looks written here leave the region's original pixels alone, because the composite still needs
 * them for the unveiled share. Each result is in `working` before the next face's region is
 * requested, so the order of the faces matters where they overlap. The per-pixel templates run on
 * four pixels at a time and then on single ones for the remainder.
 */
#include "privacy_presets.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "float4.h"
#include "frosted_glass.h"
#include "gaussian_blur.h"

namespace vantorelle::sidecar {

namespace {

// Both sides are widened before the multiplication, so the product is not limited to the range of
// int.
size_t pixel_count(const FaceRegion& fr)
{
    return static_cast<size_t>(fr.width) * static_cast<size_t>(fr.height);
}

void region_blur(const FaceRegion& fr, const float* rgb, const float* weights, float sigma, FloatBuffer& out)
{
    weighted_gaussian_blur(rgb, weights, static_cast<uint32_t>(fr.width), static_cast<uint32_t>(fr.height), sigma,
                           out);
}

// P5 per pixel: a slight lift towards white, then a pull towards the ring colour.
template <class V>
inline void halo_pixels(FaceRegion& fr, size_t k)
{
    V o_r, o_g, o_b;
    load_rgb(&fr.orig[k * 3], o_r, o_g, o_b);
    const V T = tone(o_r, o_g, o_b);
    // The unblurred tone sets the strength: t is 0 up to a tone of 0.02 and 1 from 0.10 on, which
    // takes q from 0.25 to 1.
    const V t = clamp_unit((T - 0.02f) / 0.08f);
    const V q = (smoothstep_unit(t) * 0.75f) + 0.25f;
    const V a = q * 0.02f;
    const V keep = (q * -0.06f) + 1.0f;
    const V pull = q * 0.06f;
    const V zero = lanes_of<V>(0.0f);
    V v[3];
    load_rgb(&fr.veiled[k * 3], v[0], v[1], v[2]);
    for (int c = 0; c < 3; ++c) {
        // Channels already above 1 get no lift, as their distance to white is cut off at zero.
        // With q = 1, v = 0.5 and a ring colour of 0.8, the lift gives 0.51, then 0.51 * 0.94 +
        // 0.06 * 0.8 gives 0.5274.
        V x = (greater_of(1.0f - v[c], zero) * a) + v[c];
        x = (x * keep) + (pull * fr.ringColor[c]);
        v[c] = clamp_to(x, 100.0f);
    }
    store_rgb(&fr.veiled[k * 3], v[0], v[1], v[2]);
}

// P3 per pixel: the two highlight glows, faded by the halo falloff, over the base blur.
template <class V>
inline void glow_pixels(FaceRegion& fr, const float* base, const float* g1, const float* g2, size_t k)
{
    // The shares 0.6 and 0.4 add up to one, so h alone scales the glow. With a falloff of 1, glows
    // of 0.5 and 0.25 add (0.3 + 0.1) * 0.22 = 0.088 to the base.
    const V h = load_lanes<V>(&fr.haloFalloff[k]) * 0.22f;
    V b[3], a[3], c2[3];
    load_rgb(base + k * 3, b[0], b[1], b[2]);
    load_rgb(g1 + k * 3, a[0], a[1], a[2]);
    load_rgb(g2 + k * 3, c2[0], c2[1], c2[2]);
    for (int c = 0; c < 3; ++c)
        b[c] = clamp_to((((0.6f * a[c]) + (0.4f * c2[c])) * h) + b[c], 100.0f);
    store_rgb(&fr.veiled[k * 3], b[0], b[1], b[2]);
}

// Four pixels of the composite; lanes whose alpha fails the test keep their value.
inline void blend_pixels(const FaceRegion& fr, const float* cb, float k_edge, size_t k, float* out)
{
    // k_edge is negative, so a higher blurred dark weight lowers alpha: a weight of 1 with -0.35
    // leaves 0.65 of the ellipse mask.
    const Float4 alpha = clamp_unit(((load4(cb + k) * k_edge) + 1.0f) * load4(&fr.ellipseMask[k]));
    const Mask4 write = alpha > splat4(0.0001f);
    if (!any4(write))
        return;
    const Float4 keep = 1.0f - alpha;
    Float4 o[3], v[3], cur[3];
    load_rgb4(&fr.orig[k * 3], o[0], o[1], o[2]);
    load_rgb4(&fr.veiled[k * 3], v[0], v[1], v[2]);
    load_rgb4(out, cur[0], cur[1], cur[2]);
    // The store covers all four pixels, so lanes below the threshold must get their current value
    // back; the scalar tail of the composite skips them instead.
    for (int c = 0; c < 3; ++c)
        cur[c] = select4(write, (o[c] * keep) + (v[c] * alpha), cur[c]);
    store_rgb4(out, cur[0], cur[1], cur[2]);
}

}  // namespace

void render_cinema_bokeh(FaceRegion& fr)
{
    region_blur(fr, fr.orig.data(), fr.blurWeight.data(), fr.sigma, fr.veiled);
}

void render_soft_halo(FaceRegion& fr)
{
    region_blur(fr, fr.orig.data(), fr.blurWeight.data(), fr.sigma * 1.25f, fr.veiled);
    const size_t n = pixel_count(fr);
    // Largest multiple of four not above n: 10 pixels make two groups of four and two single ones.
    const size_t n4 = n - n % 4;
    size_t k = 0;
    for (; k < n4; k += 4)
        halo_pixels<Float4>(fr, k);
    for (; k < n; ++k)
        halo_pixels<float>(fr, k);
}

void render_natural_veil(FaceRegion& fr)
{
    const size_t n = pixel_count(fr);
    FloatBuffer base;
    region_blur(fr, fr.orig.data(), fr.blurWeight.data(), fr.sigma, base);

    FloatBuffer bright(n * 3);
    for (size_t e = 0; e < n * 3; ++e) {
        // Only the excess over 0.65 counts, channel by channel: 0.9 becomes 0.25, and 0.5 becomes
        // 0.
        const float b = fr.orig[e] - 0.65f;
        bright[e] = b > 0.0f ? b : 0.0f;
    }
    const FloatBuffer ones(n, 1.0f);
    FloatBuffer g1, g2;
    // Both glow widths grow with the face but have a floor: a face width of 100 gives sigmas of 10
    // and 24, while 30 gives 4 and 10 instead of 3 and 7.2.
    region_blur(fr, bright.data(), ones.data(), greater_of(0.1f * fr.faceWidth, 4.0f), g1);
    region_blur(fr, bright.data(), ones.data(), greater_of(0.24f * fr.faceWidth, 10.0f), g2);

    const size_t n4 = n - n % 4;
    size_t k = 0;
    for (; k < n4; k += 4)
        glow_pixels<Float4>(fr, base.data(), g1.data(), g2.data(), k);
    for (; k < n; ++k)
        glow_pixels<float>(fr, base.data(), g1.data(), g2.data(), k);
}

// Every pixel of a square cell copies the blurred colour at the cell's centre. Blurring first
// makes that one sample stand for its surroundings rather than for a single source pixel.
void render_frost_mosaic(FaceRegion& fr)
{
    FloatBuffer blurred;
    region_blur(fr, fr.orig.data(), fr.blurWeight.data(), greater_of(0.12f * fr.faceWidth, 4.0f), blurred);

    // Cells wider than twice any region sample the same pixels, so the cap changes nothing.
    const float cell = std::round(fr.faceWidth * 0.072f);
    // The limit is tested before the cast because converting a float outside int's range is
    // undefined. NaN fails the test too and takes the cap.
    int n = cell < 1073741824.0f ? static_cast<int>(cell) : 1073741824;
    // Six pixels is the smallest cell, so tiny faces still get visible blocks.
    if (n < 7)
        n = 6;
    const int half = n / 2;
    const int w = fr.width, h = fr.height;
    for (int iy = 0; iy < h; ++iy) {
        // Centre row of the cell: with n = 8 and iy = 13 this is 13 - 5 + 4 = 12. A cell cut off
        // by the region's edge can have its centre outside, hence the clamp to the last row.
        int sy = iy - (iy % n) + half;
        if (h - 1 < sy)
            sy = h - 1;
        for (int ix = 0; ix < w; ++ix) {
            int sx = ix - (ix % n) + half;
            if (w - 1 < sx)
                sx = w - 1;
            const float* s = &blurred[(static_cast<size_t>(sy) * w + sx) * 3];
            float* v = &fr.veiled[(static_cast<size_t>(iy) * w + ix) * 3];
            v[0] = s[0];
            v[1] = s[1];
            v[2] = s[2];
        }
    }
}

void render_face_preset(FaceRegion& region, const VeilScale& veil_scale, const std::string& preset)
{
    if (preset == "P2")
        render_frosted_glass(region, veil_scale);
    else if (preset == "P3")
        render_natural_veil(region);
    else if (preset == "P4")
        render_frost_mosaic(region);
    else if (preset == "P5")
        render_soft_halo(region);
    else
        render_cinema_bokeh(region);
}

void composite_face_region(std::vector<float>& working, int frame_width, const FaceRegion& fr,
                           const VeilScale& veil_scale, const std::string& preset)
{
    // The dark weight is blurred so that alpha changes gradually where dark parts begin.
    FloatBuffer cb(fr.darkWeight);
    box_gaussian_blur(cb.data(), static_cast<uint32_t>(fr.width), static_cast<uint32_t>(fr.height), 1,
                      veil_scale.edgeSigma);
    // Dark parts of the region are veiled less.
    const float k_edge = preset == "P3" ? -0.4f : -0.35f;
    const size_t w = static_cast<size_t>(fr.width);
    const size_t w4 = w - w % 4;
    for (size_t iy = 0; iy < static_cast<size_t>(fr.height); ++iy) {
        // Region column 0 of row iy is frame pixel (x0, y0 + iy). Nothing is clipped here, so the
        // region must lie wholly inside the frame.
        float* row = &working[((static_cast<size_t>(fr.y0) + iy) * static_cast<size_t>(frame_width) + fr.x0) * 3];
        const size_t k0 = iy * w;
        size_t ix = 0;
        for (; ix < w4; ix += 4)
            blend_pixels(fr, cb.data(), k_edge, k0 + ix, row + ix * 3);
        for (; ix < w; ++ix) {
            const size_t k = k0 + ix;
            const float alpha = clamp_unit(((cb[k] * k_edge) + 1.0f) * fr.ellipseMask[k]);
            // The negated test also skips a NaN alpha, which `alpha <= 0.0001f` would let through.
            if (!(alpha > 0.0001f))
                continue;
            const float keep = 1.0f - alpha;
            for (size_t c = 0; c < 3; ++c)
                row[ix * 3 + c] = (fr.orig[k * 3 + c] * keep) + (fr.veiled[k * 3 + c] * alpha);
        }
    }
}

void veil_faces(std::vector<float>& working, int W, int H, const std::vector<FaceBox>& faces,
                const std::string& preset)
{
    if (faces.empty())
        return;
    const VeilScale veil_scale = compute_veil_scale(W);
    for (const FaceBox& face : faces) {
        // The region and all its buffers end with this iteration, before the next face.
        std::optional<FaceRegion> region = build_face_region(working, W, H, face, veil_scale, preset);
        if (!region)
            continue;
        render_face_preset(*region, veil_scale, preset);
        composite_face_region(working, W, *region, veil_scale, preset);
    }
}

}  // namespace vantorelle::sidecar
