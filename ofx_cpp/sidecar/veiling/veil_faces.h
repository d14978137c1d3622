// The per-face loop: each face of the working image, one after another, gets its region, the
// look's rendering and the composite.
#pragma once

#include <vector>

#include "detection/face_box.h"
#include "face_region.h"
#include "look.h"

namespace vantorelle::sidecar {

// working: W x H x 3 linear floats (R, G, B), row 0 at the top; faces highest score first.
void veil_faces(std::vector<float>& working, int W, int H, const std::vector<FaceBox>& faces, Look look);

// Fills region.veiled with the look's renderer.
void render_face_preset(FaceRegion& region, const VeilScale& veil_scale, Look look);

}  // namespace vantorelle::sidecar
