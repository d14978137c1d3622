/*
 * Renders the look row by row as the blur delivers its rows, so a single row buffer serves the
 * whole region. The sink's span picks the columns; those are divided out of the premultiplied
 * blur, tinted, and handed over with take. The unblurred row sets the strength of the tint and is
 * therefore read before take.
 */
#include "soft_halo.h"

#include "float4.h"
#include "gaussian_blur.h"
#include "pass_timing.h"

namespace vantorelle::sidecar {

namespace {

// P5 per pixel: a slight lift towards white, then a pull towards the ring colour. `v` holds the
// blurred colour and receives the result.
template <class V>
inline void halo_pixels(const float* orig, const float ring[3], float* v_rgb)
{
    V o_r, o_g, o_b;
    load_rgb(orig, o_r, o_g, o_b);
    const V T = tone(o_r, o_g, o_b);
    const V t = ramp_unit(T - 0.02f, 0.08f);
    // q starts at 0.25, so even the darkest tones get a quarter of the lift and the pull.
    const V q = (smoothstep_unit(t) * 0.75f) + 0.25f;
    const V a = q * 0.02f;
    const V keep = (q * -0.06f) + 1.0f;
    const V pull = q * 0.06f;
    const V zero = lanes_of<V>(0.0f);
    V v[3];
    load_rgb(v_rgb, v[0], v[1], v[2]);
    for (int c = 0; c < 3; ++c) {
        V x = (greater_of(1.0f - v[c], zero) * a) + v[c];
        x = (x * keep) + (pull * ring[c]);
        v[c] = clamp_to(x, 100.0f);
    }
    store_rgb(v_rgb, v[0], v[1], v[2]);
}

}  // namespace

void render_soft_halo(const FaceRegion& fr, VeiledRows& out)
{
    const size_t w = static_cast<size_t>(fr.width);
    FloatBuffer row(w * 3);
    blur_region_rows(fr, fr.sigma * 1.25f, premultiplied_rows(fr, fr.blurWeight.data()),
                     [&](int iy, const float* pm) {
                         const VeiledRows::Span s = out.span(iy);
                         if (s.begin >= s.end)
                             return;
                         const float* orig = fr.orig_row(iy);
                         const size_t begin = static_cast<size_t>(s.begin), end = static_cast<size_t>(s.end);
                         normalise(pm, orig, row.data(), begin, end);
                         size_t ix = begin;
                         // A span can begin at any column, so the groups are counted from there:
                         // columns 3 to 11 make groups at 3 and 7, and column 11 is left to the
                         // scalar loop.
                         for (; ix + 4 <= end; ix += 4)
                             halo_pixels<Float4>(orig + ix * 3, fr.ringColor, &row[ix * 3]);
                         for (; ix < end; ++ix)
                             halo_pixels<float>(orig + ix * 3, fr.ringColor, &row[ix * 3]);
                         // `row` is indexed by region column, but take expects its first value to
                         // belong to the span's first column.
                         out.take(iy, &row[begin * 3]);
                     });
    pass_done("blur, halo and blend");
}

}  // namespace vantorelle::sidecar
