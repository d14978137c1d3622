// A host process of its own for the end-to-end tests: renders one photo through the plug-in frame
// after frame and checks every output against the expected bytes.
//
// usage: e2e_host_worker <photo> <workMode> <frames> <expected.raw> [options]
//   --write          render once and write the output's bytes as the expected ones
//   --float          the frame in float linear light instead of 8-bit
//   --crop X,Y,W,H   only this part of the photo (pixels from its top left)
//   --size WxH       the photo (or its part) scaled, nearest pixel, to W x H
//   --preset N       the privacy preset choice, 0 to 4
//   --progress NAME  release the semaphore NAME after each frame
//   --stop NAME      end early, after the frame during which the event NAME was set
//   --hold NAME      after the last frame, stay (instance and sidecar alive) until the event NAME is set
//   --or-source      a frame that comes out as the unchanged source counts as expected too
//   --counts NAME    count in the mapping NAME (WorkerFrameCounts) how the differing frames
//                    differed; with --write, whether the rendering is the unchanged source
// Exit code: the number of frames whose output differed; 100 and above for set-up failures.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <windows.h>

#include "e2e_worker_counts.h"
#include "image_file.h"
#include "ofx_host/ofx_host.h"
#include "srgb.h"
#include "win_handle.h"

namespace {

struct Options {
    std::string photo, expected;
    int workMode = 2, frames = 1;
    bool write = false, asFloat = false, orSource = false;
    int cropX = 0, cropY = 0, cropW = 0, cropH = 0;  // cropW 0: the whole photo
    int width = 0, height = 0;                       // 0: the photo's own size
    int preset = 0;
    std::string progress, stop, hold, counts;
};

bool parse(int argc, char** argv, Options& o) {
    if (argc < 5) return false;
    o.photo = argv[1];
    o.workMode = std::atoi(argv[2]);
    o.frames = std::atoi(argv[3]);
    o.expected = argv[4];
    for (int i = 5; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--write") o.write = true;
        else if (arg == "--float") o.asFloat = true;
        else if (arg == "--or-source") o.orSource = true;
        else if (arg == "--crop" && hasValue) std::sscanf(argv[++i], "%d,%d,%d,%d", &o.cropX, &o.cropY, &o.cropW, &o.cropH);
        else if (arg == "--size" && hasValue) std::sscanf(argv[++i], "%dx%d", &o.width, &o.height);
        else if (arg == "--preset" && hasValue) o.preset = std::atoi(argv[++i]);
        else if (arg == "--progress" && hasValue) o.progress = argv[++i];
        else if (arg == "--stop" && hasValue) o.stop = argv[++i];
        else if (arg == "--hold" && hasValue) o.hold = argv[++i];
        else if (arg == "--counts" && hasValue) o.counts = argv[++i];
        else return false;
    }
    return true;
}

// The photo (or its part) as a host image (y upwards), scaled to the asked size.
ofxhost::ImageBuffer frameOf(const vantorelle::Rgba8Image& full, const Options& o) {
    vantorelle::Rgba8Image photo = full;
    if (o.cropW > 0 && o.cropH > 0) {
        photo.width = o.cropW;
        photo.height = o.cropH;
        photo.pixels.assign(size_t(o.cropW) * o.cropH * 4, 0);
        for (int y = 0; y < o.cropH; ++y) {
            std::memcpy(&photo.pixels[size_t(y) * o.cropW * 4], &full.pixels[(size_t(o.cropY + y) * full.width + o.cropX) * 4],
                        size_t(o.cropW) * 4);
        }
    }
    const int w = o.width > 0 ? o.width : photo.width, h = o.height > 0 ? o.height : photo.height;
    ofxhost::ImageBuffer frame(OfxRectI{0, 0, w, h}, o.asFloat ? kOfxBitDepthFloat : kOfxBitDepthByte,
                               kOfxImageComponentRGBA);
    for (int row = 0; row < h; ++row) {
        const int sy = int(std::int64_t(row) * photo.height / h);
        for (int x = 0; x < w; ++x) {
            const int sx = int(std::int64_t(x) * photo.width / w);
            const unsigned char* in = &photo.pixels[(size_t(sy) * photo.width + sx) * 4];
            unsigned char* out = frame.pixel(x, h - 1 - row);
            if (o.asFloat) {
                // The table form, so that large float frames are made quickly.
                const float px[4] = {vantorelle::srgb_to_linear_fast(in[0]), vantorelle::srgb_to_linear_fast(in[1]),
                                     vantorelle::srgb_to_linear_fast(in[2]), in[3] / 255.0f};
                std::memcpy(out, px, sizeof px);
            } else {
                std::memcpy(out, in, 4);
            }
        }
    }
    return frame;
}

void signal(const std::string& semaphore) {
    if (semaphore.empty()) return;
    HANDLE s = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, semaphore.c_str());
    if (s == nullptr) return;
    ReleaseSemaphore(s, 1, nullptr);
    CloseHandle(s);
}

