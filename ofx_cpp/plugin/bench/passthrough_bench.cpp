// Pass-through render of a 3840 x 2160 float RGBA frame through the built plug-in in the
// project's host, beside a plain memcpy of the same bytes.
//   passthrough_bench [repetitions]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ofx_host/ofx_host.h"

namespace {

// The steady clock does not jump when the system time is changed. Its starting point is arbitrary,
// so only differences between two calls mean anything.
double nowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Both values are in milliseconds.
struct Figures {
    double median, best;
};

// Calls run once untimed and then repetitions times. At least one repetition is needed, since the
// result reads the first and the middle element; main guarantees that. With 20 samples the median
// is index 10, the eleventh smallest.
template <typename F>
Figures timeIt(int repetitions, F&& run) {
    std::vector<double> ms;
    run();  // warm-up: first touch of the pages
    for (int i = 0; i < repetitions; ++i) {
        const double start = nowMs();
        run();
        ms.push_back(nowMs() - start);
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.front()};
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const OfxRectI frame = {0, 0, 3840, 2160};

    ofxhost::Host host;
    host.recordCalls = false;
    std::string error;
    const std::string plugin = ofxhost::executableFolder() + "VantorelleAI.ofx.bundle\\Contents\\Win64\\VantorelleAI.ofx";
    if (!host.loadBinary(plugin, &error) || !host.selectPlugin(0, &error)) {
        std::fprintf(stderr, "cannot open %s: %s\n", plugin.c_str(), error.c_str());
        return 1;
    }
    if (host.load() != kOfxStatOK || host.describe() != kOfxStatOK ||
        host.describeInContext(kOfxImageEffectContextFilter) != kOfxStatOK) {
        std::fprintf(stderr, "the plug-in did not describe itself\n");
        return 1;
    }
    ofxhost::Effect* instance = host.createInstance(kOfxImageEffectContextFilter);
    if (instance == nullptr) return 1;
    // With the sidecar switched off the frame takes the pass-through path, which the byte
    // comparison below confirms.
    host.setParamBool(instance, "useSidecarIpc", false);

    ofxhost::ImageBuffer source(frame, kOfxBitDepthFloat, kOfxImageComponentRGBA);
    ofxhost::ImageBuffer output(frame, kOfxBitDepthFloat, kOfxImageComponentRGBA);
    // The source gets a pattern and the output zeros, so the two match afterwards only if the
    // render really wrote the frame.
    source.fillPattern(1);
    output.fill(0);
    host.setClipImage(instance, "Source", source.desc());
    host.setClipImage(instance, "Output", output.desc());
    ofxhost::RenderArgs args;
    args.window = frame;

    OfxStatus status = kOfxStatOK;
    const Figures render = timeIt(repetitions, [&] { status = host.render(instance, args); });
    // Checked after the timing, so the comparison costs the figures nothing. status holds the
    // result of the last render, because each run overwrites it.
    if (status != kOfxStatOK || output.bytes() != source.bytes()) {
        std::fprintf(stderr, "the pass-through render did not copy the frame\n");
        return 1;
    }
    std::vector<unsigned char> target(source.bytes().size());
    const Figures copy = timeIt(repetitions, [&] {
        std::memcpy(target.data(), source.bytes().data(), target.size());
    });

    // Without row padding this is 3840 x 2160 x 16 bytes, or 132710400, printed as 126.6 MiB.
    const double megabytes = double(source.bytes().size()) / (1024.0 * 1024.0);
    std::printf("3840x2160 float RGBA (%.1f MiB), %d repetitions\n", megabytes, repetitions);
    std::printf("  pass-through render  median %8.2f ms   best %8.2f ms\n", render.median, render.best);
    std::printf("  plain memcpy         median %8.2f ms   best %8.2f ms\n", copy.median, copy.best);
    // 1.00 means the render costs as much as the bare copy; 30 ms against 20 ms prints 1.50.
    std::printf("  ratio (median)       %.2f\n", render.median / copy.median);
    return 0;
}
