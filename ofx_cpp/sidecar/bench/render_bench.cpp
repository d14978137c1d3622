// Where the time of one RENDER_FRAME goes: the whole request and each of its steps, for every look
// on a 1080p face, a 1080p frame without a face, a float frame and a 4K close-up; loading and
// storing a frame beside a memcpy of it; and the memory kept after 4K work. On Windows it also
// drives the real sidecar program beside it through its pipe and region, as the plug-in does.
//
//   render_bench [--rounds N] [--model-dir DIR] [--photo FILE] [--no-sidecar]
//
// Medians of N rounds (default 11; 4K cases max(3, N / 2)). Within a round every case of a group
// runs once, so a slow spell of a busy machine spreads over all cases instead of one.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "bench_frames.h"
#include "frame_io.h"
#include "memory/block_recycler.h"
#include "net.h"
#include "process_memory.h"
#include "protocol_constants.h"
#include "render_request.h"
#include "shared_frame_header.h"
#ifdef _WIN32
#include "sidecar_figures.h"
#endif

using namespace vantorelle;
using namespace vantorelle::sidecar;
using namespace vantorelle::sidecar::bench;

namespace {

// The sidecar's rule: one thread per processor, at least 2, at most 8.
int inference_threads()
{
    const unsigned n = std::thread::hardware_concurrency();
    if (n < 3) return 2;
    return n < 8 ? static_cast<int>(n) : 8;
}

struct Options {
    int rounds = 11;
    std::string model_dir = std::string(VANTORELLE_SHARED_DIR) + "/models";
    std::string photo;
    bool sidecar = true;
};

struct Bench {
    ncnn::Net net;
    bool loaded = false;
    std::vector<std::uint8_t> region;
    RenderBuffers buffers;

