#include "render_request.h"

#include <chrono>
#include <vector>

#include "detection/face_detection.h"
#include "frame_io.h"
#include "server/protocol.h"
#include "protocol_constants.h"
#include "veiling/veil_faces.h"

namespace vantorelle::sidecar {

namespace {

std::int64_t monotonic_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string effective_preset(const std::string& mode, const std::string& privacy_preset)
{
    return mode == vantorelle::kModeWordMosaic ? std::string("P4") : privacy_preset;
}

std::string handle_render_frame(std::uint8_t* region, const ncnn::Net& net, bool yunet_loaded,
                                std::string_view request)
{
    const std::int64_t t0 = monotonic_ns();

    const vantorelle::FrameLayout layout = vantorelle::read_frame_layout(region);
    if (!vantorelle::frame_layout_fits(layout)) return invalid_slot_dimensions_reply();
    const int W = static_cast<int>(layout.width);
    const int H = static_cast<int>(layout.height);

    const bool bottom_up = json_get_bool(request, "ofx_bottom_up");
    const std::string privacy_preset = json_get_string(request, "privacy_preset", "P2");
    const std::string mode = json_get_string(request, "mode", vantorelle::kModeWordPrivacy);

    std::vector<float> working(std::size_t(W) * std::size_t(H) * 3, 0.0f);
    load_frame(region, layout, bottom_up, working);

    const DetectionImage detection_image = build_detection_image(working, W, H);
    const std::vector<FaceBox> faces = detect_faces(net, yunet_loaded, detection_image, W, H);

    const std::string preset = effective_preset(mode, privacy_preset);
    veil_faces(working, W, H, faces, preset);

    store_frame(working, region, layout, bottom_up);
    vantorelle::write_frame_state(region, vantorelle::kStateRendered);

    const std::int64_t t1 = monotonic_ns();
    return render_frame_reply(faces.size(), preset, static_cast<double>(t1 - t0) / 1000000.0);
}

}  // namespace vantorelle::sidecar
