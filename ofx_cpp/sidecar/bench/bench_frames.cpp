/*
 * Builds the inputs of the request benchmarks in three stages. A picture is sampled from the
 * photo, or drawn as a pattern when the photo is empty; it is then converted to packed rows in
 * region order; finally those rows are spread out at the region's stride behind a header. The
 * request cases only point at the prepared frames, so the same pixels serve many requests without
 * being built again. No randomness enters, so a given photo yields the same bytes in every run.
 */
#include "bench_frames.h"

#include <cmath>
#include <cstring>

#include "protocol_constants.h"
#include "shared_frame_header.h"
#include "srgb.h"

namespace vantorelle::sidecar::bench {

namespace {

// A position on an axis of n pixels, mirrored back into [0, n - 1] as often as it takes.
float mirrored(float t, int n)
{
    // With one pixel the period below would be 0, and fmod by 0 gives NaN.
    if (n < 2) return 0.0f;
    const float period = 2.0f * static_cast<float>(n - 1);
    // For n = 5 the period is 8: t = -1 becomes 1, and t = 6 folds back to 2. The end pixels are
    // not repeated at the turn.
    t = std::fmod(std::fabs(t), period);
    return t > static_cast<float>(n - 1) ? period - t : t;
}

// Large enough that the face fills most of a 3840 x 2160 frame, small enough that the network
// still finds it.
constexpr float kCloseupZoom = 16.0f;

}  // namespace

Rgba8Image load_bench_photo(const std::string& path)
{
    const std::string file = path.empty() ? std::string(VANTORELLE_SHARED_DIR) + "/testdata/astronaut.png" : path;
    Rgba8Image photo;
    std::string error;
    // A failed load returns a fresh empty image, so nothing half-read gets out; callers test
    // width, and the error text is dropped.
    if (!loadImageFile(file, &photo, &error)) return Rgba8Image();
    return photo;
}

Rgba8Image zoomed_picture(const Rgba8Image& photo, int W, int H, float zoom, float face_x, float face_y)
{
    Rgba8Image picture;
    picture.width = W;
    picture.height = H;
    picture.pixels.resize(std::size_t(W) * std::size_t(H) * 4);
    // The fixed start value makes the pattern identical on every call.
    std::uint32_t noise = 7u;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            std::uint8_t* out = &picture.pixels[(std::size_t(y) * std::size_t(W) + std::size_t(x)) * 4];
            // Width 0 stands for a missing photo, whose pixels must not be read; zoom and face
            // position then have no effect.
            if (photo.width == 0) {
                noise = noise * 1664525u + 1013904223u;
                out[0] = static_cast<std::uint8_t>(x * 255 / W);
                out[1] = static_cast<std::uint8_t>(y * 255 / H);
                // Taken from the upper bits and masked, so the noise in blue stays within 0 to 63.
                out[2] = static_cast<std::uint8_t>((noise >> 24) & 63);
                out[3] = 255;
                continue;
            }
            // Maps pixel centres, hence the 0.5 added before scaling and taken off after. With W =
            // 1920, zoom 2.8 and face_x 0.5, x = 960 lies 0.5 right of the middle and samples the
            // photo at 224 + 0.179 - 0.5 = 223.68.
            const float sx = mirrored(kPhotoFaceX + (static_cast<float>(x) + 0.5f - face_x * W) / zoom - 0.5f, photo.width);
            const float sy = mirrored(kPhotoFaceY + (static_cast<float>(y) + 0.5f - face_y * H) / zoom - 0.5f, photo.height);
            const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
            // mirrored can return exactly the last index, so the right and lower neighbours are
            // held at the edge instead of reading past it.
            const int x1 = x0 + 1 < photo.width ? x0 + 1 : x0, y1 = y0 + 1 < photo.height ? y0 + 1 : y0;
            const float fx = sx - static_cast<float>(x0), fy = sy - static_cast<float>(y0);
            for (int c = 0; c < 4; ++c) {
                auto at = [&](int px, int py) {
                    return static_cast<float>(photo.pixels[(std::size_t(py) * std::size_t(photo.width) + std::size_t(px)) * 4 + c]);
                };
                const float top = at(x0, y0) + (at(x1, y0) - at(x0, y0)) * fx;
                const float bottom = at(x0, y1) + (at(x1, y1) - at(x0, y1)) * fx;
                // The cast truncates, so 0.5 is added to round to nearest. A blend of bytes never
                // exceeds 255, so the sum still fits.
                out[c] = static_cast<std::uint8_t>(top + (bottom - top) * fy + 0.5f);
            }
        }
    }
    return picture;
}

