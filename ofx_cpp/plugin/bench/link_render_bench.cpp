// End-to-end render time per frame through the plug-in, with its breakdown: rows copied into
// the shared region, the sidecar's own render_ms, rows copied back, and the pipe round trip.
//
// usage: link_render_bench [frames]   (default 10 per size and depth)
// The frame is the first test photo tiled over the frame (a pattern without faces when the
// shared test data is absent).
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_client.h"
#include "frame_transfer.h"
#include "image_file.h"
#include "monotonic_clock.h"
#include "ofx_host/ofx_host.h"
#include "shared_frame_header.h"

using namespace vantorelle;
using ofxhost::ImageBuffer;

namespace {

// Folder of the running program without a trailing separator, so the caller adds its own before a
// file name. GetModuleFileNameW returns the number of characters written, which sets the string's
// length, and everything from the last slash or backslash on is cut off.
std::wstring programFolder() {
    wchar_t path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring s(path, n);
    return s.substr(0, s.find_last_of(L"\\/"));
}

// Takes its own copy, so sorting leaves the caller's samples in the order they were measured. With
// an even count the upper of the two middle values is returned, not their mean: for 10 samples
// that is index 5, the sixth smallest. No samples give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Plain text search rather than JSON parsing: 12 is the length of the searched key with its quotes
// and colon, so atof starts right at the number and skips a space if there is one. A reply without
// the key gives 0.
double renderMsOf(const std::string& reply) {
    const size_t at = reply.find("\"render_ms\":");
    return at == std::string::npos ? 0.0 : std::atof(reply.c_str() + at + 12);
}

// The photo tiled over the frame, bottom row of the frame = bottom row of a tile.
ImageBuffer makeFrame(int w, int h, const std::string& depth, const vantorelle::Rgba8Image& photo) {
    // OfxRectI holds x1, y1, x2, y2 with the upper ends excluded, so the frame spans x 0 to w - 1
    // and y 0 to h - 1.
    ImageBuffer frame(OfxRectI{0, 0, w, h}, depth, kOfxImageComponentRGBA);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            unsigned char px[4];
            if (photo.width > 0) {
                // The tiles are counted from the highest y: y = h - 1 takes photo row 0 and rows
                // advance as y falls. With h = 1080 and a photo of 500 rows, y = 0 takes row 1079
                // % 500 = 79.
                const int row = (h - 1 - y) % photo.height, col = x % photo.width;
                std::memcpy(px, &photo.pixels[(size_t(row) * photo.width + col) * 4], 4);
            } else {
                // The casts keep the low eight bits, so the ramps repeat across the frame: x = 40
                // gives 280, stored as 24.
                px[0] = static_cast<unsigned char>(x * 7), px[1] = static_cast<unsigned char>(y * 5);
                px[2] = static_cast<unsigned char>(x ^ y), px[3] = 255;
            }
            // The std::string on the left makes this a comparison of text, not of pointers.
            if (depth == kOfxBitDepthByte) {
                std::memcpy(frame.pixel(x, y), px, 4);
            } else {
                // Bytes 0 to 255 map to 0.0 to 1.0. Alpha is fixed at 1.0 here, while the 8-bit
                // branch copies the alpha of px as it is.
                const float f[4] = {px[0] / 255.0f, px[1] / 255.0f, px[2] / 255.0f, 1.0f};
                std::memcpy(frame.pixel(x, y), f, 16);
            }
        }
    }
    return frame;
}

}  // namespace

