// P5, soft halo: a wider blur, lifted slightly towards white and pulled towards the ring colour.
#pragma once

#include "face_region.h"

namespace vantorelle::sidecar {

void render_soft_halo(FaceRegion& region);

}  // namespace vantorelle::sidecar
