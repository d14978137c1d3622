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

using namespace vantorelle::sidecar;

namespace {

using vantorelle::SharedFrameHeader;

const std::string kEngine = "vantorelle_cpp_ncnn_standalone_v1.0.2";

struct MemoryRegion {
    std::vector<std::uint8_t> bytes;
    explicit MemoryRegion(std::size_t size) : bytes(size, 0) {}
    std::uint8_t* data() { return bytes.data(); }
    void header(std::uint32_t w, std::uint32_t h, std::uint32_t stride, std::uint32_t fmt, std::uint64_t offset,
                std::uint32_t state = 2)
    {
        SharedFrameHeader hd{};
        hd.sequence = 9;
        hd.state = state;
        hd.width = w;
        hd.height = h;
        hd.stride = stride;
        hd.pixelFormat = fmt;
        hd.dataOffset = offset;
        std::memcpy(bytes.data(), &hd, sizeof hd);
    }
    std::uint32_t state() const
    {
        std::uint32_t s;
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
    ms = reply.substr(at + 13, reply.size() - at - 14);
    ASSERT_EQ(reply.back(), '}');
}

// The look and the reply's preset follow the mode first, then the preset word, compared exactly.
TEST(ReadRenderRequest, LookAndReplyPresetFollowModeThenPreset)
{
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
    ncnn::Net net;
    MemoryRegion region(1 << 20);
    for (std::size_t i = 64; i < region.bytes.size(); ++i) region.bytes[i] = std::uint8_t(i * 7);
    region.header(4097, 1, 4097 * 4, 1, 65536);
    const std::vector<std::uint8_t> before = region.bytes;
    EXPECT_EQ(handle_render_frame(region.data(), net, false, R"({"cmd":"RENDER_FRAME"})"),
              R"({"ok":false,"error":"invalid_slot_dimensions"})");
    EXPECT_EQ(region.bytes, before);
    EXPECT_EQ(region.state(), 2u);
}

TEST(HandleRenderFrame, RendersFramesWithoutFacesUnchangedAndReports)
{
    ncnn::Net net;
    const struct {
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
        MemoryRegion region(65536 + std::size_t(c.stride) * c.h + 128);
        for (std::size_t i = 64; i < region.bytes.size(); ++i) region.bytes[i] = std::uint8_t(rng());
        region.header(c.w, c.h, c.stride, c.fmt, 65536, c.state);
        std::vector<std::uint8_t> expected = region.bytes;
        expected[8] = 3;
        expected[9] = expected[10] = expected[11] = 0;
        const std::string reply = handle_render_frame(region.data(), net, false, c.request);
        std::string head, ms;
        split_reply(reply, head, ms);
        EXPECT_EQ(head, "{\"ok\":true,\"engine\":\"" + kEngine + "\",\"faces_detected\":0," + c.head_tail);
        EXPECT_GE(std::stod(ms), 0.0);
        EXPECT_EQ(region.bytes, expected) << c.request;
    }
}

// The same picture sent with either row order renders to the same picture.
TEST(HandleRenderFrame, BothRowOrdersGiveTheSamePicture)
{
    const std::filesystem::path models = std::filesystem::path(VANTORELLE_SHARED_DIR) / "models";
    const std::filesystem::path photo = std::filesystem::path(VANTORELLE_SHARED_DIR) / "testdata" / "astronaut.png";
    if (!std::filesystem::exists(photo) || !std::filesystem::exists(models / "face_detection_yunet_2023mar.ncnn.bin"))
        GTEST_SKIP() << "model or photo missing";
    ncnn::Net net;
    const bool loaded = net.load_param((models / "face_detection_yunet_2023mar.ncnn.param").string().c_str()) == 0 &&
                        net.load_model((models / "face_detection_yunet_2023mar.ncnn.bin").string().c_str()) == 0;
    ASSERT_TRUE(loaded);
    vantorelle::Rgba8Image image;
    std::string error;
    ASSERT_TRUE(vantorelle::loadImageFile(photo.string(), &image, &error)) << error;
    const int w = image.width, h = image.height;
    const std::uint8_t* pixels = image.pixels.data();
    const auto stride = static_cast<std::uint32_t>(vantorelle::region_stride(std::uint64_t(w) * 4));
    std::string replies[2];
    std::vector<std::uint8_t> pictures[2];
    for (int bottom_up = 0; bottom_up < 2; ++bottom_up) {
        MemoryRegion region(65536 + std::size_t(stride) * h);
        for (int y = 0; y < h; ++y) {
            const int r = bottom_up ? h - 1 - y : y;
            std::memcpy(region.data() + 65536 + std::size_t(r) * stride, pixels + std::size_t(y) * w * 4, std::size_t(w) * 4);
        }
        region.header(w, h, stride, 1, 65536);
        replies[bottom_up] = handle_render_frame(region.data(), net, true,
                                                 bottom_up ? R"({"cmd":"RENDER_FRAME","ofx_bottom_up":true})"
                                                           : R"({"cmd":"RENDER_FRAME"})");
        for (int y = 0; y < h; ++y) {
            const int r = bottom_up ? h - 1 - y : y;
            const std::uint8_t* row = region.data() + 65536 + std::size_t(r) * stride;
            pictures[bottom_up].insert(pictures[bottom_up].end(), row, row + std::size_t(w) * 4);
        }
    }
    std::string head0, head1, ms;
    split_reply(replies[0], head0, ms);
    split_reply(replies[1], head1, ms);
    EXPECT_EQ(head0, head1);
    EXPECT_TRUE(pictures[0] == pictures[1]);
}

}  // namespace
