// The render request: what it reads from its text, and handle_render_frame on a region in memory.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "net.h"
#include "protocol_constants.h"
#include "render_request.h"
#include "shared_frame_header.h"
#include "image_file.h"
#include "srgb.h"

using namespace vantorelle::sidecar;

namespace {

using vantorelle::SharedFrameHeader;

// Written out here, so the replies are compared with a fixed text and not with the constant that
// produced them.
const std::string kEngine = "vantorelle_cpp_ncnn_standalone_v1.0.2";

// Stands in for the shared memory: a header at byte 0 and, in these tests, pixels from byte 65536.
// The bytes start as zero, so padding that a test does not fill has a known value.
struct MemoryRegion {
    std::vector<std::uint8_t> bytes;
    explicit MemoryRegion(std::size_t size) : bytes(size, 0) {}
    std::uint8_t* data() { return bytes.data(); }
    // The state defaults to 2. A refused request must leave it there, and a rendered one must
    // change it to 3.
    void header(std::uint32_t w, std::uint32_t h, std::uint32_t stride, std::uint32_t fmt, std::uint64_t offset,
                std::uint32_t state = 2)
    {
        // The braces zero the fields that are not set below, so whole regions can be compared byte
        // for byte.
        SharedFrameHeader hd{};
        hd.sequence = 9;
        hd.state = state;
        hd.width = w;
        hd.height = h;
        hd.stride = stride;
        hd.pixelFormat = fmt;
        hd.dataOffset = offset;
        // Copying the bytes avoids treating the vector's storage as a header object.
        std::memcpy(bytes.data(), &hd, sizeof hd);
    }
    std::uint32_t state() const
    {
        std::uint32_t s;
        // The state lies at byte 8 of the header; the render test patches the same four bytes in
        // its expected copy.
        std::memcpy(&s, bytes.data() + 8, 4);
        return s;
    }
};

// The reply up to render_ms, and the render_ms text.
void split_reply(const std::string& reply, std::string& head, std::string& ms)
{
    const std::size_t at = reply.find(",\"render_ms\":");
    ASSERT_NE(at, std::string::npos) << reply;
    head = reply.substr(0, at);
    // The searched text is 13 characters long, and 14 also leaves out the closing brace. For a
    // reply ending in ,"render_ms":250} this gives 250.
    ms = reply.substr(at + 13, reply.size() - at - 14);
    ASSERT_EQ(reply.back(), '}');
}

// The look and the reply's preset follow the mode first, then the preset word, compared exactly.
TEST(ReadRenderRequest, LookAndReplyPresetFollowModeThenPreset)
{
    // The mode MODE_JP_MOSAIC overrides whatever preset is sent and reports P4. With any other
    // mode the preset decides, and with neither field present the result is that of P2.
    const struct {
        const char* fields;  // between {"cmd":"RENDER_FRAME" and }
        Look look;
        const char* preset;
    } cases[] = {
        {"", Look::FrostedGlass, "P2"},
        {R"(,"mode":"MODE_JP_MOSAIC","privacy_preset":"P2")", Look::FrostMosaic, "P4"},
        {R"(,"mode":"MODE_JP_MOSAIC","privacy_preset":"P1")", Look::FrostMosaic, "P4"},
        {R"(,"mode":"MODE_JP_MOSAIC")", Look::FrostMosaic, "P4"},
        {R"(,"mode":"MODE_AESTHETIC_PRIVACY","privacy_preset":"P1")", Look::CinemaBokeh, "P1"},
        {R"(,"mode":"MODE_AESTHETIC_PRIVACY","privacy_preset":"P2")", Look::FrostedGlass, "P2"},
        {R"(,"mode":"MODE_AESTHETIC_PRIVACY","privacy_preset":"P3")", Look::NaturalVeil, "P3"},
        {R"(,"mode":"MODE_AESTHETIC_PRIVACY","privacy_preset":"P4")", Look::FrostMosaic, "P4"},
        {R"(,"mode":"MODE_VANTORELLE","privacy_preset":"P5")", Look::SoftHalo, "P5"},
        {R"(,"mode":"mode_jp_mosaic","privacy_preset":"P2")", Look::FrostedGlass, "P2"},
        {R"(,"mode":"MODE_JP_MOSAIC ","privacy_preset":"P2")", Look::FrostedGlass, "P2"},
        // Any other preset text is P1 and is reported as it was read.
        {R"(,"privacy_preset":"p3")", Look::CinemaBokeh, "p3"},
        {R"(,"privacy_preset":"P6")", Look::CinemaBokeh, "P6"},
        {R"(,"privacy_preset":"P33")", Look::CinemaBokeh, "P33"},
        {R"(,"privacy_preset":"P")", Look::CinemaBokeh, "P"},
        {R"(,"privacy_preset":"P2 ")", Look::CinemaBokeh, "P2 "},
        {R"(,"privacy_preset":" P4")", Look::CinemaBokeh, " P4"},
        {R"(,"privacy_preset":"")", Look::CinemaBokeh, ""},
        {R"(,"privacy_preset":"P\"5")", Look::CinemaBokeh, "P\"5"},
    };
    for (const auto& c : cases) {
        // The fields begin with a comma because they follow the cmd field; an empty entry leaves a
        // request with the command alone.
        const std::string text = std::string(R"({"cmd":"RENDER_FRAME")") + c.fields + "}";
        const RenderRequest request = read_render_request(text);
        EXPECT_EQ(request.look, c.look) << text;
        EXPECT_EQ(request.preset, c.preset) << text;
        EXPECT_FALSE(request.bottom_up) << text;
    }
    EXPECT_TRUE(read_render_request(R"({"cmd":"RENDER_FRAME","ofx_bottom_up":true})").bottom_up);
}

