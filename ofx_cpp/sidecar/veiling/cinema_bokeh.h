// P1, cinema bokeh: the face under a weighted blur of its own sigma.
#pragma once

#include "face_region.h"
#include "veiled_rows.h"

namespace vantorelle::sidecar {

void render_cinema_bokeh(const FaceRegion& region, VeiledRows& out);

}  // namespace vantorelle::sidecar
