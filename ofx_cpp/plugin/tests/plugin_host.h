// Opens the built plug-in in the project's OpenFX host, brings it to the state a test needs,
// renders through it and reads what an analyze press published.
#pragma once

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "ofx_host/ofx_host.h"
#include "plugin_paths.h"

// Loads the binary and selects its effect; no action is sent yet. No test reads the host's call
// log, which large frames would fill.
inline ::testing::AssertionResult openPlugin(ofxhost::Host& host, bool withDevLocations = true) {
    std::string error;
    host.recordCalls = false;
    if (!host.loadBinary(linktest::narrow(pluginBinaryPath(withDevLocations)), &error))
        return ::testing::AssertionFailure() << "load binary: " << error;
    if (!host.selectPlugin(0, &error)) return ::testing::AssertionFailure() << "select plug-in: " << error;
    return ::testing::AssertionSuccess();
}

// Load, describe and describe-in-context (filter) with their statuses checked.
inline ::testing::AssertionResult describePlugin(ofxhost::Host& host, bool withDevLocations = true) {
    ::testing::AssertionResult opened = openPlugin(host, withDevLocations);
    if (!opened) return opened;
    if (OfxStatus s = host.load(); s != kOfxStatOK) return ::testing::AssertionFailure() << "load gave " << s;
    if (OfxStatus s = host.describe(); s != kOfxStatOK) return ::testing::AssertionFailure() << "describe gave " << s;
    if (OfxStatus s = host.describeInContext(kOfxImageEffectContextFilter); s != kOfxStatOK)
        return ::testing::AssertionFailure() << "describe-in-context gave " << s;
    return ::testing::AssertionSuccess();
}

// One more created instance in the filter context of a described plug-in; null on failure.
inline ofxhost::Effect* createFilterInstance(ofxhost::Host& host) {
    OfxStatus status = kOfxStatFailed;
    ofxhost::Effect* instance = host.createInstance(kOfxImageEffectContextFilter, &status);
    return status == kOfxStatOK ? instance : nullptr;
}

// A described plug-in with one created instance in the filter context; null on failure.
inline ofxhost::Effect* startInstance(ofxhost::Host& host, bool withDevLocations = true) {
    return describePlugin(host, withDevLocations) ? createFilterInstance(host) : nullptr;
}

// A started instance with the sidecar switch off, so nothing it does reaches a sidecar; null on
// failure.
inline ofxhost::Effect* startOfflineInstance(ofxhost::Host& host) {
    ofxhost::Effect* instance = startInstance(host);
    return instance != nullptr && host.setParamBool(instance, "useSidecarIpc", false) ? instance : nullptr;
}

// Hands the two images to the instance's Source and Output clips and renders `window` at `time`.
// kOfxStatErrUnknown, which the plug-in never returns, when an image cannot be handed over.
inline OfxStatus renderImages(ofxhost::Host& host, ofxhost::Effect* instance, const ofxhost::ImageDesc& source,
                              const ofxhost::ImageDesc& output, const OfxRectI& window, double time = 0.0) {
    if (!host.setClipImage(instance, "Source", source) || !host.setClipImage(instance, "Output", output))
        return kOfxStatErrUnknown;
    ofxhost::RenderArgs args;
    args.time = time;
    args.window = window;
    return host.render(instance, args);
}

// The same over the whole source.
inline OfxStatus renderWhole(ofxhost::Host& host, ofxhost::Effect* instance, const ofxhost::ImageBuffer& source,
                             ofxhost::ImageBuffer& output, double time = 0.0) {
    return renderImages(host, instance, source.desc(), output.desc(), source.bounds(), time);
}

// What the last "Analyze Sequence" press published on the instance: -1, or "<unset>" for the
// status, where a property is missing.
struct Published {
    int count, dilatePx, engine, exclusionMask;
    std::string status;
    bool operator==(const Published& o) const {
        return count == o.count && dilatePx == o.dilatePx && engine == o.engine &&
               exclusionMask == o.exclusionMask && status == o.status;
    }
};

inline std::ostream& operator<<(std::ostream& os, const Published& p) {
    return os << "{" << p.count << ", " << p.dilatePx << ", " << p.engine << ", " << p.exclusionMask << ", \""
              << p.status << "\"}";
}

inline Published published(const ofxhost::Effect* instance) {
    const ofxhost::PropertySet& p = instance->props;
    return {p.intAt("VantorelleAnalyzeTriggerCount", 0, -1), p.intAt("VantorelleAnalyzeLastDilatePx", 0, -1),
            p.intAt("VantorelleAnalyzeLastEngine", 0, -1), p.intAt("VantorelleAnalyzeLastExclusionMask", 0, -1),
            p.stringAt("VantorelleAnalyzeLastStatus", 0, "<unset>")};
}
