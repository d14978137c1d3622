#include "render_request.h"

#include <vector>

#include "detection/face_detection.h"
#include "detection/face_detection_steps.h"
#include "frame_io.h"
#include "monotonic_clock.h"
#include "protocol_constants.h"
#include "server/protocol.h"
#include "shared_frame_header.h"
#include "veiling/veil_faces.h"

namespace vantorelle::sidecar {

namespace {

Look look_of_preset(std::string_view preset)
{
    if (preset == "P2") return Look::FrostedGlass;
    if (preset == "P3") return Look::NaturalVeil;
    if (preset == "P4") return Look::FrostMosaic;
    if (preset == "P5") return Look::SoftHalo;
    return Look::CinemaBokeh;
}

// Marks the end of each step; the time since the previous mark is that step's.
class StepClock {
public:
    explicit StepClock(RenderStepTimes* times) : times_(times), start_(monotonic_ms()), last_(start_)
    {
        if (times_) *times_ = RenderStepTimes();
    }
    void mark(RenderStep step)
    {
        const double now = monotonic_ms();
        if (times_) times_->ms[static_cast<int>(step)] = now - last_;
        last_ = now;
    }
    double total_ms() const { return last_ - start_; }

private:
    RenderStepTimes* times_;
    double start_;
    double last_;
};

// The working image keeps its memory between requests unless that is more than twice what this
// frame needs; growing starts from an empty image, so nothing is copied.
void size_working_image(std::vector<float>& working, std::size_t values)
{
    if (working.capacity() < values || working.capacity() / 2 > values) std::vector<float>().swap(working);
    working.resize(values);
}

}  // namespace

RenderRequest read_render_request(std::string_view text)
{
    RenderRequest request;
    request.bottom_up = json_get_bool(text, "ofx_bottom_up");
    const std::string preset = json_get_string(text, "privacy_preset", "P2");
    const std::string mode = json_get_string(text, "mode", kModeWordPrivacy);
    if (mode == kModeWordMosaic) {
        request.look = Look::FrostMosaic;
        request.preset = "P4";
    } else {
        request.look = look_of_preset(preset);
        request.preset = preset;
    }
    return request;
}

std::string handle_render_frame(std::uint8_t* region, const ncnn::Net& net, bool yunet_loaded,
                                std::string_view request_text, RenderBuffers& buffers, RenderStepTimes* times)
{
    StepClock clock(times);
    const FrameLayout layout = read_frame_layout(region);
    if (!frame_layout_fits(layout)) return invalid_slot_dimensions_reply();
    const RenderRequest request = read_render_request(request_text);
    const int W = static_cast<int>(layout.width);
    const int H = static_cast<int>(layout.height);
    clock.mark(RenderStep::Header);

    std::vector<FaceBox> faces;
    if (yunet_loaded) {
        const DetectionImage detection_image = frame_detection_image(region, layout, request.bottom_up);
        clock.mark(RenderStep::DetectionImage);
        const Letterbox lb = letterbox_for(detection_image.width, detection_image.height);
        const ncnn::Mat input = network_input(detection_image, lb);
        clock.mark(RenderStep::NetworkInput);
        const NetworkOutputs outputs = run_network(net, input);
        clock.mark(RenderStep::ForwardPass);
        faces = decode_faces(outputs, lb, detection_image.width, detection_image.height, W, H);
        clock.mark(RenderStep::Decode);
    }

    // Only the faces' regions are loaded, since the veiling reads nothing outside them, and only
    // what the veiling wrote is stored: every other pixel keeps its bytes, which storing would
    // write again (an 8-bit channel encodes its decoded value back to its own byte; floats are
    // copied).
    if (!faces.empty()) {
        size_working_image(buffers.working, std::size_t(W) * std::size_t(H) * 3);
        for (const PixelRect& part : veiled_parts(W, H, faces))
            load_frame_rect(region, layout, request.bottom_up, part, buffers.working);
        clock.mark(RenderStep::Load);
        const std::vector<PixelRect> written = veil_faces(buffers.working, W, H, faces, request.look);
        clock.mark(RenderStep::Veil);
        for (const PixelRect& part : written)
            store_frame_rect(buffers.working, region, layout, request.bottom_up, part);
    }
    write_frame_state(region, kStateRendered);
    clock.mark(RenderStep::Store);

    std::string reply = render_frame_reply(faces.size(), request.preset, clock.total_ms());
    clock.mark(RenderStep::Reply);
    return reply;
}

}  // namespace vantorelle::sidecar
