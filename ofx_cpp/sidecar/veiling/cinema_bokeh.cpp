#include "cinema_bokeh.h"

#include "pass_timing.h"

namespace vantorelle::sidecar {

void render_cinema_bokeh(FaceRegion& fr)
{
    blur_region(fr, fr.orig.data(), fr.blurWeight.data(), fr.sigma, fr.veiled);
    pass_done("blur");
}

}  // namespace vantorelle::sidecar
