// Prints what loading and storing a frame costs beside copying its bytes once.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "memory/block_recycler.h"
#include "frame_io.h"
#include "protocol_constants.h"

using namespace vantorelle::sidecar;

namespace {

// Runs the body back to back and returns the middle time, so a few slow runs do not shift the
// figure. runs must be at least 1, since the middle element is read without a check; 15 runs give
// the eighth smallest time.
template <typename F>
double median_ms(int runs, F&& body)
{
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        body();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace

int main()
{
    // In the third field 1 is 8-bit and 0 is float.
    const struct {
        std::uint32_t w, h, fmt;
    } frames[] = {{1920, 1080, 1}, {1920, 1080, 0}, {3840, 2160, 1}, {3840, 2160, 0}};
    std::printf("allocator: large blocks recycled (at least %zu KiB, up to %zu MiB kept)\n",
                BlockRecycler::kLargeBlock / 1024, BlockRecycler::kDefaultKeptLimit >> 20);
    std::printf("%-12s %-6s %10s %10s %10s %12s %18s\n", "frame", "format", "load ms", "store ms", "sum ms", "memcpy ms",
                "fresh working ms");
    for (const auto& f : frames) {
        vantorelle::FrameLayout l;
        l.width = f.w;
        l.height = f.h;
        l.pixel_format = f.fmt;
        // The width is widened to 64 bits before the multiplication.
        l.stride = static_cast<std::uint32_t>(vantorelle::region_stride(std::uint64_t{f.w} * vantorelle::bytes_per_pixel(f.fmt)));
        l.data_offset = vantorelle::kFrameDataOffset;
        const std::size_t frame_bytes = std::size_t(l.stride) * l.height;
        std::vector<std::uint8_t> region(l.data_offset + frame_bytes);
        std::mt19937 rng(1);
        if (f.fmt == 0) {
            // Float frames get values from 0 to 1 in steps of 1/999, since random bytes could form
            // NaN or huge numbers. The fixed seed repeats the same content in every run.
            for (std::size_t i = l.data_offset; i + 4 <= region.size(); i += 4) {
                const float v = float(rng() % 1000) / 999.0f;
                std::memcpy(&region[i], &v, 4);
            }
        } else {
            for (std::size_t i = l.data_offset; i < region.size(); ++i) region[i] = std::uint8_t(rng());
        }
        // Three floats per pixel, without alpha: 1920 x 1080 takes 24,883,200 bytes.
        std::vector<float> working(std::size_t(f.w) * f.h * 3);
        std::vector<std::uint8_t> copy(frame_bytes);
        load_frame(region.data(), l, true, working);  // warms the tables and the pages
        const double load = median_ms(15, [&] { load_frame(region.data(), l, true, working); });
        // Stores back into the region that was loaded, so the memcpy below copies what this wrote.
        const double store = median_ms(15, [&] { store_frame(working, region.data(), l, true); });
        // Copies stride times height bytes, so any row padding counts too.
        const double copy_ms =
            median_ms(15, [&] { std::memcpy(copy.data(), region.data() + l.data_offset, frame_bytes); });
        // What a request pays to obtain its zeroed working image: with the block recycler that
        // the program links, a kept block after the first request, so no page faults.
        const double fresh = median_ms(5, [&] {
            std::vector<float> image(std::size_t(f.w) * f.h * 3, 0.0f);
            // Reading one element gives the image a use, so that its creation is not optimised
            // away; the text is never printed, as every element is zero.
            if (image[image.size() / 2] != 0.0f) std::puts("?");
        });
        std::printf("%4ux%-7u %-6s %10.3f %10.3f %10.3f %12.3f %18.3f\n", f.w, f.h, f.fmt == 0 ? "float" : "8-bit",
                    load, store, load + store, copy_ms, fresh);
    }
    return 0;
}
