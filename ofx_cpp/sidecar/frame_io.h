// The frame in the shared region and the working image: load before the frame's road, store
// after it.
#pragma once

#include <cstdint>
#include <vector>

#include "shared_frame_header.h"

namespace vantorelle::sidecar {

// working: W x H x 3 floats (R, G, B), row 0 at the top of the picture. Alpha and row padding
// are never touched. bottom_up: region row 0 holds the bottom row of the picture. Float frames
// are copied bit for bit, 8-bit frames decoded from and encoded to sRGB.
void load_frame(const std::uint8_t* region, const FrameLayout& layout, bool bottom_up,
                std::vector<float>& working);
void store_frame(const std::vector<float>& working, std::uint8_t* region, const FrameLayout& layout,
                 bool bottom_up);

}  // namespace vantorelle::sidecar
