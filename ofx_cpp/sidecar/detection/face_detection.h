// Face detection: a reduced 8-bit BGR copy of the working image, run through YuNet.
#pragma once

#include <cstdint>
#include <vector>

#include "face_box.h"

namespace ncnn {
class Net;
}

namespace vantorelle::sidecar {

struct DetectionImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> pixels;  // rows from the top, B, G, R per pixel
};

// working: W x H x 3 linear floats (R, G, B), row 0 at the top.
DetectionImage build_detection_image(const std::vector<float>& working, int W, int H);

// Faces in frame pixels, highest score first; empty when the model is not loaded.
std::vector<FaceBox> detect_faces(const ncnn::Net& net, bool yunet_loaded,
                                  const DetectionImage& image, int W, int H);

}  // namespace vantorelle::sidecar