TEST(HandleRenderFrame, RefusesHeadersOutsideTheLimitsAndTouchesNothing)
{
    // The net stays empty, and the call below passes false for the model, so no detection can take
    // part in the result.
    ncnn::Net net;
    RenderBuffers buffers;
    MemoryRegion region(1 << 20);
    for (std::size_t i = 64; i < region.bytes.size(); ++i) region.bytes[i] = std::uint8_t(i * 7);
    // Width 4097 is one above the limit. The single row of 16388 bytes from 65536 ends well inside
    // the 1 MiB region, so lack of room cannot be the cause of the refusal.
    region.header(4097, 1, 4097 * 4, 1, 65536);
    // Taken after the header is written, so the comparison covers the header as well as every byte
    // behind it.
    const std::vector<std::uint8_t> before = region.bytes;
    EXPECT_EQ(handle_render_frame(region.data(), net, false, R"({"cmd":"RENDER_FRAME"})", buffers),
              R"({"ok":false,"error":"invalid_slot_dimensions"})");
    EXPECT_EQ(region.bytes, before);
    EXPECT_EQ(region.state(), 2u);
}

TEST(HandleRenderFrame, RendersFramesWithoutFacesUnchangedAndReports)
{
    ncnn::Net net;
    const struct {
        // The states 0, 1 and 2 are all rendered, so the handler does not demand a particular
        // state before it starts.
        std::uint32_t w, h, stride, fmt, state;
        const char* request;
        const char* head_tail;  // what the reply says after "faces_detected":0,
    } cases[] = {
        {1, 1, 4, 1, 0, R"({"cmd":"RENDER_FRAME"})", R"("preset":"P2")"},
        {1, 1, 16, 0, 1, R"({"cmd":"RENDER_FRAME","privacy_preset":"P5"})", R"("preset":"P5")"},
        {40, 30, 40 * 4 + 96, 1, 2, R"({"cmd":"RENDER_FRAME","ofx_bottom_up":true,"mode":"MODE_JP_MOSAIC"})",
         R"("preset":"P4")"},
        {40, 30, 40 * 16, 0, 2, R"({"cmd":"RENDER_FRAME","privacy_preset":"a\"b"})", R"("preset":"a\"b")"},
    };
    std::mt19937 rng(3);
    for (const auto& c : cases) {
        // The 128 bytes behind the last row, like the gap between header and pixels, are filled
        // with random bytes and compared later, so a write outside the frame shows up.
        MemoryRegion region(65536 + std::size_t(c.stride) * c.h + 128);
        for (std::size_t i = 64; i < region.bytes.size(); ++i) region.bytes[i] = std::uint8_t(rng());
        region.header(c.w, c.h, c.stride, c.fmt, 65536, c.state);
        std::vector<std::uint8_t> expected = region.bytes;
        // The one permitted change is the state, now 3 as a little-endian 32-bit number: byte 8
        // holds 3 and bytes 9 to 11 hold 0.
        expected[8] = 3;
        expected[9] = expected[10] = expected[11] = 0;
        RenderBuffers buffers;
        const std::string reply = handle_render_frame(region.data(), net, false, c.request, buffers);
        std::string head, ms;
        split_reply(reply, head, ms);
        // The time differs from run to run, so the reply is compared exactly up to that field and
        // the time itself need only be a number that is not negative.
        EXPECT_EQ(head, "{\"ok\":true,\"engine\":\"" + kEngine + "\",\"faces_detected\":0," + c.head_tail);
        EXPECT_GE(std::stod(ms), 0.0);
        EXPECT_EQ(region.bytes, expected) << c.request;
    }
}

