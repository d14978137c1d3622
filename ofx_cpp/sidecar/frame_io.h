// The frame in the shared region and the working image: load before the frame's road, store
// after it; and the detection image, read from the frame itself.
#pragma once

#include <cstdint>
#include <vector>

#include "detection/face_detection.h"
#include "pixel_rect.h"
#include "shared_frame_header.h"

namespace vantorelle::sidecar {

// working: W x H x 3 floats (R, G, B), row 0 at the top of the picture. Alpha and row padding
// are never touched. bottom_up: region row 0 holds the bottom row of the picture. Float frames
// are copied bit for bit, 8-bit frames decoded from and encoded to sRGB.
void load_frame(const std::uint8_t* region, const FrameLayout& layout, bool bottom_up,
                std::vector<float>& working);
void store_frame(const std::vector<float>& working, std::uint8_t* region, const FrameLayout& layout,
                 bool bottom_up);

// The same for one rectangle inside the picture; working already holds W x H x 3 floats, and
// nothing outside the rectangle is read or written on either side.
void load_frame_rect(const std::uint8_t* region, const FrameLayout& layout, bool bottom_up, const PixelRect& rect,
                     std::vector<float>& working);
void store_frame_rect(const std::vector<float>& working, std::uint8_t* region, const FrameLayout& layout,
                      bool bottom_up, const PixelRect& rect);

// Stores of 8-bit frames use eight-pixel AVX2 code where the CPU has it, with the same bytes as
// the scalar code; allow_wide_frame_io(false) keeps them on the scalar code (for tests).
void allow_wide_frame_io(bool allowed);
bool wide_frame_io_available();

// What build_detection_image gives for the loaded working image, without loading it: only the
// sampled pixels are read. An 8-bit channel is its own detection byte, since encoding the decoded
// value gives the byte back; a float channel is encoded.
DetectionImage frame_detection_image(const std::uint8_t* region, const FrameLayout& layout, bool bottom_up);

}  // namespace vantorelle::sidecar
