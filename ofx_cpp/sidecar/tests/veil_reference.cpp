/*
 * Blurs or stylises elliptical areas around face boxes in an interleaved RGB float image, in
 * place. For each box, veil crops a padded region and derives its per-pixel masks, fills a
 * replacement image according to the preset string, then blends that image back through the soft
 * ellipse. The Region carries all state between these three steps, so they must run in the order
 * build_region, render, composite. Every preset rests on one primitive, a weighted blur built on a
 * three-pass box blur. Faces are handled one after another on the same buffer, so where regions
 * overlap a later face reads pixels already changed by an earlier one.
 */
#include "veil_reference.h"

#include <algorithm>
#include <cmath>

#include "veiling/frosted_glass.h"

namespace ref {

using namespace vantorelle::sidecar;
namespace {

// Limits v to 0..hi. NaN fails both comparisons and passes through unchanged.
float clampf(float v, float hi)
{
    if (v < 0.0f)
        return 0.0f;
    return hi < v ? hi : v;
}
// Smoothstep polynomial 3t² - 2t³. It expects t already clamped to 0..1, which callers do with
// clampf.
float sstep(float t) { return (3.0f - (t + t)) * (t * t); }
// Weighted channel sum used as brightness. The weights add up to 1, so a grey pixel keeps its
// value; the negative blue weight can push saturated blues below zero, hence the floor.
float tone3(const float* p)
{
    float t = ((0.2741185f * p[0]) + (0.8736319f * p[1])) + (-0.14775041f * p[2]);
    return t > 0.0f ? t : 0.0f;
}
float greater(float a, float b) { return a > b ? a : b; }
int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

// Approximates a Gaussian with three box passes, each horizontal from img into scratch and then
// vertical back into img. The cost per pixel does not grow with sigma because each window is a
// running sum. Samples beyond the border repeat the edge pixel.
void box_blur(std::vector<float>& img, int width, int height, int ch, float sigma)
{
    if (sigma < 0.8f)
        return;
    float v = (12.0f * sigma) * sigma;
    // Ideal box width for three equal passes. Real widths must be odd, so the passes mix wl and wl
    // + 2. For sigma 8, v is 768 and ideal is about 16.03, giving wl 15 and wu 17.
    float ideal = std::sqrt(v / 3.0f + 1.0f);
    int wl = (int)std::floor(ideal);
    if (wl % 2 == 0)
        wl -= 1;
    if (wl < 1)
        wl = 1;
    int wu = wl + 2;
    float g = (float)wl;
    float num = ((v + (-3.0f * g) * g) + (-12.0f * g)) + (-9.0f);
    float den = g * (-4.0f) + (-4.0f);
    // Number of passes that use the narrower box. For sigma 8 this is -96 / -64 = 1.5, rounded to
    // 2, so the widths are 15, 15, 17. Since wl is at least 1, den is at most -8 and never zero.
    int m = (int)std::round(num / den);
    std::vector<float> scratch(img.size());
    auto at = [&](std::vector<float>& b, int x, int y, int k) -> float& { return b[((size_t)y * width + x) * ch + k]; };
    for (int j = 0; j < 3; ++j) {
        int wd = j < m ? wl : wu;
        int r = wd / 2;
        // A width of 1 would give radius 0, so each pass is raised to at least a 3-wide box.
        if (r < 1)
            r = 1;
        float inv = 1.0f / (float)(2 * r + 1);
        for (int y = 0; y < height; ++y) {
            for (int k = 0; k < ch; ++k) {
                float S = 0.0f;
                for (int c = -r; c <= r; ++c)
                    S = S + at(img, clampi(c, 0, width - 1), y, k);
                for (int x = 0; x < width; ++x) {
                    // Store the mean before sliding: S covers x - r to x + r here, and diff then
                    // adds the entering sample and drops the leaving one. Both indices clamp
                    // exactly as in the initial sum, which keeps S consistent at the borders.
                    at(scratch, x, y, k) = inv * S;
                    float diff = at(img, std::min(x + r + 1, width - 1), y, k) - at(img, std::max(x - r, 0), y, k);
                    S = S + diff;
                }
            }
        }
        for (int x = 0; x < width; ++x) {
            for (int k = 0; k < ch; ++k) {
                float S = 0.0f;
                for (int c = -r; c <= r; ++c)
                    S = S + at(scratch, x, clampi(c, 0, height - 1), k);
                for (int y = 0; y < height; ++y) {
                    at(img, x, y, k) = S * inv;
                    float diff =
                        at(scratch, x, std::min(y + r + 1, height - 1), k) - at(scratch, x, std::max(y - r, 0), k);
                    S = S + diff;
                }
            }
        }
    }
}

// Blurs RGB so that each pixel contributes in proportion to its weight. Colour is multiplied by
// weight, colour and weight are blurred together, and the result is divided by the blurred weight,
// so zero-weight pixels do not bleed into their neighbours or darken them.
std::vector<float> weighted_blur(const float* rgb, const float* weights, int width, int height, float sigma)
{
    size_t n = (size_t)width * height;
    std::vector<float> four(n * 4);
    for (size_t i = 0; i < n; ++i) {
        float w = weights[i];
        four[i * 4 + 0] = rgb[i * 3 + 0] * w;
        four[i * 4 + 1] = rgb[i * 3 + 1] * w;
        four[i * 4 + 2] = rgb[i * 3 + 2] * w;
        four[i * 4 + 3] = w;
    }
    box_blur(four, width, height, 4, sigma);
    std::vector<float> out(n * 3);
    for (size_t i = 0; i < n; ++i) {
        float wb = four[i * 4 + 3];
        for (int c = 0; c < 3; ++c) {
            // With almost no weight nearby the division would be unstable, so the source pixel is
            // kept.
            if (wb > 0.0001f) {
                float q = 1.0f / wb;
                out[i * 3 + c] = four[i * 4 + c] * q;
            } else {
                out[i * 3 + c] = rgb[i * 3 + c];
            }
        }
    }
    return out;
}

// Fills fr with the crop, its masks and the average surrounding colour. Returns false when the
// part of the crop inside the frame is under 8 pixels in either direction; fr is then only partly
// filled and must not be rendered.
bool build_region(const std::vector<float>& working, int W, int H, const FaceBox& f, const VeilScale& vs,
                  const std::string& preset, Region& fr)
{
    fr.faceWidth = greater(f.x2 - f.x1, 1.0f);
    fr.faceHeight = greater(f.y2 - f.y1, 1.0f);
    fr.centerX = (f.x2 + f.x1) * 0.5f;
    fr.centerY = (f.y2 + f.y1) * 0.5f;
    fr.sigma = vs.minSigma > 0.205f * fr.faceWidth ? vs.minSigma : 0.205f * fr.faceWidth;
    // Padding leaves room for the mask's fade and the ring sampled below. For a 200 x 200 face
    // centred at x = 500 with sigma 41, pad is max(110, 90.2) = 110, so the crop spans x 260 to
    // 740.
    float pad = greater(0.55f * greater(fr.faceWidth, fr.faceHeight), 2.2f * fr.sigma);
    int left = (int)std::floor((fr.centerX - 0.65f * fr.faceWidth) - pad);
    if (!(left > 0))
        left = 0;
    int top = (int)std::floor((fr.centerY - 0.68f * fr.faceHeight) - pad);
    if (!(top > 0))
        top = 0;
    int right = (int)std::ceil((fr.centerX + 0.65f * fr.faceWidth) + pad);
    if (W < right)
        right = W;
    int bottom = (int)std::ceil((fr.centerY + 0.68f * fr.faceHeight) + pad);
    if (H < bottom)
        bottom = H;
    fr.x0 = left;
    fr.y0 = top;
    fr.width = right - left;
    fr.height = bottom - top;
    // A box outside the frame can give a negative size here, so this test must precede the
    // conversion to size_t below.
    if (fr.width < 8 || fr.height < 8)
        return false;
    size_t n = (size_t)fr.width * fr.height;
    fr.orig.assign(n * 3, 0.0f);
    for (int iy = 0; iy < fr.height; ++iy)
        for (int ix = 0; ix < fr.width; ++ix)
            for (int c = 0; c < 3; ++c)
                fr.orig[((size_t)iy * fr.width + ix) * 3 + c] =
                    working[((size_t)(fr.y0 + iy) * W + (fr.x0 + ix)) * 3 + c];
    fr.radiusX = 0.56f * fr.faceWidth > 8.0f ? 0.56f * fr.faceWidth : 8.0f;
    fr.radiusY = 0.58f * fr.faceHeight > 8.0f ? 0.58f * fr.faceHeight : 8.0f;
    // Width of the mask's fade, in units of the ellipse radius. The mask is 1 up to r = 0.92 and
    // reaches 0 at about 1.36 for P3, 1.42 for P5 and 1.24 otherwise.
    fr.edgeWidth = preset == "P3" ? 0.44f : (preset == "P5" ? 0.49999994f : 0.32f);
    fr.ellipseMask.assign(n, 0.0f);
    fr.blurWeight.assign(n, 0.0f);
    fr.darkWeight.assign(n, 0.0f);
    fr.haloFalloff.assign(n, 0.0f);
    float sr = 0.0f, sg = 0.0f, sb = 0.0f, count = 0.0f;
    for (int iy = 0; iy < fr.height; ++iy) {
        for (int ix = 0; ix < fr.width; ++ix) {
            size_t k = (size_t)iy * fr.width + ix;
            float Y = (float)(fr.y0 + iy);
            float X = (float)(fr.x0 + ix);
            float ny = (Y - fr.centerY) / fr.radiusY;
            // Weakens the dark weight in the upper part of the ellipse, so dark pixels there count
            // for more in the blur than dark pixels lower down.
            float topf = ny < -0.45f ? 0.45f : 1.0f;
            float nx = (X - fr.centerX) / fr.radiusX;
            float r = std::sqrt((nx * nx) + (ny * ny));
            const float* o = &fr.orig[k * 3];
            float T = tone3(o);
            float q = clampf((r - 0.92f) / fr.edgeWidth, 1.0f);
            // Quintic fade with zero slope at both ends, so the mask shows no visible crease where
            // it starts or stops.
            float A = 1.0f - ((((q * 6.0f) - 15.0f) * q + 10.0f) * ((q * q) * q));
            float d = r - 0.92f > 0.0f ? r - 0.92f : 0.0f;
            float D = std::exp((d * d) / -0.1568f);
            float t = clampf((T - 0.015f) / 0.060000002f, 1.0f);
            // Dark weight: topf at tone 0.015 or below, falling to 0 at tone 0.075.
            float C = (1.0f - sstep(t)) * topf;
            // Blur weight: dark pixels count less, and anything past r = 1.04 counts nothing,
            // which keeps the background out of the blur. A black pixel gets 0.12, or about 0.60
            // where topf is 0.45.
            float b = ((C * -0.88f) + 1.0f) * (r <= 1.04f ? 1.0f : 0.0f);
            float B = clampf(b, 1.0f);
            fr.ellipseMask[k] = A;
            fr.haloFalloff[k] = D;
            fr.darkWeight[k] = C;
            fr.blurWeight[k] = B;
            // Collects the colour of a ring just outside the ellipse, skipping dark pixels. The
            // mean later tints the P2 and P5 results.
            if (r >= 1.15f && r <= 1.65f && C < 0.35f) {
                sr = sr + o[0];
                sg = sg + o[1];
                sb = sb + o[2];
                count = count + 1.0f;
            }
        }
    }
    // At least nine samples are required for the mean; otherwise a fixed near-grey is used.
    if (count > 8.0f) {
        fr.ringColor[0] = sr / count;
        fr.ringColor[1] = sg / count;
        fr.ringColor[2] = sb / count;
    } else {
        fr.ringColor[0] = 0.25f;
        fr.ringColor[1] = 0.24f;
        fr.ringColor[2] = 0.23f;
    }
    float maxB = 0.0f;
    for (float B : fr.blurWeight)
        if (B > maxB)
            maxB = B;
    // Inside r = 1.04 the weight is at least 0.12, so this applies when the clipped crop holds no
    // pixel that close to the centre. The ellipse mask then serves as the weight.
    if (maxB < 0.05f)
        fr.blurWeight = fr.ellipseMask;
    fr.veiled.assign(n * 3, 0.0f);
    return true;
}

namespace {

// Frosted look: a lightly blurred image is sampled at noise-displaced positions, mixed 35/65 with
// a heavier blur, then given glow, tint and grain.
void render_p2(Region& fr, const VeilScale& vs)
{
    int w = fr.width, h = fr.height;
    std::vector<float> soft = weighted_blur(fr.orig.data(), fr.blurWeight.data(), w, h, greater(0.09f * fr.faceWidth, 4.0f));
    std::vector<float> base = weighted_blur(fr.orig.data(), fr.blurWeight.data(), w, h, fr.sigma);
    std::vector<float> hl(soft.size());
    for (size_t k = 0; k < soft.size() / 3; ++k) {
        // Keeps only highlights, ramping in from tone 0.45 to 1.05, as the source for the wide
        // glow.
        float t = clampf((tone3(&soft[k * 3]) - 0.45f) / 0.59999996f, 1.0f);
        float hh = sstep(t);
        for (int c = 0; c < 3; ++c)
            hl[k * 3 + c] = soft[k * 3 + c] * hh;
    }
    std::vector<float> glow =
        weighted_blur(hl.data(), fr.blurWeight.data(), w, h, greater(0.24f * fr.faceWidth, 1.15f * fr.sigma));
    float amp = greater(0.022f * fr.faceWidth, 2.0f);
    const float wts[5] = {0.12f, 0.22f, 0.32f, 0.22f, 0.12f};
    auto S = [&](int x, int y, int c) { return soft[((size_t)y * w + x) * 3 + c]; };
    for (int iy = 0; iy < h; ++iy) {
        for (int ix = 0; ix < w; ++ix) {
            size_t k = (size_t)iy * w + ix;
            float Xf = (float)(fr.x0 + ix), Yf = (float)(fr.y0 + iy);
            // Noise is sampled in frame coordinates, so the pattern stays fixed to the image
            // rather than to the crop. Scaling y by 0.32 stretches it vertically.
            float u = Xf / vs.noiseCell;
            float v = (Yf * 0.32f) / vs.noiseCell;
            float gx = frost_noise(u + 0.5f, v) - frost_noise(u - 0.5f, v);
            float gy = frost_noise(u, v + 0.5f) - frost_noise(u, v - 0.5f);
            // The small constant keeps len above zero where the noise is flat, since it divides
            // the smear direction below.
            float len = std::sqrt((gx * gx + gy * gy) + 0.00001f);
            // Displacement and smear fade out in dark areas and towards the mask edge.
            float wgt = (1.0f - fr.darkWeight[k]) * fr.ellipseMask[k];
            float bx = (float)ix + wgt * (gx * amp);
            float by = (float)iy + wgt * (gy * amp);
            // Unit vector perpendicular to the noise gradient. The position is shifted along the
            // gradient, while the five taps spread along this direction; their weights sum to 1,
            // so brightness is preserved.
            float dx = (-gy) / len, dy = gx / len;
            float acc[3] = {0.0f, 0.0f, 0.0f};
            for (int i = -2; i <= 2; ++i) {
                float t = ((float)i * vs.smearTap) * wgt;
                float x = t * dx + bx, y = t * dy + by;
                x = clampf(x, (float)(w - 1));
                y = clampf(y, (float)(h - 1));
                int xa = (int)std::floor(x), ya = (int)std::floor(y);
                // On the last column or row the second sample repeats the first, which keeps
                // bilinear reads inside the crop.
                int xb = std::min(xa + 1, w - 1), yb = std::min(ya + 1, h - 1);
                float fx = x - (float)xa, fy = y - (float)ya;
                for (int c = 0; c < 3; ++c) {
                    float top = S(xa, ya, c) + (S(xb, ya, c) - S(xa, ya, c)) * fx;
                    float bottom = S(xa, yb, c) + (S(xb, yb, c) - S(xa, yb, c)) * fx;
                    float sample = top + (bottom - top) * fy;
                    acc[c] = acc[c] + wts[i + 2] * sample;
                }
            }
            // Tone of the original pixel drives glow, lift and tint, so dark pixels receive little
            // of each.
            float q = sstep(clampf((tone3(&fr.orig[k * 3]) - 0.02f) / 0.075f, 1.0f));
            float m = (q * 0.75f + 0.25f) * 0.025f;
            float g = q * 0.24f;
            float l = q * 0.018f;
            float mix[3], col[3];
            for (int c = 0; c < 3; ++c)
                mix[c] = acc[c] * 0.35f + base[k * 3 + c] * 0.65f;
            col[0] = g * glow[k * 3 + 0] + (q * 0.018000007f + 1.0f) * mix[0];
            col[1] = g * glow[k * 3 + 1] + mix[1];
            col[2] = g * glow[k * 3 + 2] + (q * (-0.037999988f) + 1.0f) * mix[2];
            for (int c = 0; c < 3; ++c) {
                // Lifts values below 1 towards 1, leaves brighter ones alone, then blends slightly
                // towards the ring colour.
                float cc = (col[c] + l * greater(1.0f - col[c], 0.0f)) * (1.0f - m) + m * fr.ringColor[c];
                col[c] = clampf(cc, 100.0f);
            }
            float t2 = tone3(col);
            float gq = sstep(clampf((t2 - 0.002f) / 0.023f, 1.0f)) * 0.014f;
            float nz = grain_noise(Xf, Yf);
            // Grain is one multiplier shared by all channels, so it changes brightness and not
            // hue. At tone 0.18 its strength is 0.5 * 0.014 = 0.007.
            float f = ((t2 / (t2 + 0.18f)) * gq) * ((nz + nz) - 1.0f) + 1.0f;
            for (int c = 0; c < 3; ++c)
                fr.veiled[k * 3 + c] = clampf(col[c] * f, 100.0f);
        }
    }
}

}  // namespace

// Fills fr.veiled, which build_region has already sized. An unrecognised preset gets the plain
// weighted blur of the final branch.
void render(Region& fr, const VeilScale& vs, const std::string& preset)
{
    int w = fr.width, h = fr.height;
    size_t n = (size_t)w * h;
    if (preset == "P2") {
        render_p2(fr, vs);
    } else if (preset == "P3") {
        std::vector<float> base = weighted_blur(fr.orig.data(), fr.blurWeight.data(), w, h, fr.sigma);
        std::vector<float> bright(n * 3);
        for (size_t e = 0; e < n * 3; ++e) {
            float b = fr.orig[e] - 0.65f;
            bright[e] = b > 0.0f ? b : 0.0f;
        }
        // Uniform weights let bright pixels anywhere in the crop feed the halo, including those
        // the blur weight excludes.
        std::vector<float> ones(n, 1.0f);
        float s1 = 0.1f * fr.faceWidth > 4.0f ? 0.1f * fr.faceWidth : 4.0f;
        float s2 = 0.24f * fr.faceWidth > 10.0f ? 0.24f * fr.faceWidth : 10.0f;
        std::vector<float> g1 = weighted_blur(bright.data(), ones.data(), w, h, s1);
        std::vector<float> g2 = weighted_blur(bright.data(), ones.data(), w, h, s2);
        for (size_t k = 0; k < n; ++k) {
            float hh = fr.haloFalloff[k] * 0.22f;
            for (int c = 0; c < 3; ++c) {
                size_t e = k * 3 + c;
                fr.veiled[e] = clampf((((0.6f * g1[e]) + (0.4f * g2[e])) * hh) + base[e], 100.0f);
            }
        }
    } else if (preset == "P4") {
        std::vector<float> bl = weighted_blur(fr.orig.data(), fr.blurWeight.data(), w, h, greater(0.12f * fr.faceWidth, 4.0f));
        int cell = (int)std::round(fr.faceWidth * 0.072f);
        // Sets a minimum block size of 6, which also keeps the modulo below from dividing by zero.
        if (cell < 7)
            cell = 6;
        int half = cell / 2;
        for (int iy = 0; iy < h; ++iy)
            for (int ix = 0; ix < w; ++ix) {
                // Every pixel in a block copies the blurred pixel near the block's centre. With a
                // face width of 200, cell is 14 and half is 7, so ix = 30 reads column 35. The
                // clamp handles a partial last block.
                int sx = std::min(ix - (ix % cell) + half, w - 1);
                int sy = std::min(iy - (iy % cell) + half, h - 1);
                for (int c = 0; c < 3; ++c)
                    fr.veiled[((size_t)iy * w + ix) * 3 + c] = bl[((size_t)sy * w + sx) * 3 + c];
            }
    } else if (preset == "P5") {
        const std::vector<float> blurred = weighted_blur(fr.orig.data(), fr.blurWeight.data(), w, h, fr.sigma * 1.25f);
        fr.veiled.assign(blurred.begin(), blurred.end());
        for (size_t k = 0; k < n; ++k) {
            float T = tone3(&fr.orig[k * 3]);
            float t = clampf((T - 0.02f) / 0.08f, 1.0f);
            float q = (sstep(t) * 0.75f) + 0.25f;
            float a = q * 0.02f;
            for (int c = 0; c < 3; ++c) {
                float v = fr.veiled[k * 3 + c];
                // Lifts values below 1, then mixes in up to 6% ring colour. With q = 1, v = 0.5
                // and a ring value of 0.25, v becomes 0.51 and then 0.4944.
                v = (greater(1.0f - v, 0.0f) * a) + v;
                v = (v * ((q * -0.06f) + 1.0f)) + ((q * 0.06f) * fr.ringColor[c]);
                fr.veiled[k * 3 + c] = clampf(v, 100.0f);
            }
        }
    } else {
        const std::vector<float> blurred = weighted_blur(fr.orig.data(), fr.blurWeight.data(), w, h, fr.sigma);
        fr.veiled.assign(blurred.begin(), blurred.end());
    }
}

// Blends the veiled crop into the frame. W must be the row width used when the region was built.
void composite(std::vector<float>& working, int W, const Region& fr, const VeilScale& vs,
               const std::string& preset)
{
    std::vector<float> cb(fr.darkWeight.begin(), fr.darkWeight.end());
    // Softens a copy of the dark weight so that opacity changes gradually around dark details.
    box_blur(cb, fr.width, fr.height, 1, vs.edgeSigma);
    float kEdge = preset == "P3" ? -0.4f : -0.35f;
    for (int iy = 0; iy < fr.height; ++iy)
        for (int ix = 0; ix < fr.width; ++ix) {
            size_t k = (size_t)iy * fr.width + ix;
            // Dark areas receive a less opaque veil: where the blurred dark weight is 1 and the
            // mask is 1, alpha is 0.65, or 0.6 for P3.
            float alpha = clampf(((cb[k] * kEdge) + 1.0f) * fr.ellipseMask[k], 1.0f);
            if (alpha > 0.0001f)
                for (int c = 0; c < 3; ++c)
                    working[((size_t)(fr.y0 + iy) * W + fr.x0 + ix) * 3 + c] =
                        (fr.orig[k * 3 + c] * (1.0f - alpha)) + (fr.veiled[k * 3 + c] * alpha);
        }
}

void veil(std::vector<float>& working, int W, int H, const std::vector<FaceBox>& faces, const std::string& preset)
{
    if (faces.empty())
        return;
    VeilScale vs;
    // Pixel-based sizes scale with frame width relative to 1920, each with a lower limit. At 3840
    // they are 15, 7, 3.6 and 7.6; at 960 all four sit at their limits.
    vs.scale = (float)W / 1920.0f;
    vs.minSigma = 7.5f * vs.scale > 8.0f ? 7.5f * vs.scale : 8.0f;
    vs.noiseCell = 3.5f * vs.scale > 2.2f ? 3.5f * vs.scale : 2.2f;
    vs.smearTap = 1.8f * vs.scale > 1.2f ? 1.8f * vs.scale : 1.2f;
    vs.edgeSigma = 3.8f * vs.scale > 2.0f ? 3.8f * vs.scale : 2.0f;
    for (const FaceBox& f : faces) {
        Region fr;
        if (!build_region(working, W, H, f, vs, preset, fr))
            continue;
        render(fr, vs, preset);
        composite(working, W, fr, vs, preset);
    }
}

}  // namespace ref
