// The frame in the shared region: header check, load into the working image and store back,
// and the sRGB transfer functions of 8-bit frames.
#pragma once

#include <cstdint>
#include <vector>

// The header values a render request works with, read once at its start.
struct FrameLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    std::uint32_t pixel_format = 0;
    std::uint64_t data_offset = 0;
};

FrameLayout read_frame_layout(const std::uint8_t* region);

// Writes the header's state word.
void write_frame_state(std::uint8_t* region, std::uint32_t state);

// 16 for pixel format 0 (float RGBA), 4 for every other format (8-bit RGBA).
std::uint32_t bytes_per_pixel(std::uint32_t pixel_format);

// True when the frame lies inside the region and within the size limits; every byte that
// load_frame and store_frame touch is then inside the region.
bool frame_layout_fits(const FrameLayout& layout);

// working: W x H x 3 floats (R, G, B), row 0 at the top of the picture. Alpha and row padding
// are never touched. bottom_up: region row 0 holds the bottom row of the picture.
void load_frame(const std::uint8_t* region, const FrameLayout& layout, bool bottom_up,
                std::vector<float>& working);
void store_frame(const std::vector<float>& working, std::uint8_t* region, const FrameLayout& layout,
                 bool bottom_up);

// The transfer functions as formulas.
float srgb_to_linear(std::uint8_t b);
std::uint8_t linear_to_srgb(float v);

// Table forms used by load_frame and store_frame; equal to the formulas for every input.
float srgb_to_linear_fast(std::uint8_t b);
std::uint8_t linear_to_srgb_fast(float v);
