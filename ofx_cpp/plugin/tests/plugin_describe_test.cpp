// Load, describe and describe-in-context of the built plug-in, compared with the effect's
// property and clip tables and with what matters of its parameters.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_host.h"

namespace {

using ofxhost::Effect;
using ofxhost::Host;
using ofxhost::PropertySet;

// One property write as the plug-in made it, with the value it left.
struct Entry {
    std::string name;
    // Position within a property of several values; a property with one value uses 0.
    int index;
    std::string value;  // texts as they are, ints in decimal
    bool operator==(const Entry& o) const { return name == o.name && index == o.index && value == o.value; }
};

// Lets the test library print entries readably when two lists differ, and lets the checks below
// stream one into their messages.
std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << e.name << "[" << e.index << "]=" << e.value;
}

// Walks the write log, so order and repeats are kept, but takes each value from the property as it
// stands now. A slot written first with 1 and then with 2 would give two entries, both showing 2.
std::vector<Entry> writtenEntries(const PropertySet& props) {
    std::vector<Entry> entries;
    for (const ofxhost::PropertyWrite& w : props.writes()) {
        // Whatever is not text is read as an int, so the tables here can hold only texts and ints.
        const std::string value = props.type(w.name) == ofxhost::PropType::String
                                      ? props.stringAt(w.name, w.index)
                                      : std::to_string(props.intAt(w.name, w.index));
        entries.push_back({w.name, w.index, value});
    }
    return entries;
}

// Compared as an ordered list: a missing, extra or moved write fails as surely as a wrong value. A
// property of several values takes one row per index, such as the three pixel depths at 0, 1 and
// 2.
const std::vector<Entry> kEffectProperties = {
    {"OfxPropLabel", 0, "Vantorelle AI"},
    {"OfxPropShortLabel", 0, "Vantorelle AI"},
    {"OfxPropLongLabel", 0, "Vantorelle AI - Local GPU Dynamic Object Removal"},
    {"OfxImageEffectPluginPropGrouping", 0, "Vantorelle AI"},
    {"OfxPropPluginDescription", 0,
     "100% Local GPU dynamic vanto-relle & object removal (SAM 2.1 + Moebius/PixelHacker + RAFT). Zero cloud "
     "media upload."},
    {"OfxImageEffectPropSupportedContexts", 0, "OfxImageEffectContextFilter"},
    {"OfxImageEffectPropSupportedContexts", 1, "OfxImageEffectContextGeneral"},
    {"OfxImageEffectPropSupportedPixelDepths", 0, "OfxBitDepthFloat"},
    {"OfxImageEffectPropSupportedPixelDepths", 1, "OfxBitDepthShort"},
    {"OfxImageEffectPropSupportedPixelDepths", 2, "OfxBitDepthByte"},
    {"OfxImageEffectPluginPropSingleInstance", 0, "0"},
    {"OfxImageEffectPluginRenderThreadSafety", 0, "OfxImageEffectRenderInstanceSafe"},
    {"OfxImageEffectPluginPropHostFrameThreading", 0, "0"},
    {"OfxImageEffectPropSupportsMultiResolution", 0, "1"},
    {"OfxImageEffectPropSupportsTiles", 0, "0"},
    {"OfxImageEffectPropTemporalClipAccess", 0, "1"},
};

// Both clips must carry exactly these two writes, RGBA before RGB.
const std::vector<Entry> kClipProperties = {
    {"OfxImageEffectPropSupportedComponents", 0, "OfxImageComponentRGBA"},
    {"OfxImageEffectPropSupportedComponents", 1, "OfxImageComponentRGB"},
};

