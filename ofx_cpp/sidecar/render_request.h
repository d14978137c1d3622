// One RENDER_FRAME request: the road of a frame through the sidecar.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "veiling/look.h"

namespace ncnn {
class Net;
}

namespace vantorelle::sidecar {

// What a RENDER_FRAME request asks for, read once from its text.
struct RenderRequest {
    bool bottom_up = false;          // region row 0 holds the bottom row of the picture
    Look look = Look::FrostedGlass;  // every frame of the mosaic mode is P4; "P2" to "P5" exactly, else P1
    std::string preset;              // what the reply reports: "P4" in mosaic mode, else the preset as read
};

RenderRequest read_render_request(std::string_view text);

// The steps of one request, for the benchmarks' breakdown.
enum class RenderStep {
    Header,          // the header and the request text read
    Load,            // the frame into the working image
    DetectionImage,  // the reduced 8-bit copy for the network
    NetworkInput,    // resized into the letterbox, bordered
    ForwardPass,
    Decode,          // boxes from the outputs
    Veil,
    Store,           // the working image back into the frame
    Reply,
};
constexpr int kRenderStepCount = 9;
struct RenderStepTimes {
    double ms[kRenderStepCount] = {};
};

// Renders the frame of the mapped region in place and returns the reply text.
// region: the whole mapped shared region. times, when given, receives each step's duration.
std::string handle_render_frame(std::uint8_t* region, const ncnn::Net& net, bool yunet_loaded,
                                std::string_view request_text, RenderStepTimes* times = nullptr);

}  // namespace vantorelle::sidecar
