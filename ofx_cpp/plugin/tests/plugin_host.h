// Opens the built plug-in in the project's OpenFX host and brings it to the state a test needs.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "ofx_host/ofx_host.h"

inline std::string pluginBinaryUtf8() {
    return ofxhost::executableFolder() + "VantorelleAI.ofx.bundle\\Contents\\Win64\\VantorelleAI.ofx";
}

// Loads the binary and selects its effect; no action is sent yet.
inline ::testing::AssertionResult openPlugin(ofxhost::Host& host) {
    std::string error;
    if (!host.loadBinary(pluginBinaryUtf8(), &error)) return ::testing::AssertionFailure() << "load binary: " << error;
    if (!host.selectPlugin(0, &error)) return ::testing::AssertionFailure() << "select plug-in: " << error;
    return ::testing::AssertionSuccess();
}

// Load, describe and describe-in-context (filter) with their statuses checked.
inline ::testing::AssertionResult describePlugin(ofxhost::Host& host) {
    ::testing::AssertionResult opened = openPlugin(host);
    if (!opened) return opened;
    if (OfxStatus s = host.load(); s != kOfxStatOK) return ::testing::AssertionFailure() << "load gave " << s;
    if (OfxStatus s = host.describe(); s != kOfxStatOK) return ::testing::AssertionFailure() << "describe gave " << s;
    if (OfxStatus s = host.describeInContext(kOfxImageEffectContextFilter); s != kOfxStatOK)
        return ::testing::AssertionFailure() << "describe-in-context gave " << s;
    return ::testing::AssertionSuccess();
}

// A described plug-in with one created instance in the filter context; null on failure.
inline ofxhost::Effect* startInstance(ofxhost::Host& host) {
    if (!describePlugin(host)) return nullptr;
    OfxStatus status = kOfxStatFailed;
    ofxhost::Effect* instance = host.createInstance(kOfxImageEffectContextFilter, &status);
    return status == kOfxStatOK ? instance : nullptr;
}
