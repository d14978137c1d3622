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
#include <cstring>
#include <string>

#include <windows.h>

#include <shellapi.h>

#include "image_file.h"
#include "pipe_client.h"
#include "protocol_constants.h"
#include "reply_ok.h"
#include "shared_frame_header.h"
#include "shared_region.h"
#include "srgb.h"

namespace {

using vantorelle::Rgba8Image;

// Long enough for the slowest frame; a sidecar silent for longer counts as giving no reply.
constexpr std::uint32_t kReplyWaitMs = 60000;

// Writes the picture into the region as the plug-in lays a frame out: rows at offset 65,536 with
// the plug-in's stride, bottom row first unless top_down, float frames in linear light; then the
// header. False when the frame does not fit the region.
bool put_frame(std::uint8_t* region, const Rgba8Image& image, bool as_float, bool top_down)
{
    // A float pixel is four 32-bit channels, 16 bytes, against 4 bytes for the 8-bit format, so
    // the format chosen here also fixes the row size below.
    const std::uint32_t bpp = vantorelle::bytes_per_pixel(as_float ? vantorelle::kPixelFormatFloat
                                                                  : vantorelle::kPixelFormatRgba8);
    const std::uint64_t stride = vantorelle::region_stride(std::uint64_t(image.width) * bpp);
    // The stride has to survive the cast to the header's 32-bit field, and the last row has to end
    // inside the region. The sum is done in 64 bits. It is tested before anything is written, so a
    // refused picture leaves the region as it was.
    if (stride > 0xFFFFFFFFu || stride * image.height + vantorelle::kFrameDataOffset > vantorelle::kRegionSize)
        return false;
    // The state changes before the first pixel does, and the header is written only after the last
    // row, so the new layout never describes rows that are still to be copied.
    vantorelle::write_frame_state(region, vantorelle::kStateWriting);
    for (int y = 0; y < image.height; ++y) {
        // Picture rows run from the top down. With a height of 3 and top_down off, picture row 0
        // goes to region row 2 and row 2 to region row 0.
        const int r = top_down ? y : image.height - 1 - y;
        std::uint8_t* row = region + vantorelle::kFrameDataOffset + std::uint64_t(r) * stride;
        const std::uint8_t* src = image.pixels.data() + std::size_t(y) * image.width * 4;
        if (!as_float) {
            std::memcpy(row, src, std::size_t(image.width) * 4);
            continue;
        }
        for (int x = 0; x < image.width; ++x) {
            float px[4];
            for (int c = 0; c < 3; ++c) px[c] = vantorelle::srgb_to_linear(src[4 * x + c]);
            // Alpha is coverage, not light, so it is only scaled to 0..1 and skips the sRGB curve:
            // 255 becomes 1.0.
            px[3] = src[4 * x + 3] / 255.0f;
            std::memcpy(row + std::size_t(x) * 16, px, 16);
        }
    }
    const vantorelle::FrameLayout layout = {
        static_cast<std::uint32_t>(image.width), static_cast<std::uint32_t>(image.height),
        static_cast<std::uint32_t>(stride), as_float ? vantorelle::kPixelFormatFloat : vantorelle::kPixelFormatRgba8,
        vantorelle::kFrameDataOffset};
    vantorelle::write_frame_header(region, 1, layout, vantorelle::MODE_AESTHETIC_PRIVACY);
    return true;
}

// Reads the frame described by the region's header back into a picture (floats encoded to sRGB).
bool get_frame(const std::uint8_t* region, bool top_down, Rgba8Image& image)
{
    // Size, stride, format and offset come from the header as it stands now, not from the command
    // line, so as_float plays no part here. Row order is the exception: the caller has to pass it.
    // The checks and the loops use this one local copy.
    const vantorelle::FrameLayout layout = vantorelle::read_frame_layout(region);
    if (!vantorelle::frame_layout_fits(layout)) return false;
    image.width = static_cast<int>(layout.width);
    image.height = static_cast<int>(layout.height);
    image.pixels.assign(std::size_t(image.width) * image.height * 4, 0);
    const bool is_float = layout.pixel_format == vantorelle::kPixelFormatFloat;
    for (int y = 0; y < image.height; ++y) {
        const int r = top_down ? y : image.height - 1 - y;
        const std::uint8_t* row = region + layout.data_offset + std::uint64_t(r) * layout.stride;
        std::uint8_t* dst = image.pixels.data() + std::size_t(y) * image.width * 4;
        for (int x = 0; x < image.width; ++x) {
            if (!is_float) {
                std::memcpy(dst + 4 * x, row + 4 * x, 4);
                continue;
            }
            float px[4];
            std::memcpy(px, row + std::size_t(x) * 16, 16);
            for (int c = 0; c < 3; ++c) dst[4 * x + c] = vantorelle::linear_to_srgb(px[c]);
            // Adding 0.5 makes the later truncation round to nearest: 0.5 gives 127.5 + 0.5 = 128.
            const float a = px[3] * 255.0f + 0.5f;
            // The range is tested before the cast because converting an out-of-range float to a
            // byte is undefined. Values of 1.0 and up give 255; negative values and NaN fail both
            // tests and give 0.
            dst[4 * x + 3] = a >= 255.0f ? 255 : (a > 0.0f ? static_cast<std::uint8_t>(a) : 0);
        }
    }
    return true;
}

// Converts a wide argument to UTF-8 in two calls, the first only to measure. The length of -1
// makes the count include the terminator, so "abc" measures 4 and the string is sized 3; the
// second call's terminator lands on the string's own closing null. A failed conversion (0) or
// empty text (1) gives an empty string.
std::string narrow(const wchar_t* text)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    return out;
}

