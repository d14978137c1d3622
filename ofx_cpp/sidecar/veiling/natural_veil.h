// P3, natural veil: a blur of the face with a soft glow of its highlights, fading with the halo.
#pragma once

#include "face_region.h"
#include "veiled_rows.h"

namespace vantorelle::sidecar {

void render_natural_veil(const FaceRegion& region, VeiledRows& out);

}  // namespace vantorelle::sidecar
