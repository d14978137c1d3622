// Times veil_faces per look, in total and pass by pass: a face of about 250 x 320 pixels in a
// 1920 x 1080 frame, and a face whose region fills a 3840 x 2160 frame. Single-threaded.
// Below each table, one four-channel blur of the region alone, at the looks' sigma.
//
//   veil_bench [--rounds N] [--size 1080p|4k] [--look P1,...] [--keep-freed-memory]
//
// --rounds: counted rounds at 1080p (default 21); the 4K frame takes a quarter of them, at
// least one (default 5). --size and --look keep to one frame size or to some looks.
//
// Each round veils the frame once with every look, so that a machine that slows down for a
// while slows all looks alike; one round before the counted ones is not counted (it maps the
// memory and fills the caches). Every figure is the median over the counted rounds. The
// passes are those the veiling code reports (set_pass_recorder); a pass that runs once per
// row is summed over its rows; "rest" is what follows the last pass (releasing buffers).
//
// Each face allocates and releases some tens of megabytes. Where the C library hands such
// blocks back to the system on release (glibc above its thresholds, Windows heaps above
// about 1 MB), every run pays for mapping fresh pages again, which on some virtual
// machines costs more than the veiling itself. Like the sidecar program, this benchmark
// links the block recycler, which keeps large released blocks for the next run, so the
// figures show the veiling's own cost as the sidecar sees it after its first frames.
// --keep-freed-memory (glibc only) also asks the C library to keep what it frees.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "memory/block_recycler.h"
#include "veiling/gaussian_blur.h"
#include "veiling/pass_timing.h"
#include "veiling/veil_faces.h"

using namespace vantorelle::sidecar;

namespace {

using Clock = std::chrono::steady_clock;

// The passes of the run in progress, in the order they first ended, with their summed times.
struct PassLog {
    Clock::time_point last;
    std::vector<std::pair<std::string, double>> passes;

