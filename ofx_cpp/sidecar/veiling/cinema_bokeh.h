// P1, cinema bokeh: the face under a weighted blur of its own sigma.
#pragma once

#include "face_region.h"

namespace vantorelle::sidecar {

void render_cinema_bokeh(FaceRegion& region);

}  // namespace vantorelle::sidecar