// The photo and the model, or a reason to skip.
struct PhotoAndModel {
    // Tests must look at the missing text before they use the net or the photo: a failed load
    // leaves the object constructed but not usable, and the text then becomes the reason for
    // skipping.
    ncnn::Net net;
    vantorelle::Rgba8Image photo;
    std::string missing;
    PhotoAndModel()
    {
        const std::filesystem::path models = std::filesystem::path(VANTORELLE_SHARED_DIR) / "models";
        const std::filesystem::path file = std::filesystem::path(VANTORELLE_SHARED_DIR) / "testdata" / "astronaut.png";
        if (!std::filesystem::exists(file) || !std::filesystem::exists(models / "face_detection_yunet_2023mar.ncnn.bin")) {
            missing = "model or photo missing";
            return;
        }
        std::string error;
        // The calls run in order and stop at the first failure. The network's structure has to be
        // loaded before its weights, and the error text is filled only if the photo was the step
        // that failed.
        if (net.load_param((models / "face_detection_yunet_2023mar.ncnn.param").string().c_str()) != 0 ||
            net.load_model((models / "face_detection_yunet_2023mar.ncnn.bin").string().c_str()) != 0 ||
            !vantorelle::loadImageFile(file.string(), &photo, &error))
            missing = "cannot load the model or the photo " + error;
    }
};

// A w x h part of the photo from (x0, y0), 8-bit or float, rows in the order asked for.
MemoryRegion photo_region(const vantorelle::Rgba8Image& photo, int x0, int y0, int w, int h, bool as_float,
                          bool bottom_up)
{
    const std::uint32_t bpp = as_float ? 16 : 4;
    // The stride comes from the shared helper and can be wider than the pixels; such padding stays
    // zero.
    const auto stride = static_cast<std::uint32_t>(vantorelle::region_stride(std::uint64_t(w) * bpp));
    MemoryRegion region(65536 + std::size_t(stride) * h);
    for (int y = 0; y < h; ++y) {
        // A bottom-up region holds the top picture row last: with h = 260, picture row 0 goes to
        // region row 259.
        const int r = bottom_up ? h - 1 - y : y;
        std::uint8_t* row = region.data() + 65536 + std::size_t(r) * stride;
        for (int x = 0; x < w; ++x) {
            // The source index uses the photo's full width, not w, because the part is cut out of
            // a larger image. The caller must keep x0 + w and y0 + h within the photo, as nothing
            // here checks them.
            const std::uint8_t* px = &photo.pixels[(std::size_t(y0 + y) * photo.width + std::size_t(x0 + x)) * 4];
            if (!as_float) {
                std::memcpy(row + std::size_t(x) * 4, px, 4);
                continue;
            }
            // Colours become linear light, but alpha is a plain fraction and is only divided by
            // 255.
            const float v[4] = {vantorelle::srgb_to_linear(px[0]), vantorelle::srgb_to_linear(px[1]),
                                vantorelle::srgb_to_linear(px[2]), px[3] / 255.0f};
            std::memcpy(row + std::size_t(x) * 16, v, 16);
        }
    }
    region.header(w, h, stride, as_float ? 0 : 1, 65536);
    return region;
}

// The picture's rows from the top, whatever the region's order.
std::vector<std::uint8_t> picture_bytes(const MemoryRegion& region, bool bottom_up)
{
    // The geometry is read from the region's own header, so the caller has to name only the row
    // order.
    SharedFrameHeader hd;
    std::memcpy(&hd, region.bytes.data(), sizeof hd);
    // Only pixel bytes are collected, 16 per float pixel and 4 otherwise; stride padding does not
    // enter the comparison.
    const std::size_t row_bytes = std::size_t(hd.width) * (hd.pixelFormat == 0 ? 16 : 4);
    std::vector<std::uint8_t> picture;
    for (std::uint32_t y = 0; y < hd.height; ++y) {
        const std::uint32_t r = bottom_up ? hd.height - 1 - y : y;
        const std::uint8_t* row = region.bytes.data() + hd.dataOffset + std::size_t(r) * hd.stride;
        picture.insert(picture.end(), row, row + row_bytes);
    }
    return picture;
}

