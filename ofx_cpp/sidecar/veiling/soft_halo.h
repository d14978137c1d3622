// P5, soft halo: a wider blur, lifted slightly towards white and pulled towards the ring colour.
#pragma once

#include "face_region.h"
#include "veiled_rows.h"

namespace vantorelle::sidecar {

void render_soft_halo(const FaceRegion& region, VeiledRows& out);

}  // namespace vantorelle::sidecar
