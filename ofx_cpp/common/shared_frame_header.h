// Layout of the 64-byte header at the start of the shared frame region. Both deliverables
// compile this one definition; the fields are little-endian and packed without gaps.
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

}  // namespace vantorelle