// A parameter as the host must see it: its name and type, in order, and what it carries besides
// its label and hint (whose texts live with the effect's parameters): the choice options, whose
// order gives each option its meaning, and the cache invalidation, default and range.
struct ParamRow {
    std::string name;
    std::string type;
    // The writes that follow the label and the hint, in order. Those two are left out of the rows
    // and checked separately for being non-empty.
    std::vector<Entry> props;
    // Left false by the rows of the table; set for a parameter whose definition failed, where even
    // the label and hint must be missing.
    bool bare = false;  // defined, with nothing written into it
};

// Rows stand in the order of definition, and the entries in a row in the order of writing, so for
// workMode the options come first, then the cache invalidation and then the default. The push
// button has an empty list: it carries a label and a hint and nothing more.
const std::vector<ParamRow> kParams = {
    {"engineMode", "OfxParamTypeChoice",
     {{"OfxParamPropChoiceOption", 0, "Fast (Moebius 0.22B)"},
      {"OfxParamPropChoiceOption", 1, "Quality (PixelHacker 0.86B)"},
      {"OfxParamPropDefault", 0, "0"}}},
    {"dilatePx", "OfxParamTypeInteger",
     {{"OfxParamPropDefault", 0, "20"},
      {"OfxParamPropMin", 0, "10"},
      {"OfxParamPropMax", 0, "28"},
      {"OfxParamPropDisplayMin", 0, "10"},
      {"OfxParamPropDisplayMax", 0, "28"}}},
    {"exclusionMask", "OfxParamTypeBoolean", {{"OfxParamPropDefault", 0, "1"}}},
    {"analyzeClip", "OfxParamTypePushButton", {}},
    {"workMode", "OfxParamTypeChoice",
     {{"OfxParamPropChoiceOption", 0, "Vantorelle Removal"},
      {"OfxParamPropChoiceOption", 1, "JP Auto Mosaic"},
      {"OfxParamPropChoiceOption", 2, "Aesthetic Optical Privacy (P1-P5)"},
      {"OfxParamPropCacheInvalidation", 0, "OfxParamInvalidateAll"},
      {"OfxParamPropDefault", 0, "2"}}},
    {"privacyPreset", "OfxParamTypeChoice",
     {{"OfxParamPropChoiceOption", 0, "P1 Cinema Optical Bokeh"},
      {"OfxParamPropChoiceOption", 1, "P2 Shoji Frosted Glass"},
      {"OfxParamPropChoiceOption", 2, "P3 Face-Core Natural Veil"},
      {"OfxParamPropChoiceOption", 3, "P4 Micro-Crystal Frost Mosaic"},
      {"OfxParamPropChoiceOption", 4, "P5 Editorial Soft Halo"},
      {"OfxParamPropCacheInvalidation", 0, "OfxParamInvalidateAll"},
      {"OfxParamPropDefault", 0, "0"}}},
    {"useSidecarIpc", "OfxParamTypeBoolean", {{"OfxParamPropDefault", 0, "1"}}},
    {"cacheKey", "OfxParamTypeString", {{"OfxParamPropDefault", 0, "vantorelle_default_seq"}}},
};

// Clip names and parameter rows (name, type, written properties) of one context descriptor.
struct ContextDump {
    std::vector<std::string> clipNames;
    // Runs parallel to clipNames: entry i holds the writes of the clip named there.
    std::vector<std::vector<Entry>> clipProps;
    std::vector<ParamRow> params;
};

// Copies a descriptor into plain values, so that two contexts can be checked by the same helpers
// and compared with the tables.
ContextDump dumpContext(const Effect& context) {
    ContextDump dump;
    for (const auto& clip : context.clips) {
        dump.clipNames.push_back(clip->name);
        dump.clipProps.push_back(writtenEntries(clip->props));
    }
    for (const auto& param : context.params.params)
        dump.params.push_back({param->name, param->type, writtenEntries(param->props)});
    return dump;
}

void expectClips(const ContextDump& dump) {
    // Fixes the number of clips as well as their order, so the loop below cannot pass by having
    // nothing to visit.
    EXPECT_EQ(dump.clipNames, (std::vector<std::string>{"Source", "Output"}));
    for (const auto& props : dump.clipProps) EXPECT_EQ(props, kClipProperties);
}

