/*
 * Allocates one zeroed block of pixels for a bounds rectangle and gives out addresses in it by
 * image coordinates. The constructor settles the signed row step and the offset of row y1; desc
 * passes both on and pixel computes with them, so either row order works without a separate
 * branch. fillPattern writes through pixel, while fill covers the raw block, padding included.
 */
#include "ofx_host/image_buffer.h"

#include <cstring>

namespace ofxhost {

// An unknown depth gives 0, which makes bytesPerPixel_ 0 as well.
int bytesPerComponent(const std::string& depth) {
    if (depth == kOfxBitDepthByte) return 1;
    if (depth == kOfxBitDepthShort) return 2;
    if (depth == kOfxBitDepthHalf) return 2;
    if (depth == kOfxBitDepthFloat) return 4;
    return 0;
}

int componentCount(const std::string& components) {
    if (components == kOfxImageComponentRGBA) return 4;
    if (components == kOfxImageComponentRGB) return 3;
    if (components == kOfxImageComponentAlpha) return 1;
    return 0;
}

ImageBuffer::ImageBuffer(OfxRectI bounds, const std::string& depth, const std::string& components, bool topDown,
                         int rowPadding)
    : bounds_(bounds), depth_(depth), components_(components) {
    bytesPerPixel_ = bytesPerComponent(depth) * componentCount(components);
    const int w = bounds.x2 > bounds.x1 ? bounds.x2 - bounds.x1 : 0;
    const int h = bounds.y2 > bounds.y1 ? bounds.y2 - bounds.y1 : 0;
    const int stride = w * bytesPerPixel_ + (rowPadding > 0 ? rowPadding : 0);
    bytes_.assign(static_cast<size_t>(stride) * static_cast<size_t>(h), 0);
    rowBytes_ = topDown ? -stride : stride;
    // Top-down storage puts row y1 last and steps backwards: with a stride of 16 and 3 rows, the
    // origin is byte 32, rowBytes_ is -16 and row y1 + 2 starts at byte 0.
    originOffset_ = topDown && h > 0 ? static_cast<std::ptrdiff_t>(stride) * (h - 1) : 0;
}

ImageDesc ImageBuffer::desc() const {
    ImageDesc d;
    d.data = bytes_.empty() ? nullptr : const_cast<unsigned char*>(bytes_.data()) + originOffset_;
    d.rowBytes = rowBytes_;
    d.bounds = bounds_;
    d.depth = depth_;
    d.components = components_;
    return d;
}

// The upper bounds are exclusive, so x2 or y2 itself gives null.
unsigned char* ImageBuffer::pixel(int x, int y) {
    if (x < bounds_.x1 || x >= bounds_.x2 || y < bounds_.y1 || y >= bounds_.y2) return nullptr;
    return bytes_.data() + originOffset_ + static_cast<std::ptrdiff_t>(y - bounds_.y1) * rowBytes_ +
           static_cast<std::ptrdiff_t>(x - bounds_.x1) * bytesPerPixel_;
}

const unsigned char* ImageBuffer::pixel(int x, int y) const {
    return const_cast<ImageBuffer*>(this)->pixel(x, y);
}

void ImageBuffer::fill(unsigned char value) {
    if (!bytes_.empty()) std::memset(bytes_.data(), value, bytes_.size());
}

// Each byte depends only on seed, coordinates and byte index, so the same arguments repeat the
// same picture. Row padding is not touched.
void ImageBuffer::fillPattern(unsigned seed) {
    for (int y = bounds_.y1; y < bounds_.y2; ++y) {
        for (int x = bounds_.x1; x < bounds_.x2; ++x) {
            unsigned char* p = pixel(x, y);
            for (int b = 0; b < bytesPerPixel_; ++b) {
                unsigned v = seed * 2654435761u + static_cast<unsigned>(x) * 73856093u +
                             static_cast<unsigned>(y) * 19349663u + static_cast<unsigned>(b) * 83492791u;
                p[b] = static_cast<unsigned char>((v >> 13) ^ (v >> 5));
            }
        }
    }
}

}  // namespace ofxhost
