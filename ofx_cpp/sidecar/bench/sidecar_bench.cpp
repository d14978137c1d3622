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

namespace {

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

std::wstring g_exe;

struct Sidecar {
    PROCESS_INFORMATION pi{};
    std::wstring pipe, shm;

    bool start(const std::wstring& extra)
    {
        const std::wstring suffix = std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(GetTickCount64());
        pipe = L"\\\\.\\pipe\\vantorelle_bench_" + suffix;
        shm = L"Local\\vantorelle_bench_shm_" + suffix;
        const std::wstring& exe = g_exe;
        std::wstring command = L"\"" + exe + L"\" --pipe \"" + pipe + L"\" --shm \"" + shm + L"\" " + extra;
        STARTUPINFOW si{};
        si.cb = sizeof si;
        return CreateProcessW(exe.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    }
    void stop(PipeClient& client)
    {
        std::string reply;
        client.request(R"({"cmd":"SHUTDOWN"})", reply);
        client.close();
        WaitForSingleObject(pi.hProcess, 10000);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
};

double reported_render_ms(const std::string& reply)
{
    const std::size_t at = reply.find("\"render_ms\":");
    return at == std::string::npos ? -1.0 : std::strtod(reply.c_str() + at + 12, nullptr);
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
        copy_dir = std::wstring(temp) + L"vantorelle_bench_" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(copy_dir.c_str(), nullptr);
        const std::wstring copy = copy_dir + L"\\VantorelleSidecar.exe";
        if (!CopyFileW(g_exe.c_str(), copy.c_str(), FALSE)) return 1;
        g_exe = copy;
    }

    // Start-up to the first reply, with the model.
    std::vector<double> startup;
    bool loaded = false;
    for (int i = 0; i < 5; ++i) {
        Sidecar sidecar;
        PipeClient client;
        const double t0 = now_ms();
        if (!sidecar.start(extra) || !client.connect(sidecar.pipe, 60000)) {
            std::fprintf(stderr, "cannot start the sidecar\n");
            return 1;
        }
        std::string reply;
        client.request(R"({"cmd":"PING"})", reply);
        startup.push_back(now_ms() - t0);
        loaded = reply.find("\"yunet_loaded\":true") != std::string::npos;
        sidecar.stop(client);
    }
    std::printf("start-up to first PING reply: median %.1f ms of 5 (yunet_loaded %s)\n", median(startup),
                loaded ? "true" : "false");

    Sidecar sidecar;
    PipeClient client;
    if (!sidecar.start(extra) || !client.connect(sidecar.pipe, 60000)) return 1;
    std::string reply;
    std::vector<double> ping;
    for (int i = 0; i < 1000; ++i) {
        const double t0 = now_ms();
        client.request(R"({"cmd":"PING","host_pid":1})", reply);
        ping.push_back(now_ms() - t0);
    }
    std::printf("PING round trip: median %.4f ms over 1000 requests on one connection\n", median(ping));

    RegionClient region;
    if (!region.open(sidecar.shm)) return 1;
    const struct {
        int w, h;
        bool as_float;
    } frames[] = {{1920, 1080, false}, {1920, 1080, true}, {3840, 2160, false}, {3840, 2160, true}};
    std::printf("%-11s %-6s %16s %16s %12s\n", "frame", "format", "render_ms median", "round trip ms", "memcpy ms");
    for (const auto& f : frames) {
        // A smooth gradient with noise: no faces in it.
        Rgba8Image image;
        image.width = f.w;
        image.height = f.h;
        image.pixels.resize(std::size_t(f.w) * f.h * 4);
        std::mt19937 rng(7);
        for (int y = 0; y < f.h; ++y)
            for (int x = 0; x < f.w; ++x) {
                std::uint8_t* p = &image.pixels[(std::size_t(y) * f.w + x) * 4];
                p[0] = std::uint8_t(x * 255 / f.w);
                p[1] = std::uint8_t(y * 255 / f.h);
                p[2] = std::uint8_t(rng() & 63);
                p[3] = 255;
            }
        put_frame(region.data(), image, f.as_float, false, 1);
        vantorelle::SharedFrameHeader header;
        std::memcpy(&header, region.data(), sizeof header);
        const std::size_t frame_bytes = std::size_t(header.stride) * header.height;
        std::vector<double> render, trip, copy;
        std::vector<std::uint8_t> scratch(frame_bytes);
        for (int i = 0; i < 11; ++i) {
            const double t0 = now_ms();
            client.request(R"({"cmd":"RENDER_FRAME","mode":"MODE_AESTHETIC_PRIVACY","privacy_preset":"P2","ofx_bottom_up":true})",
                           reply);
            trip.push_back(now_ms() - t0);
            render.push_back(reported_render_ms(reply));
            const double t1 = now_ms();
            std::memcpy(scratch.data(), region.data() + header.dataOffset, frame_bytes);
            copy.push_back(now_ms() - t1);
        }
        if (reply.find("\"faces_detected\":0") == std::string::npos) std::printf("unexpected reply: %s\n", reply.c_str());
        std::printf("%4dx%-6d %-6s %16.3f %16.3f %12.3f\n", f.w, f.h, f.as_float ? "float" : "8-bit", median(render),
                    median(trip), median(copy));
    }
    sidecar.stop(client);
    if (!copy_dir.empty()) {
        DeleteFileW(g_exe.c_str());
        RemoveDirectoryW(copy_dir.c_str());
    }
    return 0;
}
