// The plug-in's view of one image that the host lends to an action, its pixel rules, and the
// pass-through copy. A view owns nothing: it is valid from clipGetImage until clipReleaseImage.
#pragma once

#include <cstdint>

#include "ofxCore.h"

namespace vantorelle {

// Pixel depth codes.
constexpr std::uint8_t kDepthNone = 0;
constexpr std::uint8_t kDepthByte = 1;
constexpr std::uint8_t kDepthShort = 2;
constexpr std::uint8_t kDepthFloat = 3;

struct ImageView {
    unsigned char* data = nullptr;  // the pixel at (bounds.x1, bounds.y1)
    std::int32_t rowBytes = 0;      // from one row to the row above it; negative for top-down storage
    OfxRectI bounds = {0, 0, 0, 0}; // x1 <= x < x2, y1 <= y < y2, y upwards
    std::uint8_t depth = kDepthNone;
    std::uint8_t components = 0;    // 4 RGBA, 3 RGB, 0 anything else
};

// Valid: data set, a known depth, RGB or RGBA, and non-empty bounds.
bool isValidView(const ImageView& view);

// 1, 2 or 4 bytes per component times the components; 0 for unknown codes.
std::uint32_t bytesPerPixel(const ImageView& view);

// Address of pixel (x, y), worked out in signed 64-bit arithmetic with rowBytes' sign.
unsigned char* pixelAddress(const ImageView& view, std::int32_t x, std::int32_t y);

// The overlap of source bounds, render window and output bounds.
OfxRectI commonArea(const ImageView& source, const OfxRectI& window, const ImageView& output);

// Width and height of an area as 64-bit values (32-bit differences can overflow).
inline std::int64_t areaWidth(const OfxRectI& r) { return std::int64_t(r.x2) - r.x1; }
inline std::int64_t areaHeight(const OfxRectI& r) { return std::int64_t(r.y2) - r.y1; }
inline bool isEmptyArea(const OfxRectI& r) { return areaWidth(r) <= 0 || areaHeight(r) <= 0; }

// Copies the common area's rows of source into output, bytes as they are. False (and nothing
// written) when either view is invalid or the two differ in depth or components; true when
// copied or when the common area is empty.
bool copyPassThrough(const ImageView& source, const ImageView& output, const OfxRectI& window);

}  // namespace vantorelle