// A defined parameter's writes: a label and a hint that say something, then the row's entries.
void expectParams(const ContextDump& dump, const std::vector<ParamRow>& expected) {
    // Guards the indexing below. A failed ASSERT leaves only this helper, not the test that called
    // it.
    ASSERT_EQ(dump.params.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const ParamRow& seen = dump.params[i];
        EXPECT_EQ(seen.name, expected[i].name) << "row " << i;
        EXPECT_EQ(seen.type, expected[i].type) << expected[i].name;
        // A bare parameter has no label or hint, so it must be settled before the checks that need
        // at least two writes.
        if (expected[i].bare) {
            EXPECT_TRUE(seen.props.empty()) << expected[i].name;
            continue;
        }
        // Without two writes, reading elements 0 and 1 or starting at begin() + 2 would go past
        // the end.
        ASSERT_GE(seen.props.size(), 2u) << expected[i].name;
        EXPECT_EQ(seen.props[0].name, "OfxPropLabel") << expected[i].name;
        EXPECT_EQ(seen.props[1].name, "OfxParamPropHint") << expected[i].name;
        for (const Entry& text : {seen.props[0], seen.props[1]}) EXPECT_FALSE(text.value.empty()) << text;
        // The rest after label and hint. exclusionMask has three writes, which leaves one entry,
        // its default of 1; analyzeClip has two, which leaves an empty list equal to its empty
        // row.
        EXPECT_EQ(std::vector<Entry>(seen.props.begin() + 2, seen.props.end()), expected[i].props) << expected[i].name;
    }
}

TEST(PluginDescribe, EffectPropertiesInTableOrder) {
    Host host;
    ASSERT_TRUE(openPlugin(host));
    ASSERT_EQ(host.load(), kOfxStatOK);
    // Needs the load before it, which fetches the property suite that describe writes through.
    ASSERT_EQ(host.describe(), kOfxStatOK);
    EXPECT_EQ(writtenEntries(host.descriptor()->props), kEffectProperties);
}

TEST(PluginDescribe, FilterAndGeneralContextsGetTheSameClipsAndParameters) {
    Host host;
    ASSERT_TRUE(describePlugin(host));
    // The filter context is already described by the helper above; only the general one has to be
    // added.
    ASSERT_EQ(host.describeInContext(kOfxImageEffectContextGeneral), kOfxStatOK);
    const ContextDump filter = dumpContext(*host.contextDescriptor(kOfxImageEffectContextFilter));
    const ContextDump general = dumpContext(*host.contextDescriptor(kOfxImageEffectContextGeneral));
    for (const ContextDump* dump : {&filter, &general}) {
        // Both dumps are held against the same tables, which proves them equal to each other and
        // also right.
        expectClips(*dump);
        expectParams(*dump, kParams);
    }
}

