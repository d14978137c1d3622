// Times veil_faces per look: the worked face in a 1920 x 1080 frame and one face that
// covers most of a 3840 x 2160 frame. Single-threaded; prints median and best of N runs.
//
//   veil_bench [runs] [--keep-freed-memory]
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
#include "veiling/veil_faces.h"

using namespace vantorelle::sidecar;

namespace {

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
        }
    return img;
}

void run(const char* label, int W, int H, const FaceBox& face, int runs)
{
    const std::vector<float> source = make_frame(W, H);
    std::vector<float> img;
    const std::pair<Look, const char*> looks[] = {{Look::CinemaBokeh, "P1"}, {Look::FrostedGlass, "P2"},
                                                  {Look::NaturalVeil, "P3"}, {Look::FrostMosaic, "P4"},
                                                  {Look::SoftHalo, "P5"}};
    for (const auto& [look, preset] : looks) {
        std::vector<double> ms;
        for (int i = 0; i < runs; ++i) {
            img = source;
            const auto t0 = std::chrono::steady_clock::now();
            veil_faces(img, W, H, {face}, look);
            const auto t1 = std::chrono::steady_clock::now();
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            program_block_recycler().end_request();  // as the program does after each frame
        }
        std::sort(ms.begin(), ms.end());
        std::printf("%-28s %s  median %8.2f ms  best %8.2f ms  (%d runs)\n", label, preset, ms[ms.size() / 2], ms[0],
                    runs);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    int runs = 15;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--keep-freed-memory") == 0)
            keep = true;
        else
            runs = std::max(1, std::atoi(argv[i]));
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
    std::printf("allocator: large blocks recycled (at least %zu KiB, up to %zu MiB kept)\n",
                BlockRecycler::kLargeBlock / 1024, BlockRecycler::kDefaultKeptLimit >> 20);
    run("1920x1080 worked face", 1920, 1080, {900.0f, 400.0f, 1100.0f, 650.0f, 0.9f}, runs);
    run("3840x2160 large face", 3840, 2160, {700.0f, 250.0f, 3140.0f, 1910.0f, 0.9f}, std::max(1, runs / 5));
    const BlockRecycler::Stats stats = program_block_recycler().stats();
    std::printf("large blocks: %zu fresh, %zu reused; %d kept (%zu MiB)\n", stats.fresh_blocks, stats.reused_blocks,
                stats.kept_blocks, stats.kept_bytes >> 20);
    return 0;
}