    // One request as the server serves it: the frame arrives, the request is handled, the reply
    // goes, the recycler ends the request.
    std::string request(const RequestCase& c, RenderStepTimes& times, double& trim_ms, int& faces)
    {
        put_region_frame(region.data(), *c.frame);
        const std::string reply = handle_render_frame(region.data(), net, loaded, c.request, buffers, &times);
        trim_ms = time_ms([] { program_block_recycler().end_request(); });
        const std::size_t at = reply.find("\"faces_detected\":");
        faces = at == std::string::npos ? -1 : std::atoi(reply.c_str() + at + 17);
        return reply;
    }
};

const char* const kStepNames[kRenderStepCount] = {"header", "det.img", "input", "forward", "decode",
                                                  "load",   "veil",    "store", "reply"};

void print_load_store(const BenchFrames& frames, int rounds)
{
    std::printf("\nFrame load + store alone (load_frame, store_frame; bottom row first), beside one memcpy of the "
                "frame's bytes; medians of %d, ms\n",
                rounds);
    std::printf("%-22s %9s %9s %9s %9s %9s\n", "frame", "load", "store", "sum", "memcpy", "sum/memcpy");
    const struct {
        const char* label;
        const RegionFrame* frame;
    } cases[] = {{"1920x1080 8-bit", &frames.face_1080},
                 {"1920x1080 float", &frames.face_1080_float},
                 {"3840x2160 8-bit", &frames.closeup_4k},
                 {"3840x2160 float", &frames.closeup_4k_float}};
    std::vector<std::uint8_t> region(kFrameDataOffset + frames.closeup_4k_float.rows.size() + (1 << 20));
    std::vector<std::uint8_t> copy(region.size());
    std::vector<float> working;
    for (const auto& c : cases) {
        const std::uint32_t stride = put_region_frame(region.data(), *c.frame);
        const FrameLayout layout = read_frame_layout(region.data());
        const std::size_t frame_bytes = std::size_t(stride) * layout.height;
        std::vector<double> load, store, sum, copy_ms;
        load_frame(region.data(), layout, true, working);  // tables, pages and caches
        for (int i = 0; i < rounds; ++i) {
            const double l = time_ms([&] { load_frame(region.data(), layout, true, working); });
            const double s = time_ms([&] { store_frame(working, region.data(), layout, true); });
            const double m = time_ms([&] { std::memcpy(copy.data(), region.data() + kFrameDataOffset, frame_bytes); });
            load.push_back(l);
            store.push_back(s);
            sum.push_back(l + s);
            copy_ms.push_back(m);
        }
        std::printf("%-22s %9.3f %9.3f %9.3f %9.3f %9.1fx\n", c.label, median(load), median(store), median(sum),
                    median(copy_ms), median(sum) / median(copy_ms));
    }
}

void print_steps(Bench& bench, const std::vector<RequestCase>& cases, int rounds)
{
    std::printf("\nOne RENDER_FRAME step by step, in this process with the sidecar's own code (the whole request is "
                "what the reply's render_ms measures; trim is the recycler's work after the reply); medians, ms\n");
    std::printf("%-31s %5s", "case", "faces");
    for (const char* name : kStepNames) std::printf(" %8s", name);
    std::printf(" %9s %8s %6s\n", "whole", "trim", "runs");
    for (const bool large : {false, true}) {
        std::vector<const RequestCase*> group;
        for (const RequestCase& c : cases)
            if (c.large == large) group.push_back(&c);
        const int n = large ? std::max(3, rounds / 2) : rounds;
        std::vector<std::vector<double>> steps(group.size() * kRenderStepCount), whole(group.size()),
            trim(group.size());
        std::vector<int> faces(group.size(), -1);
        RenderStepTimes times;
        double trim_ms = 0.0;
        for (std::size_t k = 0; k < group.size(); ++k) bench.request(*group[k], times, trim_ms, faces[k]);  // warm-up
        for (int r = 0; r < n; ++r) {
            for (std::size_t k = 0; k < group.size(); ++k) {
                bench.request(*group[k], times, trim_ms, faces[k]);
                double total = 0.0;
                for (int s = 0; s < kRenderStepCount; ++s) {
                    steps[k * kRenderStepCount + s].push_back(times.ms[s]);
                    if (s != static_cast<int>(RenderStep::Reply)) total += times.ms[s];
                }
                whole[k].push_back(total);
                trim[k].push_back(trim_ms);
            }
        }
        for (std::size_t k = 0; k < group.size(); ++k) {
            std::printf("%-31s %5d", group[k]->label.c_str(), faces[k]);
            for (int s = 0; s < kRenderStepCount; ++s) std::printf(" %8.3f", median(steps[k * kRenderStepCount + s]));
            std::printf(" %9.3f %8.3f %6d\n", median(whole[k]), median(trim[k]), n);
        }
    }
}

// 1080p work, then 4K work in every look (8-bit and float), then 1080p work again: what the
// process keeps at each point, and whether the 1080p requests after the 4K work are as fast.
void print_memory(Bench& bench, const BenchFrames& frames, std::size_t model_resident, int rounds)
{
    std::printf("\nMemory of this process (the sidecar's code and recycler; the frames and region of the benchmark "
                "included), MiB\n");
    std::printf("  after loading the model: %.0f resident\n", mib(model_resident));
    RenderStepTimes times;
    double trim_ms = 0.0;
    int faces = 0;
    auto report = [&](const char* when) {
        const BlockRecycler::Stats s = program_block_recycler().stats();
        const std::size_t resident = resident_bytes();
        std::printf("  %-40s %6.0f resident, %+6.0f beyond the model; recycler keeps %4.0f in %d blocks\n", when,
                    mib(resident), mib(resident) - mib(model_resident), mib(s.kept_bytes), s.kept_blocks);
    };
    const std::vector<std::string> looks = {"mosaic", "P1", "P2", "P3", "P4", "P5"};
    auto run_1080 = [&](int n) {
        std::vector<double> whole;
        for (int r = 0; r < n; ++r)
            for (const std::string& look : looks) {
                bench.request({"", &frames.face_1080, render_request_text(look), false}, times, trim_ms, faces);
                double total = 0.0;
                for (int s = 0; s < kRenderStepCount - 1; ++s) total += times.ms[s];
                whole.push_back(total);
            }
        return median(whole);
    };
    run_1080(1);  // the first requests fault their blocks in
    const double before = run_1080(rounds);
    report("after 1080p work (every look):");
    for (const RegionFrame* frame : {&frames.closeup_4k, &frames.closeup_4k_float})
        for (const std::string& look : looks)
            bench.request({"", frame, render_request_text(look), true}, times, trim_ms, faces);
    report("after 4K work (every look, 8-bit, float):");
    // What the server does once it has had no request for a while.
    std::vector<float>().swap(bench.buffers.working);
    program_block_recycler().trim_idle();
    report("then idle, as the server after 2 s:");
    const double after = run_1080(rounds);
    report("after 1080p work again:");
    std::printf("  1080p face, every look: median whole request %.3f ms before the 4K work, %.3f ms after it and the "
                "idle trim (%d of each look)\n",
                before, after, rounds);
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc)
            options.rounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--model-dir" && i + 1 < argc)
            options.model_dir = argv[++i];
        else if (arg == "--photo" && i + 1 < argc)
            options.photo = argv[++i];
        else if (arg == "--no-sidecar")
            options.sidecar = false;
        else {
            std::fprintf(stderr, "usage: render_bench [--rounds N] [--model-dir DIR] [--photo FILE] [--no-sidecar]\n");
            return 2;
        }
    }

    Bench bench;
    bench.net.opt.num_threads = inference_threads();
    const std::string param = options.model_dir + "/face_detection_yunet_2023mar.ncnn.param";
    const std::string bin = options.model_dir + "/face_detection_yunet_2023mar.ncnn.bin";
    bench.loaded = bench.net.load_param(param.c_str()) == 0 && bench.net.load_model(bin.c_str()) == 0;
    const Rgba8Image photo = load_bench_photo(options.photo);
    const BenchFrames frames = bench_frames(photo);
    bench.region.assign(kRegionSize, 0);
    const std::vector<RequestCase> cases = request_cases(frames);

    std::printf("render_bench: %d rounds, %d network threads; allocator: large blocks recycled (from %zu KiB)\n",
                options.rounds, bench.net.opt.num_threads, BlockRecycler::kLargeBlock / 1024);
    if (!bench.loaded)
        std::printf("note: no model in %s (--model-dir): nothing is detected, so the face rows show no network and "
                    "no veiling\n",
                    options.model_dir.c_str());
    if (!frames.from_photo)
        std::printf("note: the test photo is missing (--photo, or testdata/astronaut.png in the shared folder): every "
                    "frame is a pattern without faces, so the face rows show no veiling\n");
    // What building the frames released is not the requests' memory.
    program_block_recycler().release_kept();
    const std::size_t model_resident = resident_bytes();

    // The memory figures first, so that they follow one known history.
    print_memory(bench, frames, model_resident, std::max(2, options.rounds / 4));
    print_load_store(frames, options.rounds);
    print_steps(bench, cases, options.rounds);
#ifdef _WIN32
    if (options.sidecar) print_sidecar_figures(cases, frames, options.rounds);
#endif
    return 0;
}
