// A small RGBA frame pair for tests that only need a render to happen.
#pragma once

#include <gtest/gtest.h>

#include "ofx_host/ofx_host.h"

struct FramePair {
    ofxhost::ImageBuffer source{OfxRectI{0, 0, 32, 16}, kOfxBitDepthByte, kOfxImageComponentRGBA};
    ofxhost::ImageBuffer output{OfxRectI{0, 0, 32, 16}, kOfxBitDepthByte, kOfxImageComponentRGBA};

    FramePair() {
        source.fillPattern(11);
        output.fillPattern(12);
    }
    bool attach(ofxhost::Host& host, ofxhost::Effect* instance) {
        return host.setClipImage(instance, "Source", source.desc()) &&
               host.setClipImage(instance, "Output", output.desc());
    }
    OfxStatus render(ofxhost::Host& host, ofxhost::Effect* instance, double time = 0.0) {
        ofxhost::RenderArgs args;
        args.time = time;
        args.window = source.bounds();
        return host.render(instance, args);
    }
};