// Returns the bad-arguments exit code so that callers can write "return usage()".
int usage()
{
    std::fputs("usage: vantorelle_pipe_client [--pipe NAME] [--shm NAME] [--wait-ms N] [--put-image IN.png]\n"
               "       [--float] [--top-down] [--get-image OUT.png] [--repeat N] REQUEST\n",
               stderr);
    return 4;
}

// Parses the arguments, places the picture, sends the request, then reads the frame back. The
// order matters: the picture must be in the region before the request goes out, and the frame is
// fetched only after the last reply.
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
        // An option given last without its value fails its own test, and the request branch
        // refuses anything starting with "--", so it ends in usage(). A second plain argument ends
        // there too.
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
    // _wtol gives 0 for text that is not a number, so "--repeat abc" stops here. A repeat of at
    // least 1 also means the loop below sets reply and the average never divides by zero.
    if (request.empty() || repeat < 1) return usage();

    // Declared at function scope so that one mapping serves both put_frame and get_frame, with the
    // exchange in between.
    vantorelle::WinHandle mapping;
    vantorelle::MappedView region;
    // A plain request never touches the region, so it works without a mapping.
    if (!put_image.empty() || !get_image.empty()) {
        if (!vantorelle::open_or_create_region(mapping_name, vantorelle::kRegionSize, mapping, region)) {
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
        if (!put_frame(region.get(), image, as_float, top_down)) {
            std::fprintf(stderr, "the picture does not fit the region\n");
            return 4;
        }
    }

    vantorelle::WinHandle pipe = vantorelle::connect_pipe(pipe_name, wait_ms);
    if (!pipe) {
        std::fprintf(stderr, "cannot connect to the pipe\n");
        return 2;
    }
    std::string reply;
    // Timing starts after the connection is made, so the average covers the exchanges alone.
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < repeat; ++i) {
        vantorelle::PipeExchange exchange = vantorelle::transact(pipe.get(), request, kReplyWaitMs);
        // An empty reply counts as none. The first failure ends the run, and replies already
        // received are not printed.
        if (exchange.step != vantorelle::PipeExchange::Step::Replied || exchange.reply.empty()) {
            std::fprintf(stderr, "no reply\n");
            return 3;
        }
        // Only the last reply is kept; it is the one printed and the one that decides the exit
        // code.
        reply = std::move(exchange.reply);
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s\n", reply.c_str());
    // Goes to stderr so that stdout carries nothing but the reply. Four requests in 10 ms print
    // 2.5000.
    if (repeat > 1) std::fprintf(stderr, "%ld requests, %.4f ms each on average\n", repeat, ms / repeat);
    pipe.reset();

    // Runs even when the reply is not ok, and a failure here returns 4 in place of the reply's own
    // code.
    if (!get_image.empty()) {
        Rgba8Image image;
        if (!get_frame(region.get(), top_down, image)) {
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
    return vantorelle::reply_is_ok(reply) ? 0 : 1;
}

}  // namespace

// Takes the command line as wide text, so file names outside the current code page reach narrow()
// intact. The argument array is a single block released with LocalFree, which is why run() returns
// its code instead of exiting.
int main()
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr) return 4;
    const int code = run(argc, argv);
    LocalFree(argv);
    return code;
}
