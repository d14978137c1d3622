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

void write_frame_state(std::uint8_t* region, std::uint32_t state)
{
    std::memcpy(region + offsetof(SharedFrameHeader, state), &state, sizeof state);
}

std::uint32_t bytes_per_pixel(std::uint32_t pixel_format)
{
    return pixel_format == kPixelFormatFloat ? kFloatPixelBytes : kBytePixelBytes;
}

bool frame_layout_fits(const FrameLayout& layout)
{
    if (layout.width < 1 || layout.width > kMaxFrameWidth) return false;
    if (layout.height < 1 || layout.height > kMaxFrameHeight) return false;
    if (std::uint64_t{layout.stride} < std::uint64_t{layout.width} * bytes_per_pixel(layout.pixel_format))
        return false;
    // stride * height is below 2^44, so only the offset can push the sum past the region.
    const std::uint64_t rows = std::uint64_t{layout.stride} * layout.height;
    if (rows > kRegionSize) return false;
    return layout.data_offset <= kRegionSize - rows;
}

std::uint64_t region_stride(std::uint64_t row_bytes)
{
    return (row_bytes + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
}

}  // namespace vantorelle
