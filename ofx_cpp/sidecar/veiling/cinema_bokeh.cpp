#include "cinema_bokeh.h"

namespace vantorelle::sidecar {

void render_cinema_bokeh(FaceRegion& fr)
{
    blur_region(fr, fr.orig.data(), fr.blurWeight.data(), fr.sigma, fr.veiled);
}

}  // namespace vantorelle::sidecar
