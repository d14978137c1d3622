// The composite: a veiled face blended back into the working image through a soft alpha, the
// ellipse mask lowered where the face is dark.
#pragma once

#include <vector>

#include "face_region.h"
#include "look.h"

namespace vantorelle::sidecar {

// working: frame_width pixels per row. Writes only pixels whose alpha is above 0.0001.
void composite_face_region(std::vector<float>& working, int frame_width, const FaceRegion& region,
                           const VeilScale& veil_scale, Look look);

}  // namespace vantorelle::sidecar
