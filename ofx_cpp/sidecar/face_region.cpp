/*
 * Turns a detected face box into the data for veiling it: a padded rectangle clipped to the frame,
 * a copy of its pixels, and per-pixel weights for mask, blur, darkness and halo.
 * compute_veil_scale derives lengths from the frame width, and its minSigma is the lower limit for
 * the blur size in build_face_region. That function settles the rectangle first, then fills the
 * maps in one pass that also averages a surrounding colour.
 */
#include "face_region.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace {

// Region bound from a float position; NaN and far-away values land on the frame edges.
int clamp_bound(float v, int frame_size)
{
    // Negated because a NaN fails the comparison. Both edges are handled before the cast, which is
    // undefined for a float that no int can hold.
    if (!(v > 0.0f))
        return 0;
    if (v >= static_cast<float>(frame_size))
        return frame_size;
    return static_cast<int>(v);
}

}  // namespace

// Lengths grow with the frame width from a 1920 reference but have floors: at 3840 minSigma is 15,
// at 1920 it is 8, since 7.5 falls below the floor.
VeilScale compute_veil_scale(int frame_width)
{
    VeilScale s;
    s.scale = static_cast<float>(frame_width) / 1920.0f;
    s.minSigma = greater_of(7.5f * s.scale, 8.0f);
    s.noiseCell = greater_of(3.5f * s.scale, 2.2f);
    s.smearTap = greater_of(1.8f * s.scale, 1.2f);
    s.edgeSigma = greater_of(3.8f * s.scale, 2.0f);
    return s;
}

std::optional<FaceRegion> build_face_region(const std::vector<float>& working, int W, int H, const FaceBox& face,
                                            const VeilScale& veil_scale, const std::string& preset)
{
    // Boxes from detection are always finite; anything else has no region to veil.
    if (!std::isfinite(face.x1) || !std::isfinite(face.y1) || !std::isfinite(face.x2) || !std::isfinite(face.y2))
        return std::nullopt;
    FaceRegion fr;
    fr.faceWidth = greater_of(face.x2 - face.x1, 1.0f);
    fr.faceHeight = greater_of(face.y2 - face.y1, 1.0f);
    fr.centerX = (face.x2 + face.x1) * 0.5f;
    fr.centerY = (face.y2 + face.y1) * 0.5f;
    fr.sigma = greater_of(veil_scale.minSigma, 0.205f * fr.faceWidth);
    // In a 1920-wide frame a 200 x 240 face has sigma 41 and pad 132, from its height; a 10 x 10
    // face has sigma 8 and pad 17.6, from sigma.
    const float pad = greater_of(0.55f * greater_of(fr.faceWidth, fr.faceHeight), 2.2f * fr.sigma);

    const int left = clamp_bound(std::floor((fr.centerX - 0.65f * fr.faceWidth) - pad), W);
    const int top = clamp_bound(std::floor((fr.centerY - 0.68f * fr.faceHeight) - pad), H);
    const int right = clamp_bound(std::ceil((fr.centerX + 0.65f * fr.faceWidth) + pad), W);
    const int bottom = clamp_bound(std::ceil((fr.centerY + 0.68f * fr.faceHeight) + pad), H);
    fr.x0 = left;
    fr.y0 = top;
    fr.width = right - left;
    fr.height = bottom - top;
    if (fr.width < 8 || fr.height < 8)
        return std::nullopt;

    const size_t rw = static_cast<size_t>(fr.width), rh = static_cast<size_t>(fr.height);
    const size_t n = rw * rh;
    fr.orig.resize(n * 3);
    for (size_t iy = 0; iy < rh; ++iy) {
        const float* src = &working[((static_cast<size_t>(fr.y0) + iy) * static_cast<size_t>(W) + fr.x0) * 3];
        std::copy(src, src + rw * 3, &fr.orig[iy * rw * 3]);
    }

    fr.radiusX = greater_of(0.56f * fr.faceWidth, 8.0f);
    fr.radiusY = greater_of(0.58f * fr.faceHeight, 8.0f);
    if (preset == "P3")
        fr.edgeWidth = 0.44f;
    else if (preset == "P5")
        fr.edgeWidth = 0.49999994f;
    else
        fr.edgeWidth = 0.32f;

    fr.ellipseMask.resize(n);
    fr.blurWeight.resize(n);
    fr.darkWeight.resize(n);
    fr.haloFalloff.resize(n);
    float ring_r = 0.0f, ring_g = 0.0f, ring_b = 0.0f, ring_count = 0.0f;
    float max_b = 0.0f;
    for (size_t iy = 0; iy < rh; ++iy) {
        const float Y = static_cast<float>(fr.y0 + static_cast<int>(iy));
        const float ny = (Y - fr.centerY) / fr.radiusY;
        const float ny2 = ny * ny;
        const float top_factor = ny < -0.45f ? 0.45f : 1.0f;
        for (size_t ix = 0; ix < rw; ++ix) {
            const size_t k = iy * rw + ix;
            const float X = static_cast<float>(fr.x0 + static_cast<int>(ix));
            const float nx = (X - fr.centerX) / fr.radiusX;
            const float r = std::sqrt((nx * nx) + ny2);
            const float* px = &fr.orig[k * 3];
            const float T = tone(px[0], px[1], px[2]);

            const float q = clamp_unit((r - 0.92f) / fr.edgeWidth);
            // Fades from 1 at r = 0.92 to 0 at 0.92 + edgeWidth, levelling off at both ends; q =
            // 0.5 gives 0.5.
            const float A = 1.0f - ((((q * 6.0f) - 15.0f) * q + 10.0f) * ((q * q) * q));
            const float d = greater_of(r - 0.92f, 0.0f);
            const float D = std::exp((d * d) / -0.1568f);
            const float t = clamp_unit((T - 0.015f) / 0.060000002f);
            // Weighs 1 for tones up to 0.015 and 0 from 0.075 on; in the upper part of the ellipse
            // top_factor lowers the peak to 0.45.
            const float C = (1.0f - smoothstep_unit(t)) * top_factor;
            // A fully dark pixel keeps a blur weight of 0.12, or 0.604 where top_factor applies;
            // past r = 1.04 the weight is 0.
            const float b = ((C * -0.88f) + 1.0f) * (r <= 1.04f ? 1.0f : 0.0f);
            const float B = clamp_unit(b);

            fr.ellipseMask[k] = A;
            fr.haloFalloff[k] = D;
            fr.darkWeight[k] = C;
            fr.blurWeight[k] = B;
            if (B > max_b)
                max_b = B;
            // Samples a ring outside the ellipse, leaving out dark pixels so that they do not pull
            // the average colour down.
            if (r >= 1.15f && r <= 1.65f && C < 0.35f) {
                ring_r += px[0];
                ring_g += px[1];
                ring_b += px[2];
                ring_count += 1.0f;
            }
        }
    }
    // With eight samples or fewer ringColor keeps its initial value.
    if (ring_count > 8.0f) {
        fr.ringColor[0] = ring_r / ring_count;
        fr.ringColor[1] = ring_g / ring_count;
        fr.ringColor[2] = ring_b / ring_count;
    }
    // A region with (almost) no blur weight, e.g. all dark, is blurred under the ellipse instead.
    if (max_b < 0.05f)
        fr.blurWeight = fr.ellipseMask;
    fr.veiled.assign(n * 3, 0.0f);
    return fr;
}
