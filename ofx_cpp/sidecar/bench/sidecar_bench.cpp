// Prints the sidecar's start-up time, PING round trip and RENDER_FRAME times, driving the real
// program through its pipe and region.
//   sidecar_bench [--model-dir DIR | --no-model]
// --no-model runs a copy of the program from a temporary folder with no model near it, which shows
// the cost of the frame's road without the network (as long as the development folder holds none).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pipe_client.h"
#include "protocol_constants.h"
#include "shared_frame_header.h"
#include "shared_region.h"
#include "srgb.h"

namespace {

using vantorelle::WinHandle;

constexpr std::uint32_t kStartMs = 60000;
constexpr std::uint32_t kReplyMs = 60000;

// Only the difference of two calls means anything. The frequency is read once, on the first call;
// at 10,000,000 ticks a second, 25,000 ticks come out as 2.5 ms.
double now_ms()
{
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return double(t.QuadPart) * 1000.0 / double(frequency.QuadPart);
}

// Sorts its own copy, so the caller's order stays. Needs at least one value; for an even count it
// takes the upper of the middle two, so 1000 pings give sorted element 500.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::wstring program_dir()
{
    wchar_t buffer[1024];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, 1024);
    std::wstring path(buffer, n);
    return path.substr(0, path.find_last_of(L"\\/"));
}

// Read by each Sidecar::start, so main must set it first; with --no-model it points to the copy,
// which is also what gets deleted at the end.
std::wstring g_exe;

// There is no destructor: the handles in pi stay open from a successful start until stop closes
// them.
struct Sidecar {
    PROCESS_INFORMATION pi{};
    std::wstring pipe, shm;

