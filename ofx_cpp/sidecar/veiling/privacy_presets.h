// The per-face veiling loop, the privacy looks P1, P3, P4 and P5, and the composite
// that blends a veiled face back into the working image.
#pragma once

#include <string>
#include <vector>

#include "face_region.h"
#include "veil_faces.h"

namespace vantorelle::sidecar {

// Fills region.veiled with the look that `preset` names ("P2" to "P5" exactly, else P1).
void render_face_preset(FaceRegion& region, const VeilScale& veil_scale, const std::string& preset);

// Blends region.veiled into `working` (frame_width pixels per row) through the soft alpha.
void composite_face_region(std::vector<float>& working, int frame_width, const FaceRegion& region,
                           const VeilScale& veil_scale, const std::string& preset);

void render_cinema_bokeh(FaceRegion& region);  // P1
void render_natural_veil(FaceRegion& region);  // P3
void render_frost_mosaic(FaceRegion& region);  // P4
void render_soft_halo(FaceRegion& region);     // P5

}  // namespace vantorelle::sidecar
