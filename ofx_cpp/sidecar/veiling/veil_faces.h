// Veils every face of the working image in place with the effective preset.
#pragma once

#include <string>
#include <vector>

#include "detection/face_box.h"

namespace vantorelle::sidecar {

// working: W x H x 3 linear floats (R, G, B), row 0 at the top; faces highest score first.
void veil_faces(std::vector<float>& working, int W, int H, const std::vector<FaceBox>& faces,
                const std::string& preset);

}  // namespace vantorelle::sidecar
