#include "render_request.h"

#include <chrono>
#include <vector>

#include "detection/face_detection.h"
#include "frame_io.h"
#include "protocol_constants.h"
#include "server/protocol.h"
#include "shared_frame_header.h"
#include "veiling/veil_faces.h"

namespace vantorelle::sidecar {

namespace {

std::int64_t monotonic_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Look look_of_preset(std::string_view preset)
{
    if (preset == "P2") return Look::FrostedGlass;
    if (preset == "P3") return Look::NaturalVeil;
    if (preset == "P4") return Look::FrostMosaic;
    if (preset == "P5") return Look::SoftHalo;
    return Look::CinemaBokeh;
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
                                std::string_view request_text)
{
    const std::int64_t t0 = monotonic_ns();

    const FrameLayout layout = read_frame_layout(region);
    if (!frame_layout_fits(layout)) return invalid_slot_dimensions_reply();
    const RenderRequest request = read_render_request(request_text);
    const int W = static_cast<int>(layout.width);
    const int H = static_cast<int>(layout.height);

    std::vector<float> working(std::size_t(W) * std::size_t(H) * 3, 0.0f);
    load_frame(region, layout, request.bottom_up, working);

    const DetectionImage detection_image = build_detection_image(working, W, H);
    const std::vector<FaceBox> faces = detect_faces(net, yunet_loaded, detection_image, W, H);

    veil_faces(working, W, H, faces, request.look);

    store_frame(working, region, layout, request.bottom_up);
    write_frame_state(region, kStateRendered);

    const std::int64_t t1 = monotonic_ns();
    return render_frame_reply(faces.size(), request.preset, static_cast<double>(t1 - t0) / 1000000.0);
}

}  // namespace vantorelle::sidecar