    bool start(const std::wstring& extra)
    {
        // The process id keeps benchmarks running at once apart, the tick count the successive
        // starts of one benchmark.
        const std::wstring suffix = std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(GetTickCount64());
        pipe = L"\\\\.\\pipe\\vantorelle_bench_" + suffix;
        shm = L"Local\\vantorelle_bench_shm_" + suffix;
        const std::wstring& exe = g_exe;
        std::wstring command = L"\"" + exe + L"\" --pipe \"" + pipe + L"\" --shm \"" + shm + L"\" " + extra;
        STARTUPINFOW si{};
        si.cb = sizeof si;
        // CreateProcessW may write into the command line, so it gets the string's own buffer and
        // not a constant.
        return CreateProcessW(exe.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    }
    // The order matters: SHUTDOWN needs the connection still open, and the process handle must
    // stay open until the wait is over. The wait ends after 10 s even if the program has not.
    void stop(WinHandle& client)
    {
        vantorelle::transact(client.get(), R"({"cmd":"SHUTDOWN"})", kReplyMs);
        client.reset();
        WaitForSingleObject(pi.hProcess, 10000);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
};

// The key with its quotes and colon is 12 characters long, so strtod starts right at the number
// and stops at the first character that cannot belong to it. A reply without the key gives -1.
double reported_render_ms(const std::string& reply)
{
    const std::size_t at = reply.find("\"render_ms\":");
    return at == std::string::npos ? -1.0 : std::strtod(reply.c_str() + at + 12, nullptr);
}

std::string ask(const WinHandle& client, const std::string& request)
{
    return vantorelle::transact(client.get(), request, kReplyMs).reply;
}

// A smooth gradient with noise, so no faces, laid out as the plug-in sends a frame: bottom row
// first, float frames in linear light. Its layout.
vantorelle::FrameLayout put_gradient(std::uint8_t* region, int w, int h, bool as_float)
{
    const std::uint32_t format = as_float ? vantorelle::kPixelFormatFloat : vantorelle::kPixelFormatRgba8;
    // Rows are addressed by this stride, not by width times pixel size, since region_stride
    // decides how far apart they lie.
    const std::uint64_t stride = vantorelle::region_stride(std::uint64_t(w) * vantorelle::bytes_per_pixel(format));
    const vantorelle::FrameLayout layout = {std::uint32_t(w), std::uint32_t(h), std::uint32_t(stride), format,
                                            vantorelle::kFrameDataOffset};
    // Set before the first pixel changes; the header that describes the frame follows only after
    // the last one.
    vantorelle::write_frame_state(region, vantorelle::kStateWriting);
    // The fixed seed gives the same noise on every call, so the 8-bit and float frames of one size
    // start from the same pixel values.
    std::mt19937 rng(7);
    for (int y = 0; y < h; ++y) {
        // With h = 1080, y = 0 lands in the last row, 1079, and y = 1079 at data_offset itself.
        std::uint8_t* row = region + layout.data_offset + std::uint64_t(h - 1 - y) * stride;
        for (int x = 0; x < w; ++x) {
            // Integer division keeps the ramps below 255: at w = 1920, the last x gives 1919 * 255
            // / 1920 = 254. The noise in blue stays within 0 to 63.
            const std::uint8_t px[4] = {std::uint8_t(x * 255 / w), std::uint8_t(y * 255 / h), std::uint8_t(rng() & 63),
                                        255};
            if (!as_float) {
                std::memcpy(row + std::size_t(x) * 4, px, 4);
                continue;
            }
            // Alpha is only scaled to 0..1, as the sRGB curve applies to colour alone.
            const float linear[4] = {vantorelle::srgb_to_linear(px[0]), vantorelle::srgb_to_linear(px[1]),
                                     vantorelle::srgb_to_linear(px[2]), px[3] / 255.0f};
            std::memcpy(row + std::size_t(x) * 16, linear, 16);
        }
    }
    vantorelle::write_frame_header(region, 1, layout, vantorelle::MODE_AESTHETIC_PRIVACY);
    return layout;
}

}  // namespace

int main(int argc, char** argv)
{
    std::wstring extra;
    g_exe = program_dir() + L"\\VantorelleSidecar.exe";
    std::wstring copy_dir;
    if (argc == 3 && std::strcmp(argv[1], "--model-dir") == 0) {
        const std::string dir = argv[2];
        extra = L"--model-dir \"" + std::wstring(dir.begin(), dir.end()) + L"\"";
    } else if (argc == 2 && std::strcmp(argv[1], "--no-model") == 0) {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // GetTempPathW ends its path with a backslash, so none is added here.
        copy_dir = std::wstring(temp) + L"vantorelle_bench_" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(copy_dir.c_str(), nullptr);
        const std::wstring copy = copy_dir + L"\\VantorelleSidecar.exe";
        if (!CopyFileW(g_exe.c_str(), copy.c_str(), FALSE)) return 1;
        g_exe = copy;
    }

    // Start-up to the first reply, with the model.
    std::vector<double> startup;
    bool loaded = false;
    // Each run is a new process. The clock starts before the process is created and stops at the
    // PING reply, so shutting down is not counted.
    for (int i = 0; i < 5; ++i) {
        Sidecar sidecar;
        const double t0 = now_ms();
        WinHandle client;
        // If the start fails, client stays empty, so the one check below covers both failures.
        if (sidecar.start(extra)) client = vantorelle::connect_pipe(sidecar.pipe, kStartMs);
        if (!client) {
            std::fprintf(stderr, "cannot start the sidecar\n");
            return 1;
        }
        const std::string reply = ask(client, R"({"cmd":"PING"})");
        startup.push_back(now_ms() - t0);
        loaded = reply.find("\"yunet_loaded\":true") != std::string::npos;
        sidecar.stop(client);
    }
    std::printf("start-up to first PING reply: median %.1f ms of 5 (yunet_loaded %s)\n", median(startup),
                loaded ? "true" : "false");

    // One program and one connection serve everything from here on; the 1000 pings are therefore
    // behind it when the first frame is sent.
    Sidecar sidecar;
    if (!sidecar.start(extra)) return 1;
    WinHandle client = vantorelle::connect_pipe(sidecar.pipe, kStartMs);
    if (!client) return 1;
    std::string reply;
    std::vector<double> ping;
    for (int i = 0; i < 1000; ++i) {
        const double t0 = now_ms();
        reply = ask(client, R"({"cmd":"PING","host_pid":1})");
        ping.push_back(now_ms() - t0);
    }
    std::printf("PING round trip: median %.4f ms over 1000 requests on one connection\n", median(ping));

    WinHandle mapping;
    vantorelle::MappedView region;
    // Opened under the name the program got as --shm, so both sides work on the same memory.
    if (!vantorelle::open_or_create_region(sidecar.shm, vantorelle::kRegionSize, mapping, region)) return 1;
    const struct {
        int w, h;
        bool as_float;
    } frames[] = {{1920, 1080, false}, {1920, 1080, true}, {3840, 2160, false}, {3840, 2160, true}};
    std::printf("%-11s %-6s %16s %16s %12s\n", "frame", "format", "render_ms median", "round trip ms", "memcpy ms");
    for (const auto& f : frames) {
        // Written once per format and size; the benchmark does not write it again between the
        // eleven requests.
        const vantorelle::FrameLayout layout = put_gradient(region.get(), f.w, f.h, f.as_float);
        const std::size_t frame_bytes = std::size_t(layout.stride) * layout.height;
        std::vector<double> render, trip, copy;
        // The vector fills itself with zeros, which touches its pages before the first timed copy.
        std::vector<std::uint8_t> scratch(frame_bytes);
        for (int i = 0; i < 11; ++i) {
            const double t0 = now_ms();
            reply = ask(client, R"({"cmd":"RENDER_FRAME","mode":"MODE_AESTHETIC_PRIVACY","privacy_preset":"P2","ofx_bottom_up":true})");
            trip.push_back(now_ms() - t0);
            render.push_back(reported_render_ms(reply));
            const double t1 = now_ms();
            // A plain copy of the whole frame, as a yardstick for the round trip beside it. If the
            // stride adds no padding, 1920 x 1080 in 8-bit is 7680 * 1080 = 8,294,400 bytes.
            std::memcpy(scratch.data(), region.get() + layout.data_offset, frame_bytes);
            copy.push_back(now_ms() - t1);
        }
        // Looks at the last of the eleven replies only, and reports a surprise without stopping
        // the run.
        if (reply.find("\"faces_detected\":0") == std::string::npos) std::printf("unexpected reply: %s\n", reply.c_str());
        // The size takes 4 + 1 + 6 = 11 columns, the width of the "frame" heading.
        std::printf("%4dx%-6d %-6s %16.3f %16.3f %12.3f\n", f.w, f.h, f.as_float ? "float" : "8-bit", median(render),
                    median(trip), median(copy));
    }
    sidecar.stop(client);
    // Must follow stop: Windows does not delete the file of a running program, nor remove a folder
    // that still holds one. Without --no-model copy_dir is empty and the real program is left
    // alone.
    if (!copy_dir.empty()) {
        DeleteFileW(g_exe.c_str());
        RemoveDirectoryW(copy_dir.c_str());
    }
    return 0;
}