// The same picture sent with either row order renders to the same picture.
TEST(HandleRenderFrame, BothRowOrdersGiveTheSamePicture)
{
    PhotoAndModel data;
    if (!data.missing.empty()) GTEST_SKIP() << data.missing;
    const vantorelle::Rgba8Image& image = data.photo;
    for (const bool as_float : {false, true}) {
        std::string replies[2];
        std::vector<std::uint8_t> pictures[2];
        for (int bottom_up = 0; bottom_up < 2; ++bottom_up) {
            // The region's row order and the flag in the request must agree, or the picture would
            // be handled upside down.
            MemoryRegion region = photo_region(image, 0, 0, image.width, image.height, as_float, bottom_up != 0);
            RenderBuffers buffers;
            replies[bottom_up] = handle_render_frame(region.data(), data.net, true,
                                                     bottom_up ? R"({"cmd":"RENDER_FRAME","ofx_bottom_up":true})"
                                                               : R"({"cmd":"RENDER_FRAME"})",
                                                     buffers);
            pictures[bottom_up] = picture_bytes(region, bottom_up != 0);
        }
        std::string head0, head1, ms;
        split_reply(replies[0], head0, ms);
        split_reply(replies[1], head1, ms);
        EXPECT_EQ(head0, head1);
        // A face must be found, otherwise both pictures would come back unchanged and their
        // equality would say nothing about rendering.
        EXPECT_NE(head0.find("\"faces_detected\":1"), std::string::npos) << head0;
        // Comparing inside EXPECT_TRUE keeps a failure from printing the whole picture.
        EXPECT_TRUE(pictures[0] == pictures[1]) << "float " << as_float;
    }
}

// Buffers kept from earlier requests, of other sizes, depths and contents, change nothing in the
// next request's picture or reply.
TEST(HandleRenderFrame, KeptBuffersChangeNothing)
{
    PhotoAndModel data;
    if (!data.missing.empty()) GTEST_SKIP() << data.missing;
    // The order of the rows is part of the test: sizes shrink and grow, depths alternate, and the
    // frame without a face comes after frames that left face data behind.
    const struct {
        int x0, y0, w, h;
        bool as_float;
        const char* request;
        int faces;
    } frames[] = {
        {0, 0, 512, 512, false, R"({"cmd":"RENDER_FRAME","privacy_preset":"P1","ofx_bottom_up":true})", 1},
        {100, 0, 300, 260, false, R"({"cmd":"RENDER_FRAME","privacy_preset":"P3"})", 1},  // far smaller: memory given back
        {120, 20, 220, 200, true, R"({"cmd":"RENDER_FRAME","privacy_preset":"P5"})", 1},   // smaller: memory kept
        {300, 300, 200, 200, false, R"({"cmd":"RENDER_FRAME"})", 0},
        {0, 0, 512, 512, true, R"({"cmd":"RENDER_FRAME","mode":"MODE_JP_MOSAIC"})", 1},     // larger again
    };
    // Declared outside the loop so that each frame inherits what the earlier ones left; the fresh
    // buffers inside the loop are the reference.
    RenderBuffers kept;
    for (const auto& f : frames) {
        SCOPED_TRACE(f.request);
        // The row order is taken from the request text itself, so the region built next always
        // matches the flag sent.
        const bool bottom_up = std::string(f.request).find("bottom_up") != std::string::npos;
        MemoryRegion with_kept = photo_region(data.photo, f.x0, f.y0, f.w, f.h, f.as_float, bottom_up);
        // Copied before either render, so both calls start from identical bytes.
        MemoryRegion with_fresh = with_kept;
        RenderBuffers fresh;
        std::string head_kept, head_fresh, ms;
        split_reply(handle_render_frame(with_kept.data(), data.net, true, f.request, kept), head_kept, ms);
        split_reply(handle_render_frame(with_fresh.data(), data.net, true, f.request, fresh), head_fresh, ms);
        EXPECT_EQ(head_kept, head_fresh);
        EXPECT_NE(head_kept.find("\"faces_detected\":" + std::to_string(f.faces)), std::string::npos) << head_kept;
        // The whole region is compared, with header and padding, and not just the picture.
        EXPECT_TRUE(with_kept.bytes == with_fresh.bytes);
    }
}

}  // namespace
