// Sends one request to a running sidecar and prints its reply; can place a picture (PNG or JPEG) in the shared
// region first and read the rendered frame back.
//
//   vantorelle_pipe_client [--pipe NAME] [--shm NAME] [--wait-ms N]
//                          [--put-image IN.png] [--float] [--top-down] [--get-image OUT.png]
//                          [--repeat N] REQUEST
//
// Exit code: 0 ok reply, 1 reply not ok, 2 cannot connect or map, 3 no reply, 4 bad arguments.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <windows.h>

#include <shellapi.h>

#include "pipe_client.h"
#include "protocol_constants.h"

namespace {

std::string narrow(const wchar_t* text)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    return out;
}

int usage()
{
    std::fputs("usage: vantorelle_pipe_client [--pipe NAME] [--shm NAME] [--wait-ms N] [--put-image IN.png]\n"
               "       [--float] [--top-down] [--get-image OUT.png] [--repeat N] REQUEST\n",
               stderr);
    return 4;
}

int run(int argc, wchar_t** argv)
{
    std::wstring pipe_name = vantorelle::kDefaultPipeName;
    std::wstring mapping_name = vantorelle::kDefaultMappingName;
    std::string put_image, get_image, request;
    bool as_float = false, top_down = false;
    DWORD wait_ms = 5000;
    long repeat = 1;
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == L"--pipe" && has_value) pipe_name = argv[++i];
        else if (arg == L"--shm" && has_value) mapping_name = argv[++i];
        else if (arg == L"--wait-ms" && has_value) wait_ms = static_cast<DWORD>(_wtoi(argv[++i]));
        else if (arg == L"--put-image" && has_value) put_image = narrow(argv[++i]);
        else if (arg == L"--get-image" && has_value) get_image = narrow(argv[++i]);
        else if (arg == L"--repeat" && has_value) repeat = _wtol(argv[++i]);
        else if (arg == L"--float") as_float = true;
        else if (arg == L"--top-down") top_down = true;
        else if (request.empty() && arg.rfind(L"--", 0) != 0) request = narrow(argv[i]);
        else return usage();
    }
    if (request.empty() || repeat < 1) return usage();

    RegionClient region;
    if (!put_image.empty() || !get_image.empty()) {
        if (!region.open(mapping_name)) {
            std::fprintf(stderr, "cannot map the shared region\n");
            return 2;
        }
    }
    if (!put_image.empty()) {
        Rgba8Image image;
        std::string error;
        if (!vantorelle::loadImageFile(put_image, &image, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 4;
        }
        if (!put_frame(region.data(), image, as_float, top_down, 1)) {
            std::fprintf(stderr, "the picture does not fit the region\n");
            return 4;
        }
    }

    PipeClient client;
    if (!client.connect(pipe_name, wait_ms)) {
        std::fprintf(stderr, "cannot connect to the pipe\n");
        return 2;
    }
    std::string reply;
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < repeat; ++i) {
        if (!client.request(request, reply)) {
            std::fprintf(stderr, "no reply\n");
            return 3;
        }
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s\n", reply.c_str());
    if (repeat > 1) std::fprintf(stderr, "%ld requests, %.4f ms each on average\n", repeat, ms / repeat);
    client.close();

    if (!get_image.empty()) {
        Rgba8Image image;
        if (!get_frame(region.data(), top_down, image)) {
            std::fprintf(stderr, "the region holds no valid frame\n");
            return 4;
        }
        std::string error;
        if (!vantorelle::saveImageFile(get_image, image, true, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 4;
        }
    }
    std::fflush(stdout);
    return reply_is_ok(reply) ? 0 : 1;
}

}  // namespace

int main()
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr) return 4;
    const int code = run(argc, argv);
    LocalFree(argv);
    return code;
}