// Hosts that cannot take parameters still get both clips.
TEST(PluginDescribe, NoParametersWithoutAParameterSetToDefineThemIn) {
    const struct {
        const char* name;
        void (*fault)(ofxhost::FaultInjection&);
    } cases[] = {
        {"no parameter suite", [](ofxhost::FaultInjection& f) { f.noParameterSuite = true; }},
        {"no getParamSet", [](ofxhost::FaultInjection& f) { f.noGetParamSetMember = true; }},
        {"failing getParamSet", [](ofxhost::FaultInjection& f) { f.failGetParamSet = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        // Set before the plug-in is loaded, because the suites are fetched during the load and a
        // later change would not reach it.
        c.fault(host.faults);
        // Describing must still succeed: a host without usable parameters is no reason to fail the
        // action.
        ASSERT_TRUE(describePlugin(host));
        const ContextDump dump = dumpContext(*host.contextDescriptor(kOfxImageEffectContextFilter));
        expectClips(dump);
        // Together with the clip check this shows that the plug-in gave up on the parameters
        // alone.
        EXPECT_TRUE(dump.params.empty());
    }
}

TEST(PluginDescribe, AFailingParamDefineSkipsOnlyThatParameter) {
    Host host;
    // The host refuses this one definition, the second of eight, so six more have to follow it.
    host.faults.failParamDefine = {"dilatePx"};
    ASSERT_TRUE(describePlugin(host));
    const ContextDump dump = dumpContext(*host.contextDescriptor(kOfxImageEffectContextFilter));
    std::vector<ParamRow> expected;
    for (const ParamRow& row : kParams) {
        if (row.name != "dilatePx") {
            // Eight parameters seen means the host kept the refused one, and it must then stand in
            // its usual place with nothing written into it. Seven means it is absent, and the row
            // is left out.
            expected.push_back(row);
        } else if (dump.params.size() == kParams.size()) {
            expected.push_back({row.name, row.type, {}, true});  // a host may keep the refused parameter, bare
        }
    }
    // Names are compared row by row, so this also shows that the others keep their order.
    expectParams(dump, expected);
}

// Separates what the plug-in requires from what it can do without: no host record, property suite
// or image-effect suite makes the load fail, while a missing parameter suite does not.
TEST(PluginLoad, OutcomeByHostFeatures) {
    const struct {
        const char* name;
        void (*fault)(ofxhost::FaultInjection&);
        OfxStatus expected;
        // True when the load must have asked for all three suites, whatever the host returned;
        // false when it must have asked for none.
        bool suitesFetched;
    } cases[] = {
        {"full host", [](ofxhost::FaultInjection&) {}, kOfxStatOK, true},
        {"no host record", [](ofxhost::FaultInjection& f) { f.skipSetHost = true; }, kOfxStatErrMissingHostFeature, false},
        {"no property suite", [](ofxhost::FaultInjection& f) { f.noPropertySuite = true; }, kOfxStatErrMissingHostFeature, true},
        {"no image-effect suite", [](ofxhost::FaultInjection& f) { f.noImageEffectSuite = true; }, kOfxStatErrMissingHostFeature, true},
        {"no parameter suite", [](ofxhost::FaultInjection& f) { f.noParameterSuite = true; }, kOfxStatOK, true},
    };
    // Name and version of each request, in the order they are made. A missing property suite does
    // not cut the list short: the other two are still asked for.
    const std::vector<std::pair<std::string, int>> allThree = {
        {"OfxPropertySuite", 1}, {"OfxImageEffectSuite", 1}, {"OfxParameterSuite", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        c.fault(host.faults);
        ASSERT_TRUE(openPlugin(host));
        EXPECT_EQ(host.load(), c.expected);
        // Without a host record there is nothing to ask, so the list must be empty. Naming the
        // type of the list gives both branches of the choice the same type.
        EXPECT_EQ(host.fetchedSuites, c.suitesFetched ? allThree : decltype(allThree){});
    }
}

TEST(PluginLoad, ASecondLoadReplacesTheSuites) {
    Host host;
    ASSERT_TRUE(openPlugin(host));
    ASSERT_EQ(host.load(), kOfxStatOK);
    // From here on the host no longer offers the suite, so the second load must overwrite the
    // pointer from the first with null and still succeed.
    host.faults.noParameterSuite = true;
    ASSERT_EQ(host.load(), kOfxStatOK);
    ASSERT_EQ(host.describe(), kOfxStatOK);
    ASSERT_EQ(host.describeInContext(kOfxImageEffectContextFilter), kOfxStatOK);
    // Were the old pointer kept, parameters would be defined through it and the list would not be
    // empty.
    EXPECT_TRUE(host.contextDescriptor(kOfxImageEffectContextFilter)->params.params.empty())
        << "the parameter suite of the first load is still in use";
}

}  // namespace
