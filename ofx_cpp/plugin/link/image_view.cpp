// Views of host images and the pass-through copy.

#include "image_view.h"

#include <algorithm>
#include <cstring>

namespace vantorelle {

// The range check on depth works because the byte, short and float codes run from 1 to 3 without a
// gap, so 0 and codes above 3 both fail.
bool isValidView(const ImageView& view) {
    return view.data != nullptr && view.depth >= kDepthByte && view.depth <= kDepthFloat &&
           (view.components == 3 || view.components == 4) && view.bounds.x1 < view.bounds.x2 &&
           view.bounds.y1 < view.bounds.y2;
}

std::uint32_t bytesPerPixel(const ImageView& view) {
    const std::uint32_t componentBytes = view.depth == kDepthByte    ? 1
                                         : view.depth == kDepthShort ? 2
                                         : view.depth == kDepthFloat ? 4
                                                                     : 0;
    return componentBytes * view.components;
}

unsigned char* pixelAddress(const ImageView& view, std::int32_t x, std::int32_t y) {
    // Offsets count from the lower bounds, so a negative rowBytes steps back in memory as y rises.
    // For RGBA float with x1 = 10, y1 = 0 and rowBytes = -1600, pixel (12, 3) lies at 3 * -1600 +
    // 2 * 16 = -4768.
    const std::int64_t offset = (std::int64_t(y) - view.bounds.y1) * view.rowBytes +
                                (std::int64_t(x) - view.bounds.x1) * std::int64_t(bytesPerPixel(view));
    return view.data + offset;
}

OfxRectI commonArea(const ImageView& source, const OfxRectI& window, const ImageView& output) {
    OfxRectI area;
    // For x ranges 0..100, 20..200 and 10..80 this gives 20..80. Ranges that do not meet give x2
    // <= x1, which isEmptyArea reports.
    area.x1 = std::max({source.bounds.x1, window.x1, output.bounds.x1});
    area.y1 = std::max({source.bounds.y1, window.y1, output.bounds.y1});
    area.x2 = std::min({source.bounds.x2, window.x2, output.bounds.x2});
    area.y2 = std::min({source.bounds.y2, window.y2, output.bounds.y2});
    return area;
}

bool copyPassThrough(const ImageView& source, const ImageView& output, const OfxRectI& window) {
    if (!isValidView(source) || !isValidView(output) || source.depth != output.depth ||
        source.components != output.components)
        return false;
    const OfxRectI area = commonArea(source, window, output);
    if (isEmptyArea(area)) return true;
    // Copying goes row by row because the two images may differ in rowBytes, even in its sign.
    const std::size_t rowLength = std::size_t(areaWidth(area)) * bytesPerPixel(source);
    for (std::int32_t y = area.y1; y < area.y2; ++y)
        std::memcpy(pixelAddress(output, area.x1, y), pixelAddress(source, area.x1, y), rowLength);
    return true;
}

}  // namespace vantorelle
