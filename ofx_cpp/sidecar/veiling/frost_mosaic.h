// P4, frost mosaic: square cells, each showing the pixel at its centre of a blurred face. Also the
// look of every frame of the mosaic mode.
#pragma once

#include "face_region.h"

namespace vantorelle::sidecar {

void render_frost_mosaic(FaceRegion& region);

}  // namespace vantorelle::sidecar
