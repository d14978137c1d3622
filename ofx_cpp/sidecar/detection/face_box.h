// One detected face in frame pixels, y downwards from the top row.
#pragma once

namespace vantorelle::sidecar {

struct FaceBox {
    float x1;
    float y1;
    float x2;
    float y2;
    float score;
};

}  // namespace vantorelle::sidecar