RegionFrame region_frame(const Rgba8Image& picture, bool as_float, bool bottom_up)
{
    RegionFrame frame;
    frame.width = static_cast<std::uint32_t>(picture.width);
    frame.height = static_cast<std::uint32_t>(picture.height);
    frame.pixel_format = as_float ? kPixelFormatFloat : kPixelFormatRgba8;
    frame.bottom_up = bottom_up;
    const std::size_t row_bytes = std::size_t(frame.width) * bytes_per_pixel(frame.pixel_format);
    frame.rows.resize(row_bytes * frame.height);
    for (std::uint32_t r = 0; r < frame.height; ++r) {
        // Only the row order is flipped: at height 1080, region row 0 takes picture row 1079.
        const std::uint32_t y = bottom_up ? frame.height - 1 - r : r;
        const std::uint8_t* src = &picture.pixels[std::size_t(y) * frame.width * 4];
        std::uint8_t* dst = &frame.rows[std::size_t(r) * row_bytes];
        if (!as_float) {
            std::memcpy(dst, src, std::size_t(frame.width) * 4);
            continue;
        }
        for (std::uint32_t x = 0; x < frame.width; ++x) {
            // Only the colour channels go through the sRGB curve; alpha is merely scaled to 0 to
            // 1.
            const float px[4] = {srgb_to_linear_fast(src[4 * x]), srgb_to_linear_fast(src[4 * x + 1]),
                                 srgb_to_linear_fast(src[4 * x + 2]), static_cast<float>(src[4 * x + 3]) / 255.0f};
            // The rows are a byte vector, so the four floats are copied in as bytes rather than
            // written through a float pointer.
            std::memcpy(dst + std::size_t(x) * 16, px, 16);
        }
    }
    return frame;
}

BenchFrames bench_frames(const Rgba8Image& photo)
{
    BenchFrames f;
    f.from_photo = photo.width > 0;
    // At 2.8 the photo's face of about 91 x 111 pixels becomes about 255 x 311. The picture is
    // made once and converted twice, so the 8-bit and float frames show the same content.
    const Rgba8Image face = zoomed_picture(photo, 1920, 1080, 2.8f, 0.5f, 0.5f);
    f.face_1080 = region_frame(face, false, true);
    f.face_1080_float = region_frame(face, true, true);
    // The empty image forces the pattern even when a photo was loaded.
    f.plain_1080 = region_frame(zoomed_picture(Rgba8Image(), 1920, 1080, 1.0f, 0.5f, 0.5f), false, true);
    const Rgba8Image closeup = zoomed_picture(photo, 3840, 2160, kCloseupZoom, 0.5f, 0.5f);
    f.closeup_4k = region_frame(closeup, false, true);
    f.closeup_4k_float = region_frame(closeup, true, true);
    return f;
}

std::string render_request_text(const std::string& look)
{
    if (look == "mosaic") return R"({"cmd":"RENDER_FRAME","mode":"MODE_JP_MOSAIC","ofx_bottom_up":true})";
    return R"({"cmd":"RENDER_FRAME","mode":"MODE_AESTHETIC_PRIVACY","privacy_preset":")" + look +
           R"(","ofx_bottom_up":true})";
}

// Each case keeps a pointer into f, so f must outlive the returned list and stay where it is.
std::vector<RequestCase> request_cases(const BenchFrames& f)
{
    std::vector<RequestCase> cases;
    for (const char* look : {"mosaic", "P1", "P2", "P3", "P4", "P5"})
        cases.push_back({std::string("1920x1080 8-bit face ") + look, &f.face_1080, render_request_text(look), false});
    cases.push_back({"1920x1080 8-bit no face P2", &f.plain_1080, render_request_text("P2"), false});
    cases.push_back({"1920x1080 float face P1", &f.face_1080_float, render_request_text("P1"), false});
    for (const char* look : {"P1", "P2", "P3", "P4", "P5"})
        cases.push_back({std::string("3840x2160 8-bit close-up ") + look, &f.closeup_4k, render_request_text(look), true});
    return cases;
}

std::uint32_t put_region_frame(std::uint8_t* region, const RegionFrame& frame)
{
    const std::size_t row_bytes = std::size_t(frame.width) * bytes_per_pixel(frame.pixel_format);
    const auto stride = static_cast<std::uint32_t>(region_stride(row_bytes));
    // The source rows are packed while the region's rows lie a stride apart; any bytes between
    // them keep their old content.
    for (std::uint32_t r = 0; r < frame.height; ++r)
        std::memcpy(region + kFrameDataOffset + std::size_t(r) * stride, &frame.rows[std::size_t(r) * row_bytes],
                    row_bytes);
    // Value-initialised, so fields not set below are zero. The header is copied in after the rows
    // it describes.
    SharedFrameHeader header{};
    header.sequence = 1;
    header.state = kStateReady;
    header.width = frame.width;
    header.height = frame.height;
    header.stride = stride;
    header.pixelFormat = frame.pixel_format;
    header.mode = MODE_AESTHETIC_PRIVACY;
    header.dataOffset = kFrameDataOffset;
    header.dataSize = std::uint64_t(stride) * frame.height;
    std::memcpy(region, &header, sizeof header);
    return stride;
}

}  // namespace vantorelle::sidecar::bench
