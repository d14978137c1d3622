// The frames of the request benchmarks: the first test photo zoomed so that its face has the size
// a case asks for, or a pattern without faces when the photo is missing; and the region bytes of
// such a frame, laid out as the plug-in lays them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image_file.h"

namespace vantorelle::sidecar::bench {

// The test photo: its face spans about 91 x 111 pixels around (224, 118).
constexpr float kPhotoFaceX = 224.0f;
constexpr float kPhotoFaceY = 118.0f;

// The photo from the shared test data, or from `path` when it is not empty. An empty image
// (width 0) when it cannot be read.
Rgba8Image load_bench_photo(const std::string& path);

// A W x H picture (top row first) of the photo scaled by `zoom`, its face centred on
// (face_x * W, face_y * H); beyond the photo's edges it is mirrored. Without a photo, a smooth
// gradient with noise that holds no face.
Rgba8Image zoomed_picture(const Rgba8Image& photo, int W, int H, float zoom, float face_x, float face_y);

// A frame ready to be put into a region: the header fields and the bytes of every row in region
// order (bottom row of the picture first when bottom_up), each row width x bytes-per-pixel long.
struct RegionFrame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pixel_format = 0;
    bool bottom_up = false;
    std::vector<std::uint8_t> rows;
};

// Float frames carry the linear values of the picture's sRGB bytes and alpha / 255.
RegionFrame region_frame(const Rgba8Image& picture, bool as_float, bool bottom_up);

// The frames every case draws from, built once, all with the bottom row first as hosts send them.
struct BenchFrames {
    bool from_photo = false;
    RegionFrame face_1080;         // 1920 x 1080 8-bit, one face of about 250 x 320 pixels
    RegionFrame face_1080_float;   // the same in float
    RegionFrame plain_1080;        // 1920 x 1080 8-bit, no face
    RegionFrame closeup_4k;        // 3840 x 2160 8-bit, one face that fills most of the frame
    RegionFrame closeup_4k_float;  // the same in float
};
BenchFrames bench_frames(const Rgba8Image& photo);

// One request of the benchmarks: a frame and the request text that goes with it.
struct RequestCase {
    std::string label;
    const RegionFrame* frame;
    std::string request;
    bool large;  // 4K: fewer rounds
};
// Every look on the 1080p face, the frame without a face, the float frame, every look on the 4K
// close-up.
std::vector<RequestCase> request_cases(const BenchFrames& frames);
// The request text of a look: "mosaic" or P1 to P5, bottom row first.
std::string render_request_text(const std::string& look);

// Writes the header (state ready) and the rows at the plug-in's offset and stride; returns the
// stride. region: at least kRegionSize bytes.
std::uint32_t put_region_frame(std::uint8_t* region, const RegionFrame& frame);

}  // namespace vantorelle::sidecar::bench
