// Moving one frame through the shared frame region to the sidecar and back.
#pragma once

#include <cstdint>
#include <string>

#include "command_client.h"
#include "image_view.h"
#include "sidecar_link.h"

namespace vantorelle {

// Copies the common area of source, window and output into the region bottom row first,
// sends RENDER_FRAME with the request's fields (bottomUp set, whatever the request says) and, on
// an ok reply, copies the rendered rows into the output. The region is held exclusively (the
// link's frame lock) from the first write until the rows are back or the exchange failed; a
// transfer that cannot get the lock within the link's bound fails. The caller holds the
// instance's link mutex.
SidecarReply sendRenderFrame(SidecarLink& link, const ImageView& source, const ImageView& output,
                             const OfxRectI& window, const RenderFrameRequest& request);

// The same for pixels already packed in one block of stride * height bytes, their rows in the
// order request.bottomUp gives (top row first when false); the caller answers for a consistent
// frame.
SidecarReply sendRenderFramePacked(SidecarLink& link, unsigned char* pixels, std::uint32_t width,
                                   std::uint32_t height, std::uint32_t stride, std::uint32_t pixelFormat,
                                   const RenderFrameRequest& request);

}  // namespace vantorelle
