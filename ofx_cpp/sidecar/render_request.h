// One RENDER_FRAME request: the road of a frame through the sidecar.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// The steps of one request in the order it takes them, for the benchmarks' breakdown. A request
// without a face ends after Decode: its frame stays as it is.
enum class RenderStep {
    Header,          // the header and the request text read
    DetectionImage,  // the reduced 8-bit copy for the network, read from the frame
    NetworkInput,    // resized into the letterbox, bordered
    ForwardPass,
    Decode,          // boxes from the outputs
    Load,            // the frame into the working image
    Veil,
    Store,           // the working image back into the frame, and the state word
    Reply,
};
constexpr int kRenderStepCount = 9;
struct RenderStepTimes {
    double ms[kRenderStepCount] = {};
};

// What one request leaves to the next: the working image keeps its memory, so the next frame of
// about the same size is loaded into it without filling it with zeros first.
struct RenderBuffers {
    std::vector<float> working;
};

// Renders the frame of the mapped region in place and returns the reply text.
// region: the whole mapped shared region. times, when given, receives each step's duration (0 for
// the steps the request did not take).
std::string handle_render_frame(std::uint8_t* region, const ncnn::Net& net, bool yunet_loaded,
                                std::string_view request_text, RenderBuffers& buffers,
                                RenderStepTimes* times = nullptr);

}  // namespace vantorelle::sidecar
