// The per-face loop: each face of the working image, one after another, gets its region, and the
// look's rendering goes through the composite into the working image.
#pragma once

#include <vector>

#include "detection/face_box.h"
#include "face_region.h"
#include "look.h"
#include "veiled_rows.h"

namespace vantorelle::sidecar {

// working: W x H x 3 linear floats (R, G, B), row 0 at the top; faces highest score first.
// Only the rectangles of veiled_parts are read or written. Returns the pieces of rows (one pixel
// high, possibly overlapping) outside which nothing was written: the composite's spans, where a
// face's alpha lets any of its veiled colour through.
std::vector<PixelRect> veil_faces(std::vector<float>& working, int W, int H, const std::vector<FaceBox>& faces,
                                  Look look);

// One rectangle per face that has a region (they may overlap).
std::vector<PixelRect> veiled_parts(int W, int H, const std::vector<FaceBox>& faces);

// Hands the look's veiled image of the region to `out`.
void render_face_preset(const FaceRegion& region, const VeilScale& veil_scale, Look look, VeiledRows& out);

}  // namespace vantorelle::sidecar
