// One RENDER_FRAME request: the road of a frame through the sidecar.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ncnn {
class Net;
}

namespace vantorelle::sidecar {

// "P4" for mosaic mode, otherwise the request's preset as read.
std::string effective_preset(const std::string& mode, const std::string& privacy_preset);

// Renders the frame of the mapped region in place and returns the reply text.
// region: the whole mapped shared region.
std::string handle_render_frame(std::uint8_t* region, const ncnn::Net& net, bool yunet_loaded,
                                std::string_view request);

}  // namespace vantorelle::sidecar
