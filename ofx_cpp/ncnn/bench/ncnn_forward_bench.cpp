// Forward pass of YuNet at 640 x 640: create_extractor, input, the nine detection outputs.
// Prints one line per thread count: "threads=N median_ms=X".
// Usage: ncnn_forward_bench [model_dir] [passes] [thread counts...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "net.h"

namespace {

// Each pass builds a new extractor, so blobs kept by an earlier one are not reused. The clock
// covers that set-up as well as the nine extractions. A failed extraction ends the program, so a
// returned time stands for a complete pass.
double forward_ms(const ncnn::Net& net, const ncnn::Mat& in)
{
    static const char* const kOutputs[9] = {"out0", "out3", "out6", "out1", "out4", "out7", "out2", "out5", "out8"};
    const auto t0 = std::chrono::steady_clock::now();
    ncnn::Extractor ex = net.create_extractor();
    ex.input("in0", in);
    for (const char* name : kOutputs) {
        ncnn::Mat out;
        if (ex.extract(name, out) != 0) {
            std::fprintf(stderr, "extract %s failed\n", name);
            std::exit(1);
        }
    }
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string dir = argc > 1 ? argv[1] : std::string(VANTORELLE_SHARED_DIR) + "/models";
    const int passes = argc > 2 ? std::atoi(argv[2]) : 15;
    std::vector<int> thread_counts;
    for (int i = 3; i < argc; i++)
        thread_counts.push_back(std::atoi(argv[i]));
    if (thread_counts.empty())
        thread_counts = {1, 2, 4, 8};

    ncnn::Net net;
    const std::string param = dir + "/face_detection_yunet_2023mar.ncnn.param";
    const std::string bin = dir + "/face_detection_yunet_2023mar.ncnn.bin";
    if (net.load_param(param.c_str()) != 0 || net.load_model(bin.c_str()) != 0) {
        std::fprintf(stderr, "cannot load the model from %s\n", dir.c_str());
        return 1;
    }
    ncnn::Mat in(640, 640, 3);
    // A fixed pattern gives every run the same input, within 0 to 255: x = 100, y = 10, q = 2
    // gives 830 % 256 = 62.
    for (int q = 0; q < 3; q++)
        for (int y = 0; y < 640; y++)
            for (int x = 0; x < 640; x++)
                in.channel(q).row(y)[x] = static_cast<float>((x * 7 + y * 3 + q * 50) % 256);

    for (int threads : thread_counts) {
        net.opt.num_threads = threads;
        // The result is dropped, to keep first-pass costs such as cold caches out of the median.
        forward_ms(net, in);  // warm-up
        std::vector<double> times;
        // At least one pass runs even for a count of 0 or less, so the median below has an element
        // to read.
        for (int i = 0; i < std::max(passes, 1); i++)
            times.push_back(forward_ms(net, in));
        std::sort(times.begin(), times.end());
        const size_t n = times.size();
        // Fifteen passes take times[7]; four take the mean of times[1] and times[2].
        const double median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
        std::printf("threads=%d median_ms=%.2f\n", threads, median);
        // Flushing shows each result at once, even when the output goes to a pipe.
        std::fflush(stdout);
    }
    return 0;
}
