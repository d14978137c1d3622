// Tests of the test host itself: property semantics, image buffers, and the whole action road
// against a small plug-in DLL of its own (ofxhost_test_plugin.ofx next to this program).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "ofx_host/ofx_host.h"

using namespace ofxhost;

namespace {

// The name is appended with no separator, so executableFolder() must end in one. The plug-in has
// to lie in the same folder as the test program.
std::string testPluginPath() { return executableFolder() + "ofxhost_test_plugin.ofx"; }

// Looks up an export of the loaded plug-in by name and calls it through a plain function pointer.
// A binary without that export yields an empty string instead of a crash. The text is copied into
// a std::string, so the result does not depend on the plug-in's own buffer. Tests call this and
// drop the result just before a step whose log they want to check.
std::string takeLog(Host& host) {
    auto fn = reinterpret_cast<const char* (*)()>(host.symbol("hostTestTakeLog"));
    return fn != nullptr ? fn() : "";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Loads the test plug-in and runs it up to describe-in-context (filter).
void bringUp(Host& host) {
    // The steps must run in this order, since each one needs what the one before it set up. Faults
    // that act while the plug-in loads or describes itself have to be set on the host before this
    // call. A failing ASSERT leaves only this helper, not the test that called it.
    std::string error;
    ASSERT_TRUE(host.loadBinary(testPluginPath(), &error)) << error;
    ASSERT_TRUE(host.selectPlugin(0, &error)) << error;
    ASSERT_EQ(host.load(), kOfxStatOK);
    ASSERT_EQ(host.describe(), kOfxStatOK);
    ASSERT_EQ(host.describeInContext(kOfxImageEffectContextFilter), kOfxStatOK);
}

}  // namespace

// Runs a table of suite calls against one property set and compares each status code, then checks
// what the calls left behind in the set.
TEST(PropertySuite, StatusCodesFollowTheStandard) {
    Host host;
    auto suite = static_cast<const OfxPropertySuiteV1*>(host.fetchSuite(kOfxPropertySuite, 1));
    ASSERT_NE(suite, nullptr);
    // False makes a closed set: only names defined here exist, and setting any other gives
    // kOfxStatErrUnknown. The next test passes true and gets the opposite.
    PropertySet set(false);
    // Two values without a further argument fix the dimension at 2, so indices 0 and 1 are valid
    // and index 2 is kOfxStatErrBadIndex.
    set.defineInt("i", {1, 2});
    set.defineDouble("d", {0.5});
    set.defineString("s", {"a"});
    // The 0 makes the dimension variable, starting from an empty list. Such a property may grow,
    // but only at its end.
    set.defineString("v", {}, 0);
    set.definePointer("p", {nullptr});
    OfxPropertySetHandle h = set.handle();
    int iv = 0;
    double dv = 0;
    char* sv = nullptr;
    int two[2] = {0, 0};
    int three[3] = {0, 0, 0};
    // Its address serves as a handle that is not null and yet names no property set. The host has
    // to answer kOfxStatErrBadHandle for it, just as for null.
    int stackThing = 0;
    const char* vs[3] = {"x", "y", "z"};

    // The call is kept as a function so that it runs in the checking loop and not while the table
    // is being built.
    struct Case {
        const char* what;
        std::function<OfxStatus()> call;
        OfxStatus expected;
    };
    // The order of the cases matters because they share one set. For "v", index 1 is refused while
    // the list is empty, then 0 and 1 are appended, and setN takes the dimension from 2 to 3. For
    // "i", the first case stores 5 and the later reset takes it back.
    const std::vector<Case> cases = {
        {"int in range", [&] { return suite->propSetInt(h, "i", 1, 5); }, kOfxStatOK},
        {"int past fixed dimension", [&] { return suite->propSetInt(h, "i", 2, 5); }, kOfxStatErrBadIndex},
        {"negative index", [&] { return suite->propSetInt(h, "i", -1, 5); }, kOfxStatErrBadIndex},
        {"double into int", [&] { return suite->propSetDouble(h, "i", 0, 1.0); }, kOfxStatErrValue},
        {"string into int", [&] { return suite->propSetString(h, "i", 0, "1"); }, kOfxStatErrValue},
        {"int from string", [&] { return suite->propGetInt(h, "s", 0, &iv); }, kOfxStatErrValue},
        {"unknown get", [&] { return suite->propGetString(h, "nope", 0, &sv); }, kOfxStatErrUnknown},
        {"unknown set on a closed set", [&] { return suite->propSetInt(h, "nope", 0, 1); }, kOfxStatErrUnknown},
        {"get past the end", [&] { return suite->propGetInt(h, "i", 2, &iv); }, kOfxStatErrBadIndex},
        {"getN whole", [&] { return suite->propGetIntN(h, "i", 2, two); }, kOfxStatOK},
        {"getN too many", [&] { return suite->propGetIntN(h, "i", 3, three); }, kOfxStatErrBadIndex},
        {"variable: hole", [&] { return suite->propSetString(h, "v", 1, "x"); }, kOfxStatErrBadIndex},
        {"variable: append 0", [&] { return suite->propSetString(h, "v", 0, "x"); }, kOfxStatOK},
        {"variable: append 1", [&] { return suite->propSetString(h, "v", 1, "y"); }, kOfxStatOK},
        {"variable: setN", [&] { return suite->propSetStringN(h, "v", 3, vs); }, kOfxStatOK},
        {"fixed: setN too many", [&] { return suite->propSetIntN(h, "i", 3, three); }, kOfxStatErrBadIndex},
        {"double", [&] { return suite->propGetDouble(h, "d", 0, &dv); }, kOfxStatOK},
        {"reset", [&] { return suite->propReset(h, "i"); }, kOfxStatOK},
        {"reset unknown", [&] { return suite->propReset(h, "nope"); }, kOfxStatErrUnknown},
        {"null handle", [&] { return suite->propGetInt(nullptr, "i", 0, &iv); }, kOfxStatErrBadHandle},
        {"stray handle",
         [&] { return suite->propGetInt(reinterpret_cast<OfxPropertySetHandle>(&stackThing), "i", 0, &iv); },
         kOfxStatErrBadHandle},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;

    // The first case left "i" as {5, 2}, so {1, 2} can only come from the reset.
    EXPECT_EQ(set.ints("i"), (std::vector<int>{1, 2})) << "reset restores the defined values";
    EXPECT_EQ(set.strings("v"), (std::vector<std::string>{"x", "y", "z"}));
    int dim = 0;
    EXPECT_EQ(suite->propGetDimension(h, "v", &dim), kOfxStatOK);
    EXPECT_EQ(dim, 3);
    // Filled in by the "double" case of the table, which read the value given at definition.
    EXPECT_EQ(dv, 0.5);
    // Only writes through the suite count as written. "d" was defined and read but never set, so
    // it stays unwritten although it has a value.
    EXPECT_TRUE(set.wasWritten("v"));
    EXPECT_FALSE(set.wasWritten("d"));
}

// In an open set the first successful set call creates the property and fixes its type. Index 1 is
// refused on a name that does not exist yet, as it would leave a hole at 0, and a later string is
// refused because the property is already an int.
TEST(PropertySuite, OpenSetsCreateNewPropertiesWithTheirFirstType) {
    Host host;
    auto suite = static_cast<const OfxPropertySuiteV1*>(host.fetchSuite(kOfxPropertySuite, 1));
    PropertySet set(true);
    EXPECT_EQ(suite->propSetInt(set.handle(), "Custom", 1, 7), kOfxStatErrBadIndex);
    EXPECT_EQ(suite->propSetInt(set.handle(), "Custom", 0, 7), kOfxStatOK);
    EXPECT_EQ(suite->propSetString(set.handle(), "Custom", 0, "x"), kOfxStatErrValue);
    EXPECT_EQ(set.intAt("Custom"), 7);
    // Three set calls were made, but the two refused ones must leave no record. The ASSERT also
    // guards the access to element 0 below.
    ASSERT_EQ(set.writes().size(), 1u);
    EXPECT_EQ(set.writes()[0].name, "Custom");
}

TEST(PropertySuite, StringsStayValidWhileOtherIndicesAreAppended) {
    Host host;
    auto suite = static_cast<const OfxPropertySuiteV1*>(host.fetchSuite(kOfxPropertySuite, 1));
    PropertySet set(true);
    ASSERT_EQ(suite->propSetString(set.handle(), "List", 0, "first"), kOfxStatOK);
    // The set owns the text behind this pointer. The 99 appends that follow must not move it:
    // short text stored inside string objects would move if a growing vector relocated them, and
    // the pointer would dangle.
    char* first = nullptr;
    ASSERT_EQ(suite->propGetString(set.handle(), "List", 0, &first), kOfxStatOK);
    for (int k = 1; k < 100; ++k) suite->propSetString(set.handle(), "List", k, "more");
    EXPECT_STREQ(first, "first");
}

TEST(ImageBuffer, AddressesPixelsForBothRowOrdersWithPadding) {
    for (bool topDown : {false, true}) {
        // Bounds are x1, y1, x2, y2 with the upper limits excluded, so this image is 3 pixels wide
        // and 4 high. A row takes 3 * 4 bytes plus 4 of padding, which is 16, and four rows make
        // 64.
        ImageBuffer img({10, 20, 13, 24}, kOfxBitDepthByte, kOfxImageComponentRGBA, topDown, 4);
        EXPECT_EQ(img.rowBytes(), topDown ? -16 : 16);
        EXPECT_EQ(img.bytes().size(), 64u);
        const ImageDesc d = img.desc();
        // The data pointer means the lowest row in both orders. Stored top down, that row is the
        // last in memory, 48 bytes in, and the negative row size leads from it to the rows above.
        EXPECT_EQ(d.data, img.pixel(10, 20));
        EXPECT_EQ(img.pixel(10, 21) - img.pixel(10, 20), d.rowBytes);
        EXPECT_EQ(img.pixel(12, 20) - img.pixel(10, 20), 8);
        // The first row in memory is the bottom row, or the top row when stored top down.
        EXPECT_EQ(img.bytes().data(), topDown ? img.pixel(10, 23) : img.pixel(10, 20));
        // x2 and y2 are already outside, and asking for a pixel there gives null instead of an
        // address in the padding or the next row.
        EXPECT_EQ(img.pixel(13, 20), nullptr);
        EXPECT_EQ(img.pixel(10, 24), nullptr);
    }
    // Without the last two arguments the rows run bottom up with no padding: three floats are 12
    // bytes a pixel, and two pixels make 24 a row.
    ImageBuffer f({0, 0, 2, 2}, kOfxBitDepthFloat, kOfxImageComponentRGB);
    EXPECT_EQ(f.bytesPerPixel(), 12);
    EXPECT_EQ(f.rowBytes(), 24);
}

TEST(Host, LoadsDescribesAndRecordsWhatThePluginDefined) {
    Host host;
    bringUp(host);
    EXPECT_EQ(host.numberOfPlugins(), 1);
    // Valid indices run from 0 to the count minus 1, so 1 is past the only plug-in.
    EXPECT_EQ(host.getPlugin(1), nullptr);
    const std::string log = takeLog(host);
    // Finding the text at position 0 means that the log starts with it, which pins the order of
    // the calls from the first one on.
    EXPECT_EQ(log.find("OfxSetHost;setHost;OfxActionLoad;OfxActionDescribe;"), 0u) << log;
    // The numbers are OFX status codes as the plug-in received them: 11 is kOfxStatErrValue and 3
    // is kOfxStatErrUnknown.
    EXPECT_TRUE(contains(log, "wrongType=11;unknown=3;")) << log;
    EXPECT_TRUE(contains(log, "context=OfxImageEffectContextFilter;")) << log;
    EXPECT_TRUE(contains(log, "bogusType=3;")) << log;

    // The whole list is compared, so an extra fetch, a repeated one or another order fails as well
    // as a missing one.
    const std::vector<std::pair<std::string, int>> fetched = {
        {kOfxPropertySuite, 1}, {kOfxImageEffectSuite, 1}, {kOfxParameterSuite, 1}};
    EXPECT_EQ(host.fetchedSuites, fetched);

    const PropertySet& d = host.descriptor()->props;
    EXPECT_EQ(d.stringAt(kOfxPropLabel), "Host Test");
    EXPECT_EQ(d.strings(kOfxImageEffectPropSupportedContexts),
              (std::vector<std::string>{kOfxImageEffectContextFilter, kOfxImageEffectContextGeneral}));
    EXPECT_EQ(d.intAt(kOfxImageEffectPropSupportsTiles), 0);
    // Whether or not the host supplies a value for this property, it counts as written only if the
    // plug-in set it.
    EXPECT_FALSE(d.wasWritten(kOfxImageEffectPropTemporalClipAccess));

    const Effect* ctx = host.contextDescriptor(kOfxImageEffectContextFilter);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->props.stringAt(kOfxImageEffectPropContext), kOfxImageEffectContextFilter);
    EXPECT_EQ(ctx->props.stringAt(kOfxPropLabel), "Host Test") << "context descriptors start from describe";
    ASSERT_EQ(ctx->clips.size(), 2u);
    EXPECT_EQ(ctx->clips[0]->name, "Source");
    EXPECT_EQ(ctx->clips[1]->props.strings(kOfxImageEffectPropSupportedComponents),
              (std::vector<std::string>{kOfxImageComponentRGBA, kOfxImageComponentRGB}));

    std::vector<std::string> names, types;
    // Parameters are kept in the order of their definition, which the comparison of the names
    // relies on. Index 5 in the types is therefore "go".
    for (const auto& p : ctx->params.params) {
        names.push_back(p->name);
        types.push_back(p->type);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"count", "gain", "flag", "mode", "label", "go", "offset", "colour"}));
    EXPECT_EQ(types[5], kOfxParamTypePushButton);
    const Param* mode = ctx->param("mode");
    EXPECT_EQ(mode->props.strings(kOfxParamPropChoiceOption), (std::vector<std::string>{"A", "B", "C"}));
    // Each write is turned into name[index], so the comparison covers which properties were set,
    // at which index and in what order. The three options come first, one write each, followed by
    // the default.
    std::vector<std::string> writes;
    for (const PropertyWrite& w : mode->props.writes()) writes.push_back(w.name + "[" + std::to_string(w.index) + "]");
    EXPECT_EQ(writes, (std::vector<std::string>{"OfxParamPropChoiceOption[0]", "OfxParamPropChoiceOption[1]",
                                                "OfxParamPropChoiceOption[2]", "OfxParamPropDefault[0]",
                                                "OfxParamPropCacheInvalidation[0]"}));
    EXPECT_EQ(ctx->param("count")->props.intAt(kOfxParamPropMin), 1);
    EXPECT_EQ(ctx->param("colour")->props.doubles(kOfxParamPropDefault), (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
    // "go" was given a label but no hint, and the write record tells the two apart.
    EXPECT_TRUE(ctx->param("go")->props.wasWritten(kOfxPropLabel));
    EXPECT_FALSE(ctx->param("go")->props.wasWritten(kOfxParamPropHint));
}

TEST(Host, RendersThroughVariadicGettersAndLendsEachImageOnce) {
    Host host;
    bringUp(host);
    // Starts as a failure so that the OK checked below must have been stored by createInstance.
    OfxStatus st = kOfxStatFailed;
    Effect* inst = host.createInstance(kOfxImageEffectContextFilter, &st);
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(st, kOfxStatOK);
    EXPECT_EQ(inst->param("count")->ints, (std::vector<int>{3}));

    // Source bottom-up, output top-down with other bounds and padding.
    ImageBuffer src({0, 0, 8, 6}, kOfxBitDepthFloat, kOfxImageComponentRGBA);
    // These bounds differ from the source's, and the render window below reaches beyond them to
    // the left and below. The plug-in must therefore place pixels by coordinates and by each
    // image's own row size. A row here is 10 * 16 + 16 = 176 bytes, counted downwards in memory.
    ImageBuffer out({2, 1, 12, 9}, kOfxBitDepthFloat, kOfxImageComponentRGBA, true, 16);
    src.fillPattern(1);
    // A known byte everywhere, so that any pixel written outside the window shows up.
    out.fill(0xEE);
    ASSERT_TRUE(host.setClipImage(inst, "Source", src.desc()));
    ASSERT_TRUE(host.setClipImage(inst, "Output", out.desc()));
    EXPECT_EQ(inst->clip("Source")->props.stringAt(kOfxImageEffectPropPixelDepth), kOfxBitDepthFloat);
    takeLog(host);

    RenderArgs args;
    args.time = 7;
    args.window = {0, 0, 7, 5};
    EXPECT_EQ(host.render(inst, args), kOfxStatOK);
    std::string log = takeLog(host);
    EXPECT_TRUE(contains(log, "render time=7 window=0,0,7,5;")) << log;
    // A push button holds no value, so reading "go" gives status 5, kOfxStatErrUnsupported. The
    // other parameters cover one, two and four values per call of the variadic getter.
    EXPECT_TRUE(contains(log, "count=3 gain=0.5 flag=1 mode=2 label=hello go=status5 offset=1,2 colour=0.25,0.5,0.75,1;"))
        << log;
    // Walks exactly the output's bounds, 10 by 8 pixels. Those with x from 2 to 6 and y from 1 to
    // 4, 20 in all, must equal the source, and the other 60 must still hold the fill byte.
    for (int y = 1; y < 9; ++y) {
        for (int x = 2; x < 12; ++x) {
            // The window's lower limits need no test, because x starts at 2 and y at 1, both above
            // 0.
            const bool inside = x < 7 && y < 5;
            unsigned char expected[16];
            std::memset(expected, 0xEE, 16);
            if (inside) std::memcpy(expected, src.pixel(x, y), 16);
            EXPECT_EQ(std::memcmp(out.pixel(x, y), expected, 16), 0) << x << "," << y;
        }
    }

    EXPECT_TRUE(host.setParamInt(inst, "count", 42));  // beyond the declared range: the host does not clamp
    EXPECT_TRUE(host.setParamDouble(inst, "gain", 2.5));
    EXPECT_TRUE(host.setParamBool(inst, "flag", false));
    EXPECT_TRUE(host.setParamInt(inst, "mode", -1));
    EXPECT_TRUE(host.setParamString(inst, "label", "a b"));
    // Setting fails both for a parameter of another type and for an unknown name. The render below
    // still sees count=42, so the refused string did not disturb it.
    EXPECT_FALSE(host.setParamString(inst, "count", "x"));
    EXPECT_FALSE(host.setParamInt(inst, "nope", 1));
    args.time = 8;
    EXPECT_EQ(host.render(inst, args), kOfxStatOK);
    log = takeLog(host);
    EXPECT_TRUE(contains(log, "count=42 gain=2.5 flag=0 mode=-1 label=a b go=status5")) << log;

    const Clip* source = inst->clip("Source");
    // Two renders have run, and each fetched the source once and gave it back once. The recorded
    // times show that the plug-in asked for the image at the render's own time.
    EXPECT_EQ(source->imagesAcquired, 2);
    EXPECT_EQ(source->imagesReleased, 2);
    EXPECT_EQ(source->imageTimes, (std::vector<double>{7, 8}));
    EXPECT_EQ(inst->clip("Output")->imagesReleased, 2);
    EXPECT_EQ(host.liveImageCount(), 0);
    EXPECT_EQ(host.badReleaseCount(), 0);
    EXPECT_EQ(host.callsOf("clipReleaseImage"), (std::vector<std::string>{"Source", "Output", "Source", "Output"}));

    auto suite = static_cast<const OfxImageEffectSuiteV1*>(host.fetchSuite(kOfxImageEffectSuite, 1));
    // The source has data, so this picks the instance's property handle: a real property set, but
    // not a lent image. The release must be refused and counted as a bad one.
    OfxPropertySetHandle stray = src.desc().data == nullptr ? nullptr : inst->props.handle();
    EXPECT_EQ(suite->clipReleaseImage(stray), kOfxStatErrBadHandle);
    EXPECT_EQ(host.badReleaseCount(), 1);
}

// A button press has to arrive as a begin, a change and an end action, with the type, name,
// reason, time and scale as arguments.
TEST(Host, InstanceChangedCarriesTheStandardArguments) {
    Host host;
    bringUp(host);
    Effect* inst = host.createInstance(kOfxImageEffectContextFilter);
    ASSERT_NE(inst, nullptr);
    takeLog(host);
    // Clears the actions recorded during bring-up and creation, so that the list below holds only
    // those of the button press.
    host.clearLogs();
    EXPECT_EQ(host.pressButton(inst, "go", 3), kOfxStatOK);
    EXPECT_EQ(host.actions(), (std::vector<std::string>{kOfxActionBeginInstanceChanged, kOfxActionInstanceChanged,
                                                        kOfxActionEndInstanceChanged}));
    const std::string log = takeLog(host);
    // custom=0 is the status the plug-in got when it stored the same text on the instance as a
    // property, which the next check reads back.
    EXPECT_TRUE(contains(log, "changed OfxTypeParameter|go|OfxChangeUserEdited|3|1,1;custom=0;")) << log;
    EXPECT_EQ(inst->props.stringAt("HostTestLastChange"), "OfxTypeParameter|go|OfxChangeUserEdited|3|1,1");
    // The plug-in does not act on a change of "count", and its kOfxStatReplyDefault must reach the
    // caller as it is, not turned into OK.
    EXPECT_EQ(host.paramChanged(inst, "count"), kOfxStatReplyDefault);
}

TEST(Host, ShutdownDestroysLiveInstancesThenUnloads) {
    Host host;
    bringUp(host);
    Effect* a = host.createInstance(kOfxImageEffectContextFilter);
    Effect* b = host.createInstance(kOfxImageEffectContextFilter);
    EXPECT_EQ(host.destroyInstance(a), kOfxStatOK);
    // The destruction of the first instance is cleared from the log here, so the single destroy
    // action below belongs to the second.
    host.clearLogs();
    host.shutdown();
    EXPECT_EQ(host.actions(), (std::vector<std::string>{kOfxActionDestroyInstance, kOfxActionUnload}));
    // Read after shutdown, so the host must keep the Effect object alive beyond its destroy
    // action.
    EXPECT_EQ(b->destroyCalls, 1);
    host.shutdown();
    EXPECT_EQ(host.actions().size(), 2u) << "nothing more after unload";
}

TEST(Host, FaultInjectionReachesThePlugin) {
    // setup changes the host's faults before the plug-in is loaded, and check sees the log after
    // one render.
    struct Case {
        const char* what;
        std::function<void(FaultInjection&)> setup;
        std::function<void(Host&, const std::string& log)> check;
    };
    // Gives both clips an image and renders the full 4 by 4 area at time 2, the time that the
    // expected log texts contain.
    const auto renderOnce = [](Host& host, Effect* inst, ImageBuffer& src, ImageBuffer& out) {
        host.setClipImage(inst, "Source", src.desc());
        host.setClipImage(inst, "Output", out.desc());
        RenderArgs args;
        args.time = 2;
        args.window = {0, 0, 4, 4};
        return host.render(inst, args);
    };
    const std::vector<Case> cases = {
        {"no parameter suite", [](FaultInjection& f) { f.noParameterSuite = true; },
         [](Host& host, const std::string& log) {
             EXPECT_TRUE(contains(log, "no params;")) << log;
             EXPECT_TRUE(host.contextDescriptor(kOfxImageEffectContextFilter)->params.params.empty());
         }},
        {"no getParamSet member", [](FaultInjection& f) { f.noGetParamSetMember = true; },
         [](Host&, const std::string& log) { EXPECT_TRUE(contains(log, "no params;")) << log; }},
        {"failing getParamSet", [](FaultInjection& f) { f.failGetParamSet = true; },
         [](Host&, const std::string& log) { EXPECT_TRUE(contains(log, "no params;")) << log; }},
        {"paramDefine fails for gain", [](FaultInjection& f) { f.failParamDefine = {"gain"}; },
         [](Host& host, const std::string& log) {
             // 1 is kOfxStatFailed, the answer the plug-in got for this one definition.
             EXPECT_TRUE(contains(log, "define gain=1;")) << log;
             const Effect* ctx = host.contextDescriptor(kOfxImageEffectContextFilter);
             // A refused definition leaves no parameter behind, while "flag" shows that the
             // plug-in went on to define the others.
             EXPECT_EQ(ctx->param("gain"), nullptr);
             EXPECT_NE(ctx->param("flag"), nullptr);
             EXPECT_TRUE(contains(log, "gain=nohandle count") || contains(log, "gain=nohandle flag")) << log;
         }},
        {"paramGetHandle fails for count", [](FaultInjection& f) { f.failParamGetHandle = {"count"}; },
         [](Host&, const std::string& log) { EXPECT_TRUE(contains(log, "count=nohandle gain=0.5")) << log; }},
        {"paramGetValue fails for label", [](FaultInjection& f) { f.failParamGetValue = {"label"}; },
         [](Host&, const std::string& log) { EXPECT_TRUE(contains(log, "label=fail1 go")) << log; }},
        {"no time", [](FaultInjection& f) { f.omitRenderArgs = {kOfxPropTime}; },
         [](Host&, const std::string& log) { EXPECT_TRUE(contains(log, "render time=status3 window=0,0,4,4")) << log; }},
        {"no window", [](FaultInjection& f) { f.omitRenderArgs = {kOfxImageEffectPropRenderWindow}; },
         [](Host&, const std::string& log) { EXPECT_TRUE(contains(log, "render time=2 window=status3")) << log; }},
        {"no render arguments", [](FaultInjection& f) { f.nullRenderArgs = true; },
         [](Host&, const std::string& log) { EXPECT_TRUE(contains(log, "render time=status9 window=status9")) << log; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new host for each case keeps one case's faults from reaching the next.
        Host host;
        // Must come before bringUp, since the parameter faults already act while the plug-in loads
        // and describes itself.
        c.setup(host.faults);
        bringUp(host);
        Effect* inst = host.createInstance(kOfxImageEffectContextFilter);
        ImageBuffer src({0, 0, 4, 4}, kOfxBitDepthByte, kOfxImageComponentRGBA);
        ImageBuffer out({0, 0, 4, 4}, kOfxBitDepthByte, kOfxImageComponentRGBA);
        // The status is ignored on purpose here: the cases are judged by the log, and by no image
        // being left on loan.
        renderOnce(host, inst, src, out);
        c.check(host, takeLog(host));
        EXPECT_EQ(host.liveImageCount(), 0);
    }
}

// Breaks the image supply at different points and checks that whatever the plug-in had acquired by
// then is released exactly once.
TEST(Host, ImageFaultsAndEveryImageReleasedOnce) {
    struct Case {
        const char* what;
        // Takes the source description as well as the host, because one case spoils the image
        // itself rather than switching on a fault.
        std::function<void(Host&, ImageDesc& src)> setup;
        OfxStatus status;
        int sourceAcquired;
        int outputAcquired;
    };
    // The counts follow from the source being fetched first. If that fails, the output is never
    // acquired: 0 and 0. If the output fails or is null, the source is already held: 1 and 0. If
    // the source merely lacks its data pointer, both images are held when the render fails: 1 and
    // 1.
    const std::vector<Case> cases = {
        {"source fetch fails", [](Host& h, ImageDesc&) { h.faults.failClipGetImage = {"Source"}; }, kOfxStatFailed, 0, 0},
        {"output fetch fails", [](Host& h, ImageDesc&) { h.faults.failClipGetImage = {"Output"}; }, kOfxStatFailed, 1, 0},
        {"null output image", [](Host& h, ImageDesc&) { h.faults.nullClipImage = {"Output"}; }, kOfxStatFailed, 1, 0},
        {"source without data", [](Host&, ImageDesc& s) { s.omit = {kOfxImagePropData}; }, kOfxStatFailed, 1, 1},
        {"plain", [](Host&, ImageDesc&) {}, kOfxStatOK, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Host host;
        bringUp(host);
        Effect* inst = host.createInstance(kOfxImageEffectContextFilter);
        ImageBuffer src({0, 0, 4, 4}, kOfxBitDepthByte, kOfxImageComponentRGB);
        ImageBuffer out({0, 0, 4, 4}, kOfxBitDepthByte, kOfxImageComponentRGB);
        ImageDesc s = src.desc();
        // Has to run before setClipImage, which is given the description with this case's changes
        // in it.
        c.setup(host, s);
        host.setClipImage(inst, "Source", s);
        host.setClipImage(inst, "Output", out.desc());
        RenderArgs args;
        args.window = {0, 0, 4, 4};
        EXPECT_EQ(host.render(inst, args), c.status);
        EXPECT_EQ(inst->clip("Source")->imagesAcquired, c.sourceAcquired);
        // Compared with the acquired count on purpose: a failed render must still give back what
        // it took, and nothing more.
        EXPECT_EQ(inst->clip("Source")->imagesReleased, c.sourceAcquired);
        EXPECT_EQ(inst->clip("Output")->imagesAcquired, c.outputAcquired);
        EXPECT_EQ(inst->clip("Output")->imagesReleased, c.outputAcquired);
        EXPECT_EQ(host.badReleaseCount(), 0);
    }
}

TEST(Host, HostLevelFaults) {
    {
        Host host;
        host.faults.skipSetHost = true;
        // bringUp cannot be used here because it insists that load succeeds, and this case expects
        // it to fail.
        ASSERT_TRUE(host.loadBinary(testPluginPath()));
        ASSERT_TRUE(host.selectPlugin(0));
        EXPECT_EQ(host.load(), kOfxStatErrMissingHostFeature);
        EXPECT_FALSE(contains(takeLog(host), "setHost"));
    }
    {
        Host host;
        host.faults.noImageEffectSuite = true;
        ASSERT_TRUE(host.loadBinary(testPluginPath()));
        ASSERT_TRUE(host.selectPlugin(0));
        EXPECT_EQ(host.load(), kOfxStatErrMissingHostFeature);
        // The fault acts in fetchSuite itself, so a direct call gets null just as the plug-in did.
        EXPECT_EQ(host.fetchSuite(kOfxImageEffectSuite, 1), nullptr);
        EXPECT_EQ(host.fetchSuite(kOfxPropertySuite, 2), nullptr) << "only version 1 exists";
    }
    {
        Host host;
        host.faults.failInstanceGetPropertySet = true;
        bringUp(host);
        Effect* inst = host.createInstance(kOfxImageEffectContextFilter);
        takeLog(host);
        EXPECT_EQ(host.pressButton(inst, "go"), kOfxStatOK);
        // Without the instance's property set the plug-in skips its custom property but still
        // handles the press, hence OK above and no "custom=" entry at all.
        EXPECT_FALSE(contains(takeLog(host), "custom="));
    }
    {
        Host host;
        host.faults.refuseNewInstanceProperties = true;
        bringUp(host);
        Effect* inst = host.createInstance(kOfxImageEffectContextFilter);
        takeLog(host);
        host.pressButton(inst, "go");
        // The instance now behaves like a closed set: the write gets 3, kOfxStatErrUnknown, and no
        // property is created.
        EXPECT_TRUE(contains(takeLog(host), "custom=3;"));
        EXPECT_FALSE(inst->props.has("HostTestLastChange"));
    }
    {
        Host host;
        host.faults.omitInstanceChangedArgs = {kOfxPropName};
        bringUp(host);
        Effect* inst = host.createInstance(kOfxImageEffectContextFilter);
        takeLog(host);
        // Without the name the plug-in cannot tell that "go" was pressed, so it logs a question
        // mark and returns the default reply instead of OK.
        EXPECT_EQ(host.pressButton(inst, "go"), kOfxStatReplyDefault);
        EXPECT_TRUE(contains(takeLog(host), "changed OfxTypeParameter|?|"));
    }
}

// Each thread works on its own instance, clip and image, while the host and its suite tables are
// shared by all of them.
TEST(Host, SuitesServeSeveralThreadsAtOnce) {
    Host host;
    bringUp(host);
    auto effects = static_cast<const OfxImageEffectSuiteV1*>(host.fetchSuite(kOfxImageEffectSuite, 1));
    auto props = static_cast<const OfxPropertySuiteV1*>(host.fetchSuite(kOfxPropertySuite, 1));
    host.recordCalls = false;
    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    std::vector<Effect*> instances;
    std::vector<ImageBuffer> images;
    // The descriptions passed to setClipImage hold addresses of pixels inside these buffers.
    // Reserving the space keeps emplace_back from relocating buffers that the host already refers
    // to.
    images.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        instances.push_back(host.createInstance(kOfxImageEffectContextFilter));
        images.emplace_back(OfxRectI{0, 0, 4, 4}, kOfxBitDepthByte, kOfxImageComponentRGBA);
        host.setClipImage(instances.back(), "Source", images.back().desc());
    }
    // Each thread writes only its own element, so the counters need no lock, and the checks wait
    // until the threads have been joined.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while earlier threads are running.
        // Everything else is captured by reference and outlives the threads, which are joined
        // below.
        threads.emplace_back([&, t] {
            OfxImageClipHandle clip = nullptr;
            // The null last argument says that the clip's property set is not wanted, and the call
            // must still succeed.
            if (effects->clipGetHandle(instances[t]->handle(), "Source", &clip, nullptr) != kOfxStatOK) ++failures[t];
            OfxPropertySetHandle instanceProps = nullptr;
            effects->getPropertySet(instances[t]->handle(), &instanceProps);
            for (int k = 0; k < kRounds; ++k) {
                OfxPropertySetHandle image = nullptr;
                int rowBytes = 0;
                // The conditions run from left to right and stop at the first failure, so a round
                // counts at most one failure. A row is 4 pixels of 4 bytes, hence 16. "Rounds" is
                // set to k + 1 and so ends at kRounds.
                if (effects->clipGetImage(clip, k, nullptr, &image) != kOfxStatOK ||
                    props->propGetInt(image, kOfxImagePropRowBytes, 0, &rowBytes) != kOfxStatOK || rowBytes != 16 ||
                    props->propSetInt(instanceProps, "Rounds", 0, k + 1) != kOfxStatOK ||
                    effects->clipReleaseImage(image) != kOfxStatOK)
                    ++failures[t];
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << t;
        // The exact number matters: an update lost between threads would leave the count short of
        // 500.
        EXPECT_EQ(instances[t]->clip("Source")->imagesAcquired, kRounds);
        EXPECT_EQ(instances[t]->clip("Source")->imagesReleased, kRounds);
        EXPECT_EQ(instances[t]->props.intAt("Rounds"), kRounds);
    }
    EXPECT_EQ(host.liveImageCount(), 0);
}

TEST(DllExports, ListsNamesAndOrdinals) {
    std::vector<DllExport> exports;
    std::string error;
    ASSERT_TRUE(readDllExports(testPluginPath(), &exports, &error)) << error;
    std::vector<std::string> listed;
    // Joins ordinal and name, so that one comparison checks both together with the order of the
    // list.
    for (const DllExport& e : exports) listed.push_back(std::to_string(e.ordinal) + " " + e.name);
    EXPECT_EQ(listed, (std::vector<std::string>{"1 OfxGetNumberOfPlugins", "2 OfxGetPlugin", "3 OfxSetHost",
                                                "4 hostTestTakeLog"}));
    // A file that exists but is plain text must be refused with false, as must the missing file
    // below.
    EXPECT_FALSE(readDllExports(std::string(VANTORELLE_SOURCE_DIR) + "\\ofx_cpp\\ofx_host\\CMakeLists.txt", &exports,
                                &error));
    EXPECT_FALSE(readDllExports(executableFolder() + "no-such-file.dll", &exports, &error));
}
