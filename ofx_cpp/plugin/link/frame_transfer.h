// Moving one frame through the shared frame region to the sidecar and back.
#pragma once

#include <cstdint>
#include <string>

#include "command_client.h"
#include "image_view.h"
#include "sidecar_link.h"

namespace vantorelle {

// Copies the common area of source, window and output into the region bottom row first,
// sends RENDER_FRAME and, on an ok reply, copies the rendered rows into the output. The
// region is held exclusively (the link's frame lock) from the first write until the rows are
// back or the exchange failed; a transfer that cannot get the lock within the link's bound
// fails. The caller holds the instance's link mutex.
SidecarReply sendRenderFrame(SidecarLink& link, const ImageView& source, const ImageView& output,
                             const OfxRectI& window, const std::string& cacheKey,
                             std::int32_t frameIndex, std::uint32_t workMode,
                             std::int32_t mosaicBlockPx, const std::string& preset);

// The same request for pixels already packed top row first in one block of stride * height
// bytes; the caller answers for a consistent frame.
SidecarReply sendRenderFramePacked(SidecarLink& link, unsigned char* pixels, std::uint32_t width,
                                   std::uint32_t height, std::uint32_t stride,
                                   std::uint32_t pixelFormat, const std::string& cacheKey,
                                   std::int32_t frameIndex, std::uint32_t workMode,
                                   std::int32_t mosaicBlockPx, const std::string& preset);

}  // namespace vantorelle
