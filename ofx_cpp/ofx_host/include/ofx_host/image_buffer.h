// Images that the test host lends to a plug-in: a description of pixels somewhere in memory, and
// an owning buffer that makes one with any bounds, row order and padding.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "ofxImageEffect.h"

namespace ofxhost {

// What clipGetImage hands out. data is the address of pixel (bounds.x1, bounds.y1); rowBytes is
// the distance from a row to the row above it (negative for rows stored top to bottom).
struct ImageDesc {
    void* data = nullptr;
    int rowBytes = 0;
    OfxRectI bounds{0, 0, 0, 0};
    std::string depth = kOfxBitDepthByte;
    std::string components = kOfxImageComponentRGBA;
    // Image properties that the host leaves out of the image's property set.
    std::set<std::string> omit;
};

// Bytes of one component for a depth name (0 for an unknown name), components per pixel for a
// components name (0 for an unknown name).
int bytesPerComponent(const std::string& depth);
int componentCount(const std::string& components);

class ImageBuffer {
public:
    ImageBuffer() = default;
    // topDown: the first row in memory is the top row (y2 - 1), so rowBytes is negative.
    // rowPadding: extra bytes after each row.
    ImageBuffer(OfxRectI bounds, const std::string& depth, const std::string& components, bool topDown = false,
                int rowPadding = 0);

    ImageDesc desc() const;
    const OfxRectI& bounds() const { return bounds_; }
    int width() const { return bounds_.x2 - bounds_.x1; }
    int height() const { return bounds_.y2 - bounds_.y1; }
    int bytesPerPixel() const { return bytesPerPixel_; }
    int rowBytes() const { return rowBytes_; }
    const std::string& depth() const { return depth_; }
    const std::string& components() const { return components_; }

    // Address of pixel (x, y) in the image's coordinates; null outside the bounds.
    unsigned char* pixel(int x, int y);
    const unsigned char* pixel(int x, int y) const;

    // Every byte of the allocation, padding included.
    std::vector<unsigned char>& bytes() { return bytes_; }
    const std::vector<unsigned char>& bytes() const { return bytes_; }

    // Fills every byte (padding included) with value.
    void fill(unsigned char value);
    // Fills the pixels with a pattern that differs from pixel to pixel and from seed to seed.
    void fillPattern(unsigned seed);

private:
    std::vector<unsigned char> bytes_;
    OfxRectI bounds_{0, 0, 0, 0};
    std::string depth_;
    std::string components_;
    int bytesPerPixel_ = 0;
    int rowBytes_ = 0;
    std::ptrdiff_t originOffset_ = 0;  // offset of pixel (x1, y1) in bytes_
};

}  // namespace ofxhost
