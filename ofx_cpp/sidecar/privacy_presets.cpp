/*
 * Veils faces in a float RGB image, one face at a time. For each face a region is built from the
 * image, a preset renderer fills the region's veiled pixels, and the compositor blends them into
 * the image through the region's mask. Rendering has to come before compositing, which reads those
 * veiled pixels. Faces are handled in list order, so a later region is built from an image that
 * already holds the earlier veils.
 */
#include "privacy_presets.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "frosted_glass.h"
#include "gaussian_blur.h"

namespace {

// Widened before multiplying, so the product is not computed in int.
size_t pixel_count(const FaceRegion& fr)
{
    return static_cast<size_t>(fr.width) * static_cast<size_t>(fr.height);
}

// Takes three floats per pixel in rgb and one per pixel in weights; out may arrive empty.
void region_blur(const FaceRegion& fr, const float* rgb, const float* weights, float sigma, FloatBuffer& out)
{
    weighted_gaussian_blur(rgb, weights, static_cast<uint32_t>(fr.width), static_cast<uint32_t>(fr.height), sigma,
                           out);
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
    for (size_t k = 0; k < n; ++k) {
        const float* o = &fr.orig[k * 3];
        // The strength q follows the tone of the unblurred pixel: 0.25 up to a tone of 0.02,
        // rising smoothly to 1 at 0.10. At full strength a is 0.02, keep 0.94 and pull 0.06.
        const float T = tone(o[0], o[1], o[2]);
        const float t = clamp_unit((T - 0.02f) / 0.08f);
        const float q = (smoothstep_unit(t) * 0.75f) + 0.25f;
        const float a = q * 0.02f;
        const float keep = (q * -0.06f) + 1.0f;
        const float pull = q * 0.06f;
        float* v = &fr.veiled[k * 3];
        for (int c = 0; c < 3; ++c) {
            float x = v[c];
            // Lifts towards 1 and leaves values above 1 alone, then mixes in the ring colour; keep
            // and pull add up to 1. At full strength 0.5 becomes 0.51, then 0.4794 plus 0.06 of
            // the ring colour.
            x = (greater_of(1.0f - x, 0.0f) * a) + x;
            x = (x * keep) + (pull * fr.ringColor[c]);
            v[c] = clamp_to(x, 100.0f);
        }
    }
}

// Adds a glow from the bright parts of the original to the blurred face, so highlights still
// spread light after the blur.
void render_natural_veil(FaceRegion& fr)
{
    const size_t n = pixel_count(fr);
    FloatBuffer base;
    region_blur(fr, fr.orig.data(), fr.blurWeight.data(), fr.sigma, base);

    FloatBuffer bright(n * 3);
    // Only the excess over 0.65 glows: 0.9 gives 0.25 and 0.5 gives 0.
    for (size_t e = 0; e < n * 3; ++e) {
        const float b = fr.orig[e] - 0.65f;
        bright[e] = b > 0.0f ? b : 0.0f;
    }
    // Equal weights let every bright pixel feed the glow, whatever its blurWeight.
    const FloatBuffer ones(n, 1.0f);
    FloatBuffer g1, g2;
    // A narrow and a wide glow scale with the face: a width of 200 gives sigmas of 20 and 48. The
    // floors of 4 and 10 take over for small faces.
    region_blur(fr, bright.data(), ones.data(), greater_of(0.1f * fr.faceWidth, 4.0f), g1);
    region_blur(fr, bright.data(), ones.data(), greater_of(0.24f * fr.faceWidth, 10.0f), g2);

    for (size_t k = 0; k < n; ++k) {
        const float h = fr.haloFalloff[k] * 0.22f;
        for (size_t c = 0; c < 3; ++c) {
            const size_t e = k * 3 + c;
            fr.veiled[e] = clamp_to((((0.6f * g1[e]) + (0.4f * g2[e])) * h) + base[e], 100.0f);
        }
    }
}

// Fills each square cell with one colour, taken from a blurred copy at the cell's centre, so a
// single sharp pixel does not decide it.
void render_frost_mosaic(FaceRegion& fr)
{
    FloatBuffer blurred;
    region_blur(fr, fr.orig.data(), fr.blurWeight.data(), greater_of(0.12f * fr.faceWidth, 4.0f), blurred);

    // Cells wider than twice any region sample the same pixels, so the cap changes nothing.
    const float cell = std::round(fr.faceWidth * 0.072f);
    // Converting a float beyond int's range is undefined, hence the test before the cast.
    int n = cell < 1073741824.0f ? static_cast<int>(cell) : 1073741824;
    // The smallest cell is 6 pixels: a face width of 200 gives 14, while 50 rounds to 4 and is
    // raised to 6.
    if (n < 7)
        n = 6;
    const int half = n / 2;
    const int w = fr.width, h = fr.height;
    for (int iy = 0; iy < h; ++iy) {
        // With n at 14, row 30 belongs to the cell starting at 28 and samples row 35. A cell cut
        // off by the border may have its centre outside, so the last row stands in.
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

// Any string other than P2 to P5, even an empty one, gets the plain blur.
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

// The region must lie wholly inside the frame, as rows are addressed from x0 and y0 without a
// check.
void composite_face_region(std::vector<float>& working, int frame_width, const FaceRegion& fr,
                           const VeilScale& veil_scale, const std::string& preset)
{
    // A copy is blurred, so the region's own darkWeight stays as it was.
    FloatBuffer cb(fr.darkWeight);
    box_gaussian_blur(cb.data(), static_cast<uint32_t>(fr.width), static_cast<uint32_t>(fr.height), 1,
                      veil_scale.edgeSigma);
    // Dark parts of the region are veiled less.
    const float k_edge = preset == "P3" ? -0.4f : -0.35f;
    const size_t w = static_cast<size_t>(fr.width);
    for (size_t iy = 0; iy < static_cast<size_t>(fr.height); ++iy) {
        float* row = &working[((static_cast<size_t>(fr.y0) + iy) * static_cast<size_t>(frame_width) + fr.x0) * 3];
        for (size_t ix = 0; ix < w; ++ix) {
            const size_t k = iy * w + ix;
            // With a mask of 1 and a dark weight of 1, alpha is 0.65, or 0.6 for P3; with a dark
            // weight of 0 it is 1.
            const float alpha = clamp_unit(((cb[k] * k_edge) + 1.0f) * fr.ellipseMask[k]);
            // Skipped pixels keep their exact values. Written as a negation, the test also skips a
            // NaN alpha.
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
    // Depends on the frame width alone, so one result serves every face.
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
