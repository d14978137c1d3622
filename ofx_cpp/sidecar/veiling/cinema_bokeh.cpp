/*
 * Blurs the region's pixels, premultiplied by the blur weight, at the region's own sigma, and
 * passes on each row's span as it arrives, so no whole blurred image is kept here.
 */
#include "cinema_bokeh.h"

#include "gaussian_blur.h"
#include "pass_timing.h"

namespace vantorelle::sidecar {

void render_cinema_bokeh(const FaceRegion& fr, VeiledRows& out)
{
    const size_t w = static_cast<size_t>(fr.width);
    FloatBuffer row(w * 3);
    blur_region_rows(fr, fr.sigma, premultiplied_rows(fr, fr.blurWeight.data()),
                     [&](int iy, const float* pm) {
                         const VeiledRows::Span s = out.span(iy);
                         if (s.begin >= s.end)
                             return;
                         normalise(pm, fr.orig_row(iy), row.data(),
                                   static_cast<size_t>(s.begin), static_cast<size_t>(s.end));
                         // The row buffer is indexed by region column, but take() expects its
                         // first pixel at s.begin: a span of {10, 50} passes &row[30].
                         out.take(iy, &row[static_cast<size_t>(s.begin) * 3]);
                     });
    pass_done("blur and blend");
}

}  // namespace vantorelle::sidecar