// Prepares one photo, one directly driven sidecar and one plug-in instance, then measures each
// size and depth twice over: whole renders through the plug-in, and the same frame through the
// direct link, where the single steps can be timed.
int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, and max raises that and negative counts to 1, so
    // each median has at least one sample.
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    vantorelle::Rgba8Image photo;
    std::string error;
    // The return value is not needed: whether photo.width is above 0 decides between the photo and
    // the pattern, here and in makeFrame.
    vantorelle::loadImageFile(std::string(VANTORELLE_SHARED_DIR) + "\\testdata\\astronaut.png", &photo, &error);
    std::printf("frame content: %s\n", photo.width > 0 ? "astronaut.png tiled" : "pattern without faces");

    // A sidecar of the bench's own, on names of its own, for the breakdown.
    SidecarLink direct;
    // The process id in both names keeps two benches running at once from meeting on the same pipe
    // or shared region.
    direct.configure(L"\\\\.\\pipe\\LinkBench_" + std::to_wstring(GetCurrentProcessId()),
                     L"Local\\LinkBench_SHM_" + std::to_wstring(GetCurrentProcessId()), kRegionSize);
    if (!direct.launch(programFolder() + L"\\VantorelleSidecar.exe", L"", GetCurrentProcessId(), nullptr) ||
        !direct.connect(8000)) {
        std::fprintf(stderr, "cannot start VantorelleSidecar.exe\n");
        return 1;
    }

    ofxhost::Host host;
    host.recordCalls = false;
    const std::string plugin = ofxhost::executableFolder() + "VantorelleAI.ofx.bundle\\Contents\\Win64\\VantorelleAI.ofx";
    // The order matters: the binary is loaded and a plug-in selected before the load and describe
    // actions, and the filter context is described before an instance is created in it. The chain
    // stops at the first step that fails.
    if (!host.loadBinary(plugin, &error) || !host.selectPlugin(0, &error) || host.load() != kOfxStatOK ||
        host.describe() != kOfxStatOK || host.describeInContext(kOfxImageEffectContextFilter) != kOfxStatOK) {
        std::fprintf(stderr, "cannot open the plug-in: %s\n", error.c_str());
        return 1;
    }
    ofxhost::Effect* instance = host.createInstance(kOfxImageEffectContextFilter);

    std::printf("%-10s %-6s %10s %10s %10s %10s %10s %10s %10s %9s\n", "size", "depth", "host_ms", "transfer",
                "render_ms", "copy_in", "copy_back", "pipe_rt", "ping_ms", "plugin_%");
    struct Size { int w, h; };
    for (const Size size : {Size{1920, 1080}, Size{3840, 2160}}) {
        for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthFloat}) {
            // Built once per size and depth, outside the timed sections, so filling the frame does
            // not count in any column.
            const ImageBuffer source = makeFrame(size.w, size.h, depth, photo);
            ImageBuffer output(source.bounds(), depth, kOfxImageComponentRGBA);
            host.setClipImage(instance, "Source", source.desc());
            host.setClipImage(instance, "Output", output.desc());
            ofxhost::RenderArgs args;
            args.window = source.bounds();

            // Through the plug-in, host to host (one warm-up render starts the sidecar).
            host.render(instance, args);
            std::vector<double> totals;
            for (int f = 0; f < frames; ++f) {
                // Each timed render asks for another frame time, 0 to frames - 1; the direct link
                // below uses the same numbers as its frame index.
                args.time = f;
                const double t0 = monotonic_ms();
                host.render(instance, args);
                totals.push_back(monotonic_ms() - t0);
            }

            // The same frame through the bench's own link: the transfer and its parts.
            ImageView src;
            // ImageView is also used for the output and has a writable pointer, hence the cast;
            // the copy loop below only reads through src.
            src.data = const_cast<unsigned char*>(source.pixel(0, 0));
            src.rowBytes = source.rowBytes();
            src.bounds = source.bounds();
            src.depth = depth == std::string(kOfxBitDepthByte) ? kDepthByte : kDepthFloat;
            src.components = 4;
            // Source and output share bounds, depth and components, so only the pointer and the
            // row distance are replaced.
            ImageView out = src;
            out.data = output.pixel(0, 0);
            out.rowBytes = output.rowBytes();
            // Bytes of pixels in one row, without padding: 1920 pixels of 8-bit RGBA are 7680
            // bytes. Rows in the shared region start stride bytes apart, which may differ from
            // this, so the copies below go row by row.
            const size_t rowLength = size_t(size.w) * source.bytesPerPixel();
            const size_t stride = static_cast<size_t>(region_stride(rowLength));
            unsigned char* rows = direct.view.get() + kFrameDataOffset;
            const std::string request = buildRenderFrameRequest({"bench", 0, 2, 36, "P1", true});
            std::vector<double> transfer, renderMs, copyIn, copyBack, roundTrip, ping;
            for (int f = 0; f < frames; ++f) {
                // The whole transfer as the plug-in makes it.
                const SidecarReply reply = sendRenderFrame(direct, src, out, source.bounds(), {"bench", f, 2, 36, "P1"});
                // One failed transfer ends the bench, so the transfer and render_ms medians come
                // from successful renders only.
                if (!reply.ok) {
                    std::fprintf(stderr, "direct render failed: %s\n", reply.error.c_str());
                    return 1;
                }
                transfer.push_back(reply.elapsedMs);
                renderMs.push_back(renderMsOf(reply.reply));
                // Its parts on their own: the same rows in, one exchange on the frame in place, the rows back.
                double t0 = monotonic_ms();
                // The ptrdiff_t factor keeps the offset signed, so a negative rowBytes would step
                // backwards through memory instead of wrapping to a huge offset.
                for (int k = 0; k < size.h; ++k) std::memcpy(rows + size_t(k) * stride, src.data + std::ptrdiff_t(k) * src.rowBytes, rowLength);
                copyIn.push_back(monotonic_ms() - t0);
                const SidecarReply exchange = sidecarTransact(direct, request);
                // elapsedMs runs from before the request is written until the whole reply is read.
                // Taking off the sidecar's own time leaves the cost of the pipe: 12.5 ms with a
                // render_ms of 12.0 counts as 0.5 ms.
                roundTrip.push_back(exchange.elapsedMs - renderMsOf(exchange.reply));
                t0 = monotonic_ms();
                // Runs after the exchange has returned, when the sidecar has replied and the rows
                // in the region are its result.
                for (int k = 0; k < size.h; ++k) std::memcpy(out.data + std::ptrdiff_t(k) * out.rowBytes, rows + size_t(k) * stride, rowLength);
                copyBack.push_back(monotonic_ms() - t0);
                t0 = monotonic_ms();
                sendPing(direct, GetCurrentProcessId());
                ping.push_back(monotonic_ms() - t0);
            }
            // The two medians are taken separately and may come from different frames. A whole of
            // 20 ms with a render of 15 ms prints 25% in the last column.
            const double whole = median(transfer), render = median(renderMs);
            std::printf("%4dx%-5d %-6s %10.2f %10.2f %10.2f %10.2f %10.2f %10.2f %10.3f %8.2f%%\n", size.w, size.h,
                        depth == std::string(kOfxBitDepthByte) ? "8-bit" : "float", median(totals), whole, render,
                        median(copyIn), median(copyBack), median(roundTrip), median(ping), 100.0 * (whole - render) / whole);
            // source and output are destroyed at the end of this pass, so the clips must let go of
            // them before the next size or depth is set.
            host.clearClipImage(instance, "Source");
            host.clearClipImage(instance, "Output");
        }
    }
    std::printf("medians of %d frames, milliseconds. host_ms: one render through the plug-in, host to host.\n"
                "transfer: sendRenderFrame on the bench's own link (copy in, exchange, copy back); render_ms: the\n"
                "sidecar's own time in it; pipe_rt: exchange time minus render_ms; plugin_%%: (transfer - render_ms) / transfer\n",
                frames);
    return 0;
}
