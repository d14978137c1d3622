#include "frost_mosaic.h"

#include <cmath>
#include <vector>

#include "gaussian_blur.h"
#include "pass_timing.h"

namespace vantorelle::sidecar {

void render_frost_mosaic(const FaceRegion& fr, VeiledRows& out)
{
    // Cells wider than twice any region sample the same pixels, so the cap changes nothing.
    const float cell = std::round(fr.faceWidth * 0.072f);
    int n = cell < 1073741824.0f ? static_cast<int>(cell) : 1073741824;
    if (n < 7)
        n = 6;
    const int half = n / 2;
    const int w = fr.width, h = fr.height;
    // The column and the row each pixel shows; a band of n rows shows one row, which the blur
    // hands over no later than the band's last row.
    std::vector<int> sample_x(static_cast<size_t>(w));
    for (int ix = 0; ix < w; ++ix) {
        const int sx = ix - (ix % n) + half;
        sample_x[static_cast<size_t>(ix)] = w - 1 < sx ? w - 1 : sx;
    }
    auto sample_row = [&](int iy) {
        const int sy = iy - (iy % n) + half;
        return h - 1 < sy ? h - 1 : sy;
    };

    // Only the sampled pixels of the sampled rows are divided.
    FloatBuffer samples(static_cast<size_t>(w) * 3), row(static_cast<size_t>(w) * 3);
    blur_region_rows(
        fr, greater_of(0.12f * fr.faceWidth, 4.0f), premultiplied_rows(fr, fr.blurWeight.data()),
        [&](int sy, const float* pm) {
            const int band = sy - sy % n;
            if (sample_row(band) != sy)
                return;
            const float* orig = fr.orig_row(sy);
            for (int sx = half < w - 1 ? half : w - 1;; sx += n) {
                const int x = w - 1 < sx ? w - 1 : sx;
                normalise(pm, orig, samples.data(), static_cast<size_t>(x), static_cast<size_t>(x) + 1);
                if (x == w - 1)
                    break;
            }
            for (int iy = band; iy < band + n && iy < h; ++iy) {
                const VeiledRows::Span s = out.span(iy);
                for (int ix = s.begin; ix < s.end; ++ix) {
                    const float* c = &samples[static_cast<size_t>(sample_x[static_cast<size_t>(ix)]) * 3];
                    float* v = &row[static_cast<size_t>(ix) * 3];
                    v[0] = c[0];
                    v[1] = c[1];
                    v[2] = c[2];
                }
                if (s.begin < s.end)
                    out.take(iy, &row[static_cast<size_t>(s.begin) * 3]);
            }
        });
    pass_done("blur, mosaic and blend");
}

}  // namespace vantorelle::sidecar
