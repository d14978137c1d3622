#include "frost_mosaic.h"

#include <cmath>

#include "pass_timing.h"

namespace vantorelle::sidecar {

void render_frost_mosaic(FaceRegion& fr)
{
    FloatBuffer blurred;
    blur_region(fr, fr.orig.data(), fr.blurWeight.data(), greater_of(0.12f * fr.faceWidth, 4.0f), blurred);
    pass_done("blur");

    // Cells wider than twice any region sample the same pixels, so the cap changes nothing.
    const float cell = std::round(fr.faceWidth * 0.072f);
    int n = cell < 1073741824.0f ? static_cast<int>(cell) : 1073741824;
    if (n < 7)
        n = 6;
    const int half = n / 2;
    const int w = fr.width, h = fr.height;
    for (int iy = 0; iy < h; ++iy) {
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
    pass_done("mosaic");
}

}  // namespace vantorelle::sidecar
