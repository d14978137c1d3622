// The render action of the built plug-in on its pass-through road: which output bytes it
// writes, what it refuses, and that every image it fetches is released exactly once.

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_pipe_server.h"
#include "plugin_host.h"
#include "plugin_test_images.h"

namespace {

using ofxhost::Effect;
using ofxhost::Host;
using ofxhost::ImageBuffer;

// These strings must stay above kPassCases. Objects in one source file are constructed from top to
// bottom, and the table copies them while it is being built.
const std::string kByte = kOfxBitDepthByte;
const std::string kShort = kOfxBitDepthShort;
const std::string kFloat = kOfxBitDepthFloat;
const std::string kRGBA = kOfxImageComponentRGBA;
const std::string kRGB = kOfxImageComponentRGB;

// The output bytes expected after a render that copies `area` of source into output.
std::vector<unsigned char> expectedOutput(const ImageBuffer& source, ImageBuffer output, const OfxRectI& area) {
    // Works on its own copy of output, so the caller's buffer stays untouched and everything
    // outside area keeps its earlier bytes. The upper edges x2 and y2 are excluded. Going through
    // pixel() for both images lets their row orders differ.
    for (int y = area.y1; y < area.y2; ++y)
        for (int x = area.x1; x < area.x2; ++x)
            std::memcpy(output.pixel(x, y), source.pixel(x, y), std::size_t(output.bytesPerPixel()));
    return output.bytes();
}

// Called after each render, including those that fail, since every early way out of the render
// must also hand back what it fetched.
void expectImagesReleasedOnce(const Host& host, Effect* instance) {
    EXPECT_EQ(host.liveImageCount(), 0);
    EXPECT_EQ(host.badReleaseCount(), 0);
    // The totals above cover the whole host; comparing the two counters of each clip names the one
    // that was not handed back.
    for (const char* name : {"Source", "Output"}) {
        const ofxhost::Clip* clip = instance->clip(name);
        EXPECT_EQ(clip->imagesAcquired, clip->imagesReleased) << name;
    }
}

// One render: the two images, the window and the switch going in, the status and the written area
// coming out.
struct PassCase {
    const char* name;
    std::string sourceDepth, sourceComponents;
    std::string outputDepth, outputComponents;
    OfxRectI sourceBounds, outputBounds, window;
    bool sourceTopDown, outputTopDown;
    bool sidecarSwitch;
    OfxStatus status;
    OfxRectI written;  // empty: the output keeps every byte
};

// Empty because its edges coincide. It serves both as a window that selects nothing and as the
// mark that nothing is written.
constexpr OfxRectI kNone = {0, 0, 0, 0};
constexpr OfxRectI kFrame = {0, 0, 64, 32};

// Where the status is ok, the written area is what source bounds, output bounds and window have in
// common: {0, 0, 1920, 1080} and {100, 100, 2000, 1200} leave {100, 100, 1920, 1080}. Images whose
// depth or components differ are refused and nothing is written. The rows with the switch on use
// 16-bit, RGB or mismatched images, which never go to the sidecar.
const PassCase kPassCases[] = {
    {"switch off, 8-bit RGBA", kByte, kRGBA, kByte, kRGBA, kFrame, kFrame, kFrame, false, false, false, kOfxStatOK, kFrame},
    {"switch off, float RGBA", kFloat, kRGBA, kFloat, kRGBA, kFrame, kFrame, kFrame, false, false, false, kOfxStatOK, kFrame},
    {"switch on, 16-bit RGBA", kShort, kRGBA, kShort, kRGBA, kFrame, kFrame, kFrame, false, false, true, kOfxStatOK, kFrame},
    {"switch on, 8-bit RGB", kByte, kRGB, kByte, kRGB, kFrame, kFrame, kFrame, false, false, true, kOfxStatOK, kFrame},
    {"switch on, float RGB", kFloat, kRGB, kFloat, kRGB, kFrame, kFrame, kFrame, false, false, true, kOfxStatOK, kFrame},
    {"switch on, 16-bit RGB", kShort, kRGB, kShort, kRGB, kFrame, kFrame, kFrame, false, false, true, kOfxStatOK, kFrame},
    {"RGB source into RGBA output", kByte, kRGB, kByte, kRGBA, kFrame, kFrame, kFrame, false, false, true, kOfxStatFailed, kNone},
    {"RGBA source into RGB output", kByte, kRGBA, kByte, kRGB, kFrame, kFrame, kFrame, false, false, false, kOfxStatFailed, kNone},
    {"float source into 8-bit output, switch on", kFloat, kRGBA, kByte, kRGBA, kFrame, kFrame, kFrame, false, false, true, kOfxStatFailed, kNone},
    {"8-bit source into float output, switch on", kByte, kRGBA, kFloat, kRGBA, kFrame, kFrame, kFrame, false, false, true, kOfxStatFailed, kNone},
    {"16-bit source into float output", kShort, kRGBA, kFloat, kRGBA, kFrame, kFrame, kFrame, false, false, false, kOfxStatFailed, kNone},
    {"differing bounds", kByte, kRGBA, kByte, kRGBA, {0, 0, 1920, 1080}, {100, 100, 2000, 1200}, {0, 0, 1920, 1080},
     false, false, false, kOfxStatOK, {100, 100, 1920, 1080}},
    {"window inside both", kFloat, kRGB, kFloat, kRGB, {-10, -5, 50, 40}, {-20, -20, 40, 30}, {-3, 2, 17, 25},
     false, false, false, kOfxStatOK, {-3, 2, 17, 25}},
    {"source rows top down", kByte, kRGBA, kByte, kRGBA, {0, 0, 40, 30}, {5, 3, 60, 40}, {0, 0, 60, 40},
     true, false, false, kOfxStatOK, {5, 3, 40, 30}},
    {"output rows top down", kFloat, kRGBA, kFloat, kRGBA, {0, 0, 40, 30}, {5, 3, 60, 40}, {0, 0, 60, 40},
     false, true, false, kOfxStatOK, {5, 3, 40, 30}},
    {"both top down", kShort, kRGB, kShort, kRGB, {0, 0, 40, 30}, {5, 3, 60, 40}, {0, 0, 60, 40},
     true, true, false, kOfxStatOK, {5, 3, 40, 30}},
    {"no render window", kByte, kRGBA, kByte, kRGBA, kFrame, kFrame, kNone, false, false, false, kOfxStatOK, kNone},
    {"window outside both images", kByte, kRGBA, kByte, kRGBA, kFrame, kFrame, {100, 100, 200, 200},
     false, false, false, kOfxStatOK, kNone},
    {"images that do not overlap", kByte, kRGBA, kByte, kRGBA, {0, 0, 10, 10}, {10, 0, 20, 10}, {0, 0, 20, 10},
     false, false, false, kOfxStatOK, kNone},
};

// A sidecar stand-in is listening throughout, so any contact with it would be seen.
TEST(PluginRender, PassThroughCases) {
    FakePipeServer sidecar([](const std::string&) { return FakePipeServer::okReply(); });
    ASSERT_TRUE(sidecar.listening());
    for (const PassCase& c : kPassCases) {
        SCOPED_TRACE(c.name);
        Host host;
        Effect* instance = startInstance(host);
        ASSERT_NE(instance, nullptr);
        ASSERT_TRUE(host.setParamBool(instance, "useSidecarIpc", c.sidecarSwitch));
        ImageBuffer source(c.sourceBounds, c.sourceDepth, c.sourceComponents, c.sourceTopDown, 5);
        ImageBuffer output(c.outputBounds, c.outputDepth, c.outputComponents, c.outputTopDown, 7);
        // The two patterns differ, so copied pixels can be told from untouched ones.
        source.fillPattern(1);
        output.fillPattern(2);
        // Taken after the pattern is filled in and before the render: it is the background on
        // which the expected result is built.
        const ImageBuffer before = output;
        EXPECT_EQ(renderImages(host, instance, source.desc(), output.desc(), c.window), c.status);

        // Tests both axes, as a rectangle is empty as soon as one of them has no extent.
        const bool writes = c.written.x1 < c.written.x2 && c.written.y1 < c.written.y2;
        if (writes) {
            EXPECT_EQ(output.bytes(), expectedOutput(source, before, c.written));
        } else {
            EXPECT_EQ(output.bytes(), before.bytes()) << "the output was written";
        }
        expectImagesReleasedOnce(host, instance);
    }
    EXPECT_EQ(sidecar.connections(), 0) << "no case may contact the sidecar";
    EXPECT_TRUE(sidecar.requests().empty());
}

// An instance with the sidecar switch off, an 8-bit frame pair over kFrame, and the output's
// bytes before any render.
struct OfflineRender {
    // Member order matters: the instance is made from host, and before is copied from frames, so
    // each must be declared after what it reads.
    Host host;
    Effect* instance = startOfflineInstance(host);
    FramePair frames;
    const std::vector<unsigned char> before;
    explicit OfflineRender(int pattern) : frames(kFrame, kByte, pattern), before(frames.output.bytes()) {}
};

TEST(PluginRender, ImagesThatCannotBeFetched) {
    const struct {
        const char* name;
        // A plain function pointer is enough, as the lambdas in the table capture nothing.
        void (*fault)(ofxhost::FaultInjection&);
        int outputFetches;  // whether the output is asked for at all
    } cases[] = {
        {"source fetch fails", [](ofxhost::FaultInjection& f) { f.failClipGetImage = {"Source"}; }, 0},
        {"source image null", [](ofxhost::FaultInjection& f) { f.nullClipImage = {"Source"}; }, 0},
        {"no source clip", [](ofxhost::FaultInjection& f) { f.failClipGetHandle = {"Source"}; }, 0},
        {"output fetch fails", [](ofxhost::FaultInjection& f) { f.failClipGetImage = {"Output"}; }, 1},
        {"output image null", [](ofxhost::FaultInjection& f) { f.nullClipImage = {"Output"}; }, 1},
        {"no output clip", [](ofxhost::FaultInjection& f) { f.failClipGetHandle = {"Output"}; }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OfflineRender r(3);
        ASSERT_NE(r.instance, nullptr);
        // Applied only once the instance exists, so loading, describing and creating run normally
        // and the render alone meets the fault.
        c.fault(r.host.faults);
        EXPECT_EQ(r.frames.render(r.host, r.instance), kOfxStatFailed);
        EXPECT_EQ(r.frames.output.bytes(), r.before);
        expectImagesReleasedOnce(r.host, r.instance);
        // A failed fetch must not be tried again, and a successful one is made only once per
        // render.
        EXPECT_LE(r.instance->clip("Source")->imagesAcquired, 1);
        // The source is fetched first. When that fails the render stops, so the output clip must
        // show no request at all.
        if (c.outputFetches == 0) {
            EXPECT_TRUE(r.instance->clip("Output")->imageTimes.empty());
        }
    }
}

// An image whose property set lacks a property gives an invalid view: refused, not guessed.
TEST(PluginRender, ImagesWithMissingPropertiesAreRefused) {
    for (const char* omitted : {kOfxImagePropData, kOfxImagePropBounds, kOfxImagePropRowBytes,
                                kOfxImageEffectPropPixelDepth, kOfxImageEffectPropComponents}) {
        SCOPED_TRACE(omitted);
        OfflineRender r(5);
        ASSERT_NE(r.instance, nullptr);
        ofxhost::ImageDesc desc = r.frames.source.desc();
        // Only the description handed to the plug-in loses the property; the buffer behind it is
        // intact, and the output is described in full.
        desc.omit = {omitted};
        // Without row bytes every row would land on the first: the copy must not happen.
        EXPECT_EQ(renderImages(r.host, r.instance, desc, r.frames.output.desc(), kFrame),
                  std::string(omitted) == kOfxImagePropRowBytes ? kOfxStatOK : kOfxStatFailed);
        if (std::string(omitted) != kOfxImagePropRowBytes) {
            EXPECT_EQ(r.frames.output.bytes(), r.before);
        }
        expectImagesReleasedOnce(r.host, r.instance);
    }
}

TEST(PluginRender, RenderBeforeCreateInstanceWorksWithAFreshState) {
    Host host;
    ASSERT_TRUE(describePlugin(host));
    // No create-instance is sent, so the render has to set up the state and read the switch by
    // itself.
    Effect* instance = host.makeInstance(kOfxImageEffectContextFilter);
    ASSERT_NE(instance, nullptr);
    ASSERT_TRUE(host.setParamBool(instance, "useSidecarIpc", false));
    ImageBuffer source(kFrame, kFloat, kRGBA), output(kFrame, kFloat, kRGBA);
    source.fillPattern(7);
    output.fillPattern(8);
    EXPECT_EQ(renderWhole(host, instance, source, output), kOfxStatOK);
    EXPECT_EQ(output.bytes(), source.bytes());
    expectImagesReleasedOnce(host, instance);
    // A state that came into being through a render is destroyed like any other.
    EXPECT_EQ(host.destroyInstance(instance), kOfxStatOK);
}

// A missing time counts as zero and the frame is still copied. A missing window counts as empty,
// so the render succeeds without writing, as in the "no render window" row above.
TEST(PluginRender, ArgumentsTheHostLeavesOut) {
    const struct {
        const char* name;
        void (*fault)(ofxhost::FaultInjection&);
        bool copies;
    } cases[] = {
        {"no time", [](ofxhost::FaultInjection& f) { f.omitRenderArgs = {kOfxPropTime}; }, true},
        {"no window", [](ofxhost::FaultInjection& f) { f.omitRenderArgs = {kOfxImageEffectPropRenderWindow}; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OfflineRender r(9);
        ASSERT_NE(r.instance, nullptr);
        c.fault(r.host.faults);
        // The time is 5.0 so that the 0.0 seen at the source clip can only come from the property
        // being absent.
        EXPECT_EQ(r.frames.render(r.host, r.instance, 5.0), kOfxStatOK);
        EXPECT_EQ(r.frames.output.bytes(), c.copies ? r.frames.source.bytes() : r.before);
        expectImagesReleasedOnce(r.host, r.instance);
        if (c.copies) {
            ASSERT_EQ(r.instance->clip("Source")->imageTimes.size(), 1u);
            EXPECT_EQ(r.instance->clip("Source")->imageTimes[0], 0.0) << "time read as zero";
        }
    }
}

// The stand-in sidecar "renders" by inverting every byte of the frame in the region, so the
// test can tell the sidecar's pixels from the source's.
std::string invertFrameInRegion(const std::string&) {
    // When the region cannot be opened the reply is a refusal. The render would then pass the
    // source through, and the comparison with inverted pixels fails visibly.
    return invertFrame(vantorelle::kDefaultMappingName).mapped ? R"({"ok":true,"faces_detected":0})"
                                                             : R"({"ok":false,"error":"no_region"})";
}

class PluginRenderThroughSidecar : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sidecar.listening()) << "the default pipe name is taken";
        instance = startInstance(host);
        ASSERT_NE(instance, nullptr);
    }
    // Renders source into output over window and checks the images were handed back.
    OfxStatus render(ImageBuffer& source, ImageBuffer& output, const OfxRectI& window) {
        const OfxStatus status = renderImages(host, instance, source.desc(), output.desc(), window);
        expectImagesReleasedOnce(host, instance);
        return status;
    }

    // Read anew for each request, so a test can change the answer between renders. Declared before
    // sidecar, whose handler uses it, and therefore destroyed after it.
    std::string reply = "invert";
    FakePipeServer sidecar{[this](const std::string& request) {
        return reply == "invert" ? invertFrameInRegion(request) : reply;
    }};
    Host host;
    Effect* instance = nullptr;
};

TEST_F(PluginRenderThroughSidecar, AnOkReplyFillsOnlyTheCommonAreaWithTheSidecarsPixels) {
    for (const std::string& depth : {kByte, kFloat}) {
        SCOPED_TRACE(depth);
        // The source rows run bottom up and the output rows top down, and the bounds only partly
        // overlap, so a mistake in row order or offset changes the result.
        ImageBuffer source({0, 0, 40, 30}, depth, kRGBA, false, 3);
        ImageBuffer output({5, 3, 60, 40}, depth, kRGBA, true, 9);
        source.fillPattern(21);
        output.fillPattern(22);
        const ImageBuffer before = output;
        ImageBuffer inverted = source;
        for (unsigned char& b : inverted.bytes()) b ^= 0xFF;
        EXPECT_EQ(render(source, output, {0, 0, 60, 40}), kOfxStatOK);
        // The common area of {0, 0, 40, 30}, {5, 3, 60, 40} and the window is {5, 3, 40, 30};
        // outside it the output keeps its own pattern.
        EXPECT_EQ(output.bytes(), expectedOutput(inverted, before, {5, 3, 40, 30}));
    }
    // One request for each depth, both over the same connection, since a successful exchange keeps
    // it open.
    EXPECT_EQ(sidecar.requests().size(), 2u);
    EXPECT_EQ(sidecar.connections(), 1);
}

TEST_F(PluginRenderThroughSidecar, ARefusedFramePassesThroughAndTheNextRenderReconnects) {
    // A well-formed reply that says no, as opposed to an exchange that breaks off.
    reply = R"({"ok":false,"error":"invalid_slot_dimensions"})";
    ImageBuffer source(kFrame, kByte, kRGBA), output(kFrame, kByte, kRGBA);
    source.fillPattern(23);
    output.fillPattern(24);
    // A refusal is not an error to the host: the status stays ok and the source is copied instead.
    EXPECT_EQ(render(source, output, kFrame), kOfxStatOK);
    EXPECT_EQ(output.bytes(), source.bytes());
    EXPECT_EQ(render(source, output, kFrame), kOfxStatOK);
    EXPECT_EQ(sidecar.requests().size(), 2u);
    EXPECT_EQ(sidecar.connections(), 2) << "the refused frame should have dropped the connection";
}

// An exchange that breaks (the sidecar died mid-frame) is tried once more on a fresh connection,
// so the frame still comes back veiled; never more than once, and never for a refusal.
TEST(PluginRenderRetry, ABrokenExchangeIsTriedOnceMoreOnAFreshConnection) {
    // "broken once" drops the first request and answers the second, hence two requests on two
    // connections. In "broken twice" 100 drops never run out, so a count of two proves that the
    // plug-in gives up after one retry. A refusal is an answer, so it is not retried.
    const struct {
        const char* name;
        int drops;          // how many RENDER_FRAME requests are dropped without a reply
        const char* reply;  // the reply to the others
        bool rendered;      // the output holds the sidecar's pixels (else the source's)
        std::size_t requests;
        int connections;
    } cases[] = {
        {"broken once", 1, "invert", true, 2, 2},
        {"broken twice", 100, "invert", false, 2, 2},
        {"refused", 0, R"({"ok":false,"error":"invalid_slot_dimensions"})", false, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int dropsLeft = c.drops;
        FakePipeServer sidecar([&](const std::string& request) {
            if (dropsLeft > 0) {
                --dropsLeft;
                return FakePipeServer::dropClient();
            }
            return std::string(c.reply) == "invert" ? invertFrameInRegion(request) : std::string(c.reply);
        });
        ASSERT_TRUE(sidecar.listening());
        Host host;
        Effect* instance = startInstance(host);
        ASSERT_NE(instance, nullptr);
        ImageBuffer source(kFrame, kByte, kRGBA), output(kFrame, kByte, kRGBA);
        source.fillPattern(31);
        output.fillPattern(32);
        ImageBuffer inverted = source;
        for (unsigned char& b : inverted.bytes()) b ^= 0xFF;
        EXPECT_EQ(renderWhole(host, instance, source, output), kOfxStatOK);
        EXPECT_EQ(output.bytes(), c.rendered ? inverted.bytes() : source.bytes());
        const std::vector<std::string> requests = sidecar.requests();
        // Stops here on a wrong count; the comparison below then indexes only a list known to hold
        // two requests.
        ASSERT_EQ(requests.size(), c.requests);
        if (requests.size() == 2) {
            EXPECT_EQ(requests[0], requests[1]) << "the retry must send the same frame";
        }
        EXPECT_EQ(sidecar.connections(), c.connections);
        expectImagesReleasedOnce(host, instance);
    }
}

TEST_F(PluginRenderThroughSidecar, AWindowOutsideTheImagesSendsNothingAndDropsTheConnection) {
    ImageBuffer source(kFrame, kByte, kRGBA), output(kFrame, kByte, kRGBA);
    source.fillPattern(25);
    output.fillPattern(26);
    // This first render opens the connection whose loss is shown at the end.
    ASSERT_EQ(render(source, output, kFrame), kOfxStatOK);
    ASSERT_EQ(sidecar.requests().size(), 1u);
    // A new pattern replaces the pixels of the first render, so a stale copy written again would
    // be noticed.
    output.fillPattern(27);
    const std::vector<unsigned char> before = output.bytes();
    // The images cover 64 by 32 pixels, so a window starting at 500 has nothing in common with
    // them. The render still reports success.
    EXPECT_EQ(render(source, output, {500, 500, 600, 600}), kOfxStatOK);
    EXPECT_EQ(output.bytes(), before);
    EXPECT_EQ(sidecar.requests().size(), 1u) << "nothing may be sent for an empty frame";
    ASSERT_EQ(render(source, output, kFrame), kOfxStatOK);
    // Had the empty frame kept the connection, the last render would have reused it and the count
    // would still be 1.
    EXPECT_EQ(sidecar.connections(), 2);
}

}  // namespace
