// A rectangle of the picture in working-image coordinates (row 0 at the top).
#pragma once

namespace vantorelle::sidecar {

struct PixelRect {
    int x0 = 0;
    int y0 = 0;
    int width = 0;
    int height = 0;
};

}  // namespace vantorelle::sidecar