    void add(const std::string& name, double ms)
    {
        for (auto& p : passes)
            if (p.first == name) {
                p.second += ms;
                return;
            }
        passes.emplace_back(name, ms);
    }
};
PassLog pass_log;

void record_pass(const char* pass)
{
    const Clock::time_point now = Clock::now();
    pass_log.add(pass, std::chrono::duration<double, std::milli>(now - pass_log.last).count());
    pass_log.last = now;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const size_t h = v.size() / 2;
    return v.size() % 2 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

std::vector<float> make_frame(int W, int H)
{
    std::vector<float> img(static_cast<size_t>(W) * H * 3);
    uint32_t state = 12345u;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            state = state * 1664525u + 1013904223u;
            const float noise = static_cast<float>(state >> 8) / 16777216.0f * 0.04f;
            float* p = &img[(static_cast<size_t>(y) * W + x) * 3];
            p[0] = 0.05f + 0.6f * static_cast<float>(x) / static_cast<float>(W) + noise;
            p[1] = 0.1f + 0.5f * static_cast<float>(y) / static_cast<float>(H) + noise;
            p[2] = ((y / 40) % 3 == 0) ? 0.004f : 0.3f + noise;  // dark bands exercise the dark weight
            if (x % 97 < 9 && y % 61 < 7) {                      // highlights for the glows
                p[0] = 1.3f;
                p[1] = 1.1f;
                p[2] = 0.9f;
            }
        }
    return img;
}

struct Scene {
    const char* name;
    int W, H;
    FaceBox face;
    int rounds;
};

struct LookRow {
    Look look;
    const char* name;
};

// Per look: the totals of the counted rounds, and per pass the times of those rounds.
struct LookFigures {
    std::vector<double> totals;
    std::vector<std::pair<std::string, std::vector<double>>> passes;
};

// The three box passes of one four-channel blur alone, at the region's size and the sigma of
// the looks' weighted blur, from rows already made: the floor under "blur and blend" and the
// other whole-region blurs. Each vertical pass must take out every row again some 2r rows
// after it put it in, from a ring too large for the caches at 4K.
void print_blur_alone(const FaceRegion& region, int rounds)
{
    const size_t row_len = static_cast<size_t>(region.width) * 4;
    std::vector<float> rows(4 * row_len);
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i] = static_cast<float>(i % 97) / 97.0f;
    std::vector<double> times;
    for (int round = -1; round < std::max(rounds, 3); ++round) {
        const Clock::time_point t0 = Clock::now();
        box_blur_rows(
            static_cast<uint32_t>(region.width), static_cast<uint32_t>(region.height), 4, region.sigma,
            [&](int, int) { return static_cast<const float*>(rows.data()); },
            [](const float*, int, int) {});
        const Clock::time_point t1 = Clock::now();
        program_block_recycler().end_request();
        if (round >= 0)
            times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::printf("\nOne four-channel blur alone, %d x %d, sigma %.1f, its rows given (median of %zu): %.2f ms\n",
                region.width, region.height, static_cast<double>(region.sigma), times.size(), median(times));
}

void run(const Scene& scene, const std::vector<LookRow>& looks)
{
    const std::vector<float> source = make_frame(scene.W, scene.H);
    std::vector<float> img;
    const auto region = build_face_region(source, scene.W, scene.H, scene.face, compute_veil_scale(scene.W),
                                          Look::CinemaBokeh);
    std::printf("\n%d x %d, face box %.0f x %.0f at (%.0f, %.0f): region %d x %d (%.2f Mpx), %d rounds\n", scene.W,
                scene.H, scene.face.x2 - scene.face.x1, scene.face.y2 - scene.face.y1, scene.face.x1, scene.face.y1,
                region ? region->width : 0, region ? region->height : 0,
                region ? static_cast<double>(region_pixels(*region)) / 1e6 : 0.0, scene.rounds);

    std::vector<LookFigures> figures(looks.size());
    for (int round = -1; round < scene.rounds; ++round)
        for (size_t l = 0; l < looks.size(); ++l) {
            img = source;
            pass_log.passes.clear();
            const Clock::time_point t0 = Clock::now();
            pass_log.last = t0;
            veil_faces(img, scene.W, scene.H, {scene.face}, looks[l].look);
            const Clock::time_point t1 = Clock::now();
            pass_log.add("rest", std::chrono::duration<double, std::milli>(t1 - pass_log.last).count());
            program_block_recycler().end_request();  // as the program does after each frame
            if (round < 0)
                continue;
            LookFigures& f = figures[l];
            f.totals.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            for (const auto& [name, ms] : pass_log.passes) {
                auto it = std::find_if(f.passes.begin(), f.passes.end(), [&](const auto& p) { return p.first == name; });
                if (it == f.passes.end()) {
                    f.passes.emplace_back(name, std::vector<double>());
                    it = f.passes.end() - 1;
                }
                it->second.push_back(ms);
            }
        }

    // One row per pass, in the order passes first appear over the looks; "rest" last.
    std::vector<std::string> rows;
    for (const LookFigures& f : figures)
        for (const auto& p : f.passes)
            if (p.first != "rest" && std::find(rows.begin(), rows.end(), p.first) == rows.end())
                rows.push_back(p.first);
    rows.push_back("rest");
    std::printf("%-24s", "ms (median)");
    for (const LookRow& l : looks)
        std::printf("%10s", l.name);
    std::printf("\n%-24s", "TOTAL");
    for (const LookFigures& f : figures)
        std::printf("%10.2f", median(f.totals));
    std::printf("\n%-24s", "  best total");
    for (const LookFigures& f : figures)
        std::printf("%10.2f", *std::min_element(f.totals.begin(), f.totals.end()));
    std::printf("\n");
    for (const std::string& row : rows) {
        std::printf("  %-22s", row.c_str());
        for (const LookFigures& f : figures) {
            auto it = std::find_if(f.passes.begin(), f.passes.end(), [&](const auto& p) { return p.first == row; });
            if (it == f.passes.end())
                std::printf("%10s", "-");
            else
                std::printf("%10.2f", median(it->second));
        }
        std::printf("\n");
    }
    if (region)
        print_blur_alone(*region, scene.rounds);
}

void usage()
{
    std::fprintf(stderr, "usage: veil_bench [--rounds N] [--size 1080p|4k] [--look P1,P2,...] [--keep-freed-memory]\n");
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 0;  // 0: the default of each size
    bool keep = false;
    std::string size, look_list;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--keep-freed-memory")
            keep = true;
        else if (arg == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--size" && i + 1 < argc)
            size = argv[++i];
        else if (arg == "--look" && i + 1 < argc)
            look_list = argv[++i];
        else if (!arg.empty() && arg[0] != '-')
            rounds = std::max(1, std::atoi(arg.c_str()));
        else {
            usage();
            return 2;
        }
    }
    if (keep) {
#if defined(__GLIBC__)
        mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
        mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
        std::printf("allocator keeps released memory\n");
#else
        std::printf("--keep-freed-memory is not available with this C library\n");
#endif
    }
    const LookRow all_looks[] = {{Look::CinemaBokeh, "P1"}, {Look::FrostedGlass, "P2"}, {Look::NaturalVeil, "P3"},
                                 {Look::FrostMosaic, "P4"}, {Look::SoftHalo, "P5"}};
    std::vector<LookRow> looks;
    for (const LookRow& l : all_looks)
        if (look_list.empty() || ("," + look_list + ",").find("," + std::string(l.name) + ",") != std::string::npos)
            looks.push_back(l);
    const Scene scenes[] = {
        {"1080p", 1920, 1080, {835.0f, 380.0f, 1085.0f, 700.0f, 0.9f}, rounds ? rounds : 21},
        {"4k", 3840, 2160, {700.0f, 250.0f, 3140.0f, 1910.0f, 0.9f}, rounds ? std::max(1, rounds / 4) : 5},
    };
    if (looks.empty() || !(size.empty() || size == "1080p" || size == "4k")) {
        usage();
        return 2;
    }

#if defined(_WIN32)
    const char* build = "Windows build";
#else
    const char* build = "native build";
#endif
    std::printf("veil_bench (%s): one face, each look once per round; medians over the counted rounds\n"
                "after one round not counted. Blurs on %s lanes.\n",
                build, wide_blur_available() ? "eight (AVX2)" : "four");
    std::printf("allocator: large blocks recycled (at least %zu KiB, up to %zu MiB kept)\n",
                BlockRecycler::kLargeBlock / 1024, BlockRecycler::kDefaultKeptLimit >> 20);
    set_pass_recorder(record_pass);
    for (const Scene& scene : scenes)
        if (size.empty() || size == scene.name)
            run(scene, looks);
    const BlockRecycler::Stats stats = program_block_recycler().stats();
    std::printf("\nlarge blocks: %zu fresh, %zu reused; %d kept (%zu MiB)\n", stats.fresh_blocks, stats.reused_blocks,
                stats.kept_blocks, stats.kept_bytes >> 20);
    return 0;
}
