// The 64-byte header at the start of the shared frame region, and the rules both deliverables
// follow for it: where a frame's rows lie, how far apart the plug-in puts them, and which frames
// the sidecar accepts. The fields are little-endian and packed without gaps.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantorelle {

struct SharedFrameHeader {
    std::uint64_t sequence;     // sending link's frame counter, 1 for its first frame
    std::uint32_t state;        // 1 writing, 2 ready, 3 rendered
    std::uint32_t width;        // pixels, 1..4096
    std::uint32_t height;       // rows, 1..2160
    std::uint32_t stride;       // bytes from one row to the next
    std::uint32_t pixelFormat;  // 0 float RGBA, anything else 8-bit RGBA
    std::uint32_t mode;         // WorkMode of the sending instance
    std::uint64_t dataOffset;   // byte offset of row 0 from the region start
    std::uint64_t dataSize;     // stride * height
    std::uint8_t reserved[16];  // always zero
};

static_assert(sizeof(SharedFrameHeader) == 64, "header must be 64 bytes");
static_assert(offsetof(SharedFrameHeader, sequence) == 0, "sequence offset");
static_assert(offsetof(SharedFrameHeader, state) == 8, "state offset");
static_assert(offsetof(SharedFrameHeader, width) == 12, "width offset");
static_assert(offsetof(SharedFrameHeader, height) == 16, "height offset");
static_assert(offsetof(SharedFrameHeader, stride) == 20, "stride offset");
static_assert(offsetof(SharedFrameHeader, pixelFormat) == 24, "pixelFormat offset");
static_assert(offsetof(SharedFrameHeader, mode) == 28, "mode offset");
static_assert(offsetof(SharedFrameHeader, dataOffset) == 32, "dataOffset offset");
static_assert(offsetof(SharedFrameHeader, dataSize) == 40, "dataSize offset");
static_assert(offsetof(SharedFrameHeader, reserved) == 48, "reserved offset");

// The header values that a render works with, read once at its start.
struct FrameLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    std::uint32_t pixel_format = 0;
    std::uint64_t data_offset = 0;
};

// region: the start of the mapped region (the header); no alignment needed.
FrameLayout read_frame_layout(const std::uint8_t* region);

// Writes the header's state word and nothing else.
void write_frame_state(std::uint8_t* region, std::uint32_t state);

// Writes the header of a frame whose rows are in place: every field in its fixed order (data size
// stride x height, reserved bytes zero) and the state "ready" last, so that a sidecar that sees it
// finds the rest written. A sender sets the state "writing" before it touches the rows.
void write_frame_header(std::uint8_t* region, std::uint64_t sequence, const FrameLayout& layout,
                        std::uint32_t mode);

// 16 for pixel format 0 (float RGBA), 4 for every other format (8-bit RGBA).
std::uint32_t bytes_per_pixel(std::uint32_t pixel_format);

// True when the frame lies inside the region and within the size limits; every byte of its rows
// up to width x bytes per pixel is then inside the region.
bool frame_layout_fits(const FrameLayout& layout);

// Bytes from one row to the next as the plug-in lays a frame out: a row's bytes rounded up to a
// multiple of 256, so every row starts on such a multiple.
std::uint64_t region_stride(std::uint64_t row_bytes);

}  // namespace vantorelle
