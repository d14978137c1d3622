/*
 * Moves frame headers between the shared region and local values, and holds the size rules for the
 * rows behind them. Fields are copied with memcpy at their offsetof positions, so the region
 * pointer needs no alignment. A reader takes a FrameLayout once and checks that copy with
 * frame_layout_fits, which makes the check and the later use see the same values.
 */
#include "shared_frame_header.h"

#include <cstring>

#include "protocol_constants.h"

namespace vantorelle {

FrameLayout read_frame_layout(const std::uint8_t* region)
{
    SharedFrameHeader header;
    std::memcpy(&header, region, sizeof header);
    FrameLayout layout;
    layout.width = header.width;
    layout.height = header.height;
    layout.stride = header.stride;
    layout.pixel_format = header.pixelFormat;
    layout.data_offset = header.dataOffset;
    return layout;
}

namespace {

template <class T>
void put(std::uint8_t* region, std::size_t offset, T value)
{
    std::memcpy(region + offset, &value, sizeof value);
}

}  // namespace

void write_frame_state(std::uint8_t* region, std::uint32_t state)
{
    put(region, offsetof(SharedFrameHeader, state), state);
}

void write_frame_header(std::uint8_t* region, std::uint64_t sequence, const FrameLayout& layout,
                        std::uint32_t mode)
{
    put(region, offsetof(SharedFrameHeader, sequence), sequence);
    put(region, offsetof(SharedFrameHeader, width), layout.width);
    put(region, offsetof(SharedFrameHeader, height), layout.height);
    put(region, offsetof(SharedFrameHeader, stride), layout.stride);
    put(region, offsetof(SharedFrameHeader, pixelFormat), layout.pixel_format);
    put(region, offsetof(SharedFrameHeader, mode), mode);
    put(region, offsetof(SharedFrameHeader, dataOffset), layout.data_offset);
    // Widened before multiplying, since a 32-bit product could wrap.
    put(region, offsetof(SharedFrameHeader, dataSize), std::uint64_t{layout.stride} * layout.height);
    std::memset(region + offsetof(SharedFrameHeader, reserved), 0, sizeof(SharedFrameHeader::reserved));
    write_frame_state(region, kStateReady);
}

std::uint32_t bytes_per_pixel(std::uint32_t pixel_format)
{
    return pixel_format == kPixelFormatFloat ? kFloatPixelBytes : kBytePixelBytes;
}

bool frame_layout_fits(const FrameLayout& layout)
{
    if (layout.width < 1 || layout.width > kMaxFrameWidth) return false;
    if (layout.height < 1 || layout.height > kMaxFrameHeight) return false;
    // Padding between rows is allowed, but a stride shorter than the row's pixels would make rows
    // overlap. The product is taken in 64 bits.
    if (std::uint64_t{layout.stride} < std::uint64_t{layout.width} * bytes_per_pixel(layout.pixel_format))
        return false;
    // stride * height is below 2^44, so only the offset can push the sum past the region.
    const std::uint64_t rows = std::uint64_t{layout.stride} * layout.height;
    // Must come before the subtraction below, which would otherwise wrap below zero.
    if (rows > kRegionSize) return false;
    // Compares against the room left instead of adding offset and rows, because a sum with an
    // offset near 2^64 would wrap and pass.
    return layout.data_offset <= kRegionSize - rows;
}

std::uint64_t region_stride(std::uint64_t row_bytes)
{
    // Integer division drops the remainder: 7684 + 255 = 7939, divided by 256 gives 31, and 31 *
    // 256 = 7936. An exact multiple stays as it is.
    return (row_bytes + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
}

}  // namespace vantorelle
