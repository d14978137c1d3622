// P4, frost mosaic: square cells, each showing the pixel at its centre of a blurred face. Also the
// look of every frame of the mosaic mode.
#pragma once

#include "face_region.h"
#include "veiled_rows.h"

namespace vantorelle::sidecar {

void render_frost_mosaic(const FaceRegion& region, VeiledRows& out);

}  // namespace vantorelle::sidecar
