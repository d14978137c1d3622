#include "frame_io.h"

#include <cstring>

#include "detection/face_detection_steps.h"
#include "protocol_constants.h"
#include "srgb.h"

namespace vantorelle::sidecar {

namespace {

std::size_t region_row(const FrameLayout& layout, std::uint32_t y, bool bottom_up)
{
    const std::uint32_t r = bottom_up ? layout.height - 1 - y : y;
    return static_cast<std::size_t>(layout.data_offset + std::uint64_t{r} * layout.stride);
}

}  // namespace

void load_frame(const std::uint8_t* region, const FrameLayout& layout, bool bottom_up,
                std::vector<float>& working)
{
    const std::size_t W = layout.width;
    working.resize(W * layout.height * 3);
    const bool is_float = layout.pixel_format == kPixelFormatFloat;
    const float* decode = srgb_tables().decode.data();
    for (std::uint32_t y = 0; y < layout.height; ++y) {
        const std::uint8_t* src = region + region_row(layout, y, bottom_up);
        float* dst = working.data() + std::size_t{y} * W * 3;
        if (is_float) {
            for (std::size_t x = 0; x < W; ++x) std::memcpy(dst + 3 * x, src + 16 * x, 12);
        } else {
            for (std::size_t x = 0; x < W; ++x) {
                dst[3 * x + 0] = decode[src[4 * x + 0]];
                dst[3 * x + 1] = decode[src[4 * x + 1]];
                dst[3 * x + 2] = decode[src[4 * x + 2]];
            }
        }
    }
}

void store_frame(const std::vector<float>& working, std::uint8_t* region, const FrameLayout& layout,
                 bool bottom_up)
{
    const std::size_t W = layout.width;
    const bool is_float = layout.pixel_format == kPixelFormatFloat;
    const SrgbTables& srgb = srgb_tables();
    for (std::uint32_t y = 0; y < layout.height; ++y) {
        std::uint8_t* dst = region + region_row(layout, y, bottom_up);
        const float* src = working.data() + std::size_t{y} * W * 3;
        if (is_float) {
            for (std::size_t x = 0; x < W; ++x) std::memcpy(dst + 16 * x, src + 3 * x, 12);
        } else {
            for (std::size_t x = 0; x < W; ++x) {
                dst[4 * x + 0] = srgb.encode(src[3 * x + 0]);
                dst[4 * x + 1] = srgb.encode(src[3 * x + 1]);
                dst[4 * x + 2] = srgb.encode(src[3 * x + 2]);
            }
        }
    }
}

DetectionImage frame_detection_image(const std::uint8_t* region, const FrameLayout& layout, bool bottom_up)
{
    const int W = static_cast<int>(layout.width);
    const int H = static_cast<int>(layout.height);
    const DetectionSize d = detection_size(W, H);
    DetectionImage image;
    image.width = d.width;
    image.height = d.height;
    image.pixels.resize(static_cast<std::size_t>(d.width) * static_cast<std::size_t>(d.height) * 3);
    const bool is_float = layout.pixel_format == kPixelFormatFloat;
    const std::size_t pixel_bytes = bytes_per_pixel(layout.pixel_format);
    std::vector<std::size_t> source_x(static_cast<std::size_t>(d.width));
    for (int dx = 0; dx < d.width; dx++)
        source_x[dx] = pixel_bytes * static_cast<std::size_t>(detection_source(dx, W, d.width));
    const SrgbTables& srgb = srgb_tables();
    std::uint8_t* out = image.pixels.data();
    for (int dy = 0; dy < d.height; dy++) {
        const std::uint32_t y = static_cast<std::uint32_t>(detection_source(dy, H, d.height));
        const std::uint8_t* row = region + region_row(layout, y, bottom_up);
        if (is_float) {
            for (int dx = 0; dx < d.width; dx++, out += 3) {
                float rgb[3];
                std::memcpy(rgb, row + source_x[dx], sizeof rgb);
                out[0] = srgb.encode(rgb[2]);
                out[1] = srgb.encode(rgb[1]);
                out[2] = srgb.encode(rgb[0]);
            }
        } else {
            for (int dx = 0; dx < d.width; dx++, out += 3) {
                const std::uint8_t* px = row + source_x[dx];
                out[0] = px[2];
                out[1] = px[1];
                out[2] = px[0];
            }
        }
    }
    return image;
}

}  // namespace vantorelle::sidecar
