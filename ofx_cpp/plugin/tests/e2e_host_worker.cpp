// A second host process for the end-to-end tests: renders one photo through the plug-in frame
// after frame and checks every output against the expected picture.
//
// usage: e2e_host_worker <photo> <workMode> <frames> <picture.png> [--write | --barrier NAME]
//   --write: render once and write the output as the expected picture.
//   --barrier NAME: after the last frame, count itself done on the semaphore NAME.done and stay
//     (instance and sidecar alive) until the event NAME.release is set.
// Exit code: the number of frames whose output differed; 100 and above for set-up failures.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <windows.h>

#include "image_file.h"
#include "ofx_host/ofx_host.h"

namespace {

// On the shared default names a worker's instance may be served by the sidecar that the other
// worker started, and a worker's exit ends the sidecar it started; so neither ends before both
// are done.
void waitAtBarrier(const std::string& name) {
    HANDLE done = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, (name + ".done").c_str());
    HANDLE release = OpenEventA(SYNCHRONIZE, FALSE, (name + ".release").c_str());
    if (done != nullptr) {
        ReleaseSemaphore(done, 1, nullptr);
        CloseHandle(done);
    }
    if (release != nullptr) {
        WaitForSingleObject(release, 600000);
        CloseHandle(release);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return 100;
    const std::string photoPath = argv[1], picturePath = argv[4];
    const int workMode = std::atoi(argv[2]), frames = std::atoi(argv[3]);
    const bool write = argc > 5 && std::strcmp(argv[5], "--write") == 0;
    const std::string barrier = argc > 6 && std::strcmp(argv[5], "--barrier") == 0 ? argv[6] : "";

    vantorelle::Rgba8Image photo, expected;
    std::string error;
    if (!vantorelle::loadImageFile(photoPath, &photo, &error)) return 101;
    if (!write && !vantorelle::loadImageFile(picturePath, &expected, &error)) return 102;
    const int w = photo.width, h = photo.height;
    ofxhost::ImageBuffer source(OfxRectI{0, 0, w, h}, kOfxBitDepthByte, kOfxImageComponentRGBA);
    ofxhost::ImageBuffer output(OfxRectI{0, 0, w, h}, kOfxBitDepthByte, kOfxImageComponentRGBA);
    for (int row = 0; row < h; ++row) std::memcpy(source.pixel(0, h - 1 - row), &photo.pixels[size_t(row) * w * 4], size_t(w) * 4);

    ofxhost::Host host;
    host.recordCalls = false;
    const std::string plugin = ofxhost::executableFolder() + "VantorelleAI.ofx.bundle\\Contents\\Win64\\VantorelleAI.ofx";
    if (!host.loadBinary(plugin, &error) || !host.selectPlugin(0, &error) || host.load() != kOfxStatOK ||
        host.describe() != kOfxStatOK || host.describeInContext(kOfxImageEffectContextFilter) != kOfxStatOK) {
        return 103;
    }
    ofxhost::Effect* instance = host.createInstance(kOfxImageEffectContextFilter);
    if (instance == nullptr || !host.setParamInt(instance, "workMode", workMode)) return 104;
    host.setClipImage(instance, "Source", source.desc());
    host.setClipImage(instance, "Output", output.desc());
    ofxhost::RenderArgs args;
    args.window = source.bounds();

    int mismatches = 0;
    for (int f = 0; f < (write ? 1 : frames); ++f) {
        output.fill(0);
        args.time = f;
        if (host.render(instance, args) != kOfxStatOK) return 105;
        vantorelle::Rgba8Image picture;
        picture.width = w;
        picture.height = h;
        picture.pixels.resize(size_t(w) * h * 4);
        for (int row = 0; row < h; ++row) std::memcpy(&picture.pixels[size_t(row) * w * 4], output.pixel(0, h - 1 - row), size_t(w) * 4);
        if (write) {
            if (!vantorelle::saveImageFile(picturePath, picture, true, &error)) return 106;
        } else if (picture.pixels != expected.pixels) {
            ++mismatches;
        }
    }
    if (!barrier.empty()) waitAtBarrier(barrier);
    return mismatches;
}