// The test's counters in the mapping `name`; false when they cannot be opened.
bool openCounts(const std::string& name, vantorelle::WinHandle& mapping, vantorelle::MappedView& view) {
    mapping.reset(OpenFileMappingA(FILE_MAP_WRITE, FALSE, name.c_str()));
    if (mapping) view.reset(MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, sizeof(WorkerFrameCounts)));
    return static_cast<bool>(view);
}

// Null when no event is named.
HANDLE openEvent(const std::string& name) {
    return name.empty() ? nullptr : OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) return 100;
    WorkerFrameCounts ownCounts = {};
    WorkerFrameCounts* counts = &ownCounts;
    vantorelle::WinHandle countsMapping;
    vantorelle::MappedView countsView;
    if (!o.counts.empty()) {
        if (!openCounts(o.counts, countsMapping, countsView)) return 107;
        counts = reinterpret_cast<WorkerFrameCounts*>(countsView.get());
    }
    vantorelle::Rgba8Image photo;
    std::string error;
    if (!vantorelle::loadImageFile(o.photo, &photo, &error)) return 101;
    std::vector<unsigned char> expected;
    if (!o.write) {
        std::ifstream in(o.expected, std::ios::binary);
        if (!in) return 102;
        expected.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const ofxhost::ImageBuffer source = frameOf(photo, o);
    ofxhost::ImageBuffer output(source.bounds(), source.depth(), kOfxImageComponentRGBA);

    ofxhost::Host host;
    host.recordCalls = false;
    const std::string plugin = ofxhost::executableFolder() + "VantorelleAI.ofx.bundle\\Contents\\Win64\\VantorelleAI.ofx";
    if (!host.loadBinary(plugin, &error) || !host.selectPlugin(0, &error) || host.load() != kOfxStatOK ||
        host.describe() != kOfxStatOK || host.describeInContext(kOfxImageEffectContextFilter) != kOfxStatOK) {
        return 103;
    }
    ofxhost::Effect* instance = host.createInstance(kOfxImageEffectContextFilter);
    if (instance == nullptr || !host.setParamInt(instance, "workMode", o.workMode) ||
        !host.setParamInt(instance, "privacyPreset", o.preset)) {
        return 104;
    }
    host.setClipImage(instance, "Source", source.desc());
    host.setClipImage(instance, "Output", output.desc());
    ofxhost::RenderArgs args;
    args.window = source.bounds();

    const HANDLE stop = openEvent(o.stop);
    int mismatches = 0;
    for (int f = 0; f < (o.write ? 1 : o.frames); ++f) {
        output.fill(0);
        args.time = f;
        if (host.render(instance, args) != kOfxStatOK) return 105;
        if (o.write) {
            std::ofstream out(o.expected, std::ios::binary);
            out.write(reinterpret_cast<const char*>(output.bytes().data()), std::streamsize(output.bytes().size()));
            if (!out) return 106;
            if (output.bytes() == source.bytes()) InterlockedIncrement(&counts->unchanged);
        } else if (output.bytes() != expected) {
            // Compared with the source only when it differs: frames can be large.
            const bool unchanged = output.bytes() == source.bytes();
            if (!(o.orSource && unchanged)) {
                ++mismatches;
                InterlockedIncrement(unchanged ? &counts->unchanged : &counts->other);
            }
        }
        signal(o.progress);
        if (stop != nullptr && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) break;
    }
    if (const HANDLE hold = openEvent(o.hold)) WaitForSingleObject(hold, 600000);
    return mismatches;
}
