// An RGBA source and output of one size and depth, each with its own pattern, for tests that
// need a render to happen (by default a small 8-bit pair).
#pragma once

#include <string>

#include "ofx_host/ofx_host.h"
#include "plugin_host.h"

struct FramePair {
    ofxhost::ImageBuffer source;
    ofxhost::ImageBuffer output;

    explicit FramePair(const OfxRectI& bounds = {0, 0, 32, 16}, const std::string& depth = kOfxBitDepthByte,
                       int pattern = 11)
        : source(bounds, depth, kOfxImageComponentRGBA), output(bounds, depth, kOfxImageComponentRGBA) {
        source.fillPattern(pattern);
        output.fillPattern(pattern + 1);
    }
    OfxStatus render(ofxhost::Host& host, ofxhost::Effect* instance, double time = 0.0) {
        return renderWhole(host, instance, source, output, time);
    }
};
