#include "natural_veil.h"

#include "float4.h"
#include "gaussian_blur.h"
#include "pass_timing.h"

namespace vantorelle::sidecar {

namespace {

// P3 per pixel: the two highlight glows, faded by the halo falloff, over the base blur. `base`
// receives the result.
template <class V>
inline void glow_pixels(const float* halo, const float* g1, const float* g2, float* base)
{
    const V h = load_lanes<V>(halo) * 0.22f;
    V b[3], a[3], c2[3];
    load_rgb(base, b[0], b[1], b[2]);
    load_rgb(g1, a[0], a[1], a[2]);
    load_rgb(g2, c2[0], c2[1], c2[2]);
    for (int c = 0; c < 3; ++c)
        b[c] = clamp_to((((0.6f * a[c]) + (0.4f * c2[c])) * h) + b[c], 100.0f);
    store_rgb(base, b[0], b[1], b[2]);
}

// The parts of orig above 0.65, pixels [begin, end).
void bright_pixels(const float* orig, float* bright, size_t begin, size_t end)
{
    for (size_t e = begin * 3; e < end * 3; ++e) {
        const float b = orig[e] - 0.65f;
        bright[e] = b > 0.0f ? b : 0.0f;
    }
}

}  // namespace

void render_natural_veil(const FaceRegion& fr, VeiledRows& out)
{
    const size_t w = static_cast<size_t>(fr.width);
    const size_t row_len = w * 3;
    auto span_of = [&](int iy, size_t& begin, size_t& end) {
        const VeiledRows::Span s = out.span(iy);
        begin = static_cast<size_t>(s.begin);
        end = static_cast<size_t>(s.end);
        return begin < end;
    };

    // The base blur, divided only where the composite will look.
    FloatBuffer base(region_pixels(fr) * 3);
    blur_region_rows(fr, fr.sigma, premultiplied_rows(fr, fr.blurWeight.data()),
                     [&](int iy, const float* pm) {
                         size_t begin, end;
                         const size_t r0 = static_cast<size_t>(iy) * row_len;
                         if (span_of(iy, begin, end))
                             normalise(pm, fr.orig_row(iy), &base[r0], begin, end);
                     });
    pass_done("blur base");

    // The glows blur the bright parts under a weight of one everywhere; the bright rows are made
    // as the blurs ask for them, and again for the columns that need the unblurred value.
    FloatBuffer bright_in(4 * row_len), ones(4 * w, 1.0f), bright_row(row_len);
    const PremultipliedRows bright_rows = [&](int first, int count, float* scratch) {
        const size_t pixels = static_cast<size_t>(count) * w;
        for (int k = 0; k < count; ++k)
            bright_pixels(fr.orig_row(first + k), &bright_in[static_cast<size_t>(k) * row_len], 0, w);
        premultiply(bright_in.data(), ones.data(), scratch, pixels);
        return static_cast<const float*>(scratch);
    };
    // A blurred glow row, divided where the composite will look, into `glow` (indexed by column).
    auto glow_row = [&](int iy, const float* pm, float* glow, size_t& begin, size_t& end) {
        if (!span_of(iy, begin, end))
            return false;
        bright_pixels(fr.orig_row(iy), bright_row.data(), begin, end);
        normalise(pm, bright_row.data(), glow, begin, end);
        return true;
    };
    // Both glows blur the same bright rows, side by side. The first glow's sigma is never the
    // larger, so each of its rows is done no later than the second glow's row, which needs it.
    FloatBuffer g1(region_pixels(fr) * 3);
    HaloFalloff halo(fr);
    FloatBuffer g2_row(row_len), halo_row(w);
    const BlurredRow first_glow = [&](int iy, const float* pm) {
        size_t begin, end;
        glow_row(iy, pm, &g1[static_cast<size_t>(iy) * row_len], begin, end);
    };
    const BlurredRow second_glow_and_blend = [&](int iy, const float* pm) {
        size_t begin, end;
        if (!glow_row(iy, pm, g2_row.data(), begin, end))
            return;
        const size_t r0 = static_cast<size_t>(iy) * row_len;
        halo.row(iy, static_cast<int>(begin), static_cast<int>(end), &halo_row[begin]);
        float* veiled = &base[r0];
        size_t ix = begin;
        for (; ix + 4 <= end; ix += 4)
            glow_pixels<Float4>(&halo_row[ix], &g1[r0 + ix * 3], &g2_row[ix * 3], veiled + ix * 3);
        for (; ix < end; ++ix)
            glow_pixels<float>(&halo_row[ix], &g1[r0 + ix * 3], &g2_row[ix * 3], veiled + ix * 3);
        out.take(iy, veiled + begin * 3);
    };
    blur_region_rows_twice(fr, bright_rows, greater_of(0.1f * fr.faceWidth, 4.0f), first_glow,
                           greater_of(0.24f * fr.faceWidth, 10.0f), second_glow_and_blend);
    pass_done("blur glows, glow and blend");
}

}  // namespace vantorelle::sidecar
