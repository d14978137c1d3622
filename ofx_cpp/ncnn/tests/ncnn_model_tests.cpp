// The whole YuNet network: output shapes, agreement between weight files and thread counts.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "kernels.h"
#include "net.h"
#include "ncnn_test_util.h"

namespace {

// Every test here needs the real model files. A skip raised in SetUp keeps the test body from
// running, so a machine without them reports skipped tests instead of failed loads.
class NcnnYunet : public testing::Test {
protected:
    void SetUp() override
    {
        if (!ncnn_test::model_present())
            GTEST_SKIP() << "YuNet model not found in " << ncnn_test::model_dir();
    }

    // The generator is seeded anew on each call, so two calls in one build give the same image.
    // One number is drawn per sample, so the loop order is part of the pattern. At x = 10, y = 5,
    // q = 1 the base is (20 + 10) % 200 = 30, plus noise of 0 to 40; the largest possible value is
    // 199 + 40 = 239.
    static ncnn::Mat test_input()
    {
        // A smooth pattern with some detail, deterministic, values 0 to 255.
        ncnn::Mat in(640, 640, 3);
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> noise(0, 40);
        for (int q = 0; q < 3; q++)
            for (int y = 0; y < 640; y++)
                for (int x = 0; x < 640; x++)
                    in.channel(q).row(y)[x] =
                        static_cast<float>((x * (q + 1) + y * 2) % 200 + noise(rng));
        return in;
    }

    // Each call makes its own extractor, so no result carries over between the runs being
    // compared. The checks are EXPECT because gtest's ASSERT macros can't be used in a function
    // that returns a value. A failed extract still pushes its Mat, so callers can index outputs 0
    // to 11.
    static std::vector<ncnn::Mat> run(const ncnn::Net& net, const ncnn::Mat& in, int threads)
    {
        ncnn::Extractor ex = net.create_extractor();
        ex.set_num_threads(threads);
        EXPECT_EQ(ex.input("in0", in), 0);
        std::vector<ncnn::Mat> outs;
        for (int i = 0; i < 12; i++) {
            ncnn::Mat m;
            EXPECT_EQ(ex.extract(("out" + std::to_string(i)).c_str(), m), 0);
            outs.push_back(m);
        }
        return outs;
    }
};

}  // namespace

TEST_F(NcnnYunet, OutputsHaveOneRowPerCell)
{
    ncnn::Net net;
    ASSERT_EQ(net.load_param(ncnn_test::param_path().c_str()), 0);
    ASSERT_EQ(net.load_model(ncnn_test::bin_path().c_str()), 0);
    const std::vector<ncnn::Mat> outs = run(net, test_input(), 1);
    // Grid cells for a 640 x 640 input: 80 x 80, 40 x 40 and 20 x 20, that is 640 divided by 8, 16
    // and 32.
    const int cells[3] = {6400, 1600, 400};
    // Outputs come in groups of three, one per grid, and each group has its own row width. Output
    // 7 has 7 / 3 = 2, so width 4, and 7 % 3 = 1, so 1600 rows.
    const int widths[4] = {1, 1, 4, 10};
    for (int i = 0; i < 12; i++) {
        SCOPED_TRACE(i);
        const ncnn::Mat& m = outs[i];
        EXPECT_EQ(m.dims, 2);
        EXPECT_EQ(m.w, widths[i / 3]);
        EXPECT_EQ(m.h, cells[i % 3]);
        // Four bytes means one plain float per element, which the flat m[j] reads below depend on.
        EXPECT_EQ(m.elemsize, 4u);
        for (int j = 0; j < m.w * m.h; j++) {
            ASSERT_TRUE(std::isfinite(m[j]));
            if (i < 6) {
                ASSERT_TRUE(m[j] >= 0.f && m[j] <= 1.f) << "scores pass through a sigmoid";
            }
        }
    }
}

TEST_F(NcnnYunet, ThreadCountsAndWeightFilesAgree)
{
    ncnn::Net net;
    ASSERT_EQ(net.load_param(ncnn_test::param_path().c_str()), 0);
    ASSERT_EQ(net.load_model(ncnn_test::bin_path().c_str()), 0);
    const ncnn::Mat in = test_input();
    const std::vector<ncnn::Mat> one = run(net, in, 1);
    // The comparison is exact, with no tolerance: however the work is split between threads, each
    // element must come from the same operations in the same order.
    for (int threads : {8, 3, 0}) {
        const std::vector<ncnn::Mat> other = run(net, in, threads);
        for (int i = 0; i < 12; i++)
            for (int j = 0; j < one[i].w * one[i].h; j++)
                ASSERT_EQ(one[i][j], other[i][j]) << threads << " threads, output " << i << " element " << j;
    }

    // This check comes after the thread comparison so that part still runs without the optional
    // file, although gtest then reports the whole test as skipped.
    if (!ncnn_test::file_exists(ncnn_test::fp32_bin_path()))
        GTEST_SKIP() << "no fp32 weights";
    ncnn::Net net32;
    ASSERT_EQ(net32.load_param(ncnn_test::param_path().c_str()), 0);
    ASSERT_EQ(net32.load_model(ncnn_test::fp32_bin_path().c_str()), 0);
    // The tolerance below has a fixed part for values near zero and a relative part for large
    // ones: a value of 10 may differ by 0.05 + 0.2 = 0.25.
    const std::vector<ncnn::Mat> f32 = run(net32, in, 4);
    // The fp16 file holds the same weights rounded to half precision.
    for (int i = 0; i < 12; i++)
        for (int j = 0; j < one[i].w * one[i].h; j++)
            ASSERT_NEAR(one[i][j], f32[i][j], 0.05f + 0.02f * std::fabs(f32[i][j])) << "output " << i << " element " << j;
}

TEST_F(NcnnYunet, PortableKernelsGiveTheSameOutputs)
{
    ncnn::Net net;
    ASSERT_EQ(net.load_param(ncnn_test::param_path().c_str()), 0);
    ASSERT_EQ(net.load_model(ncnn_test::bin_path().c_str()), 0);
    const ncnn::Mat in = test_input();
    const std::vector<ncnn::Mat> fast = run(net, in, 2);
    // The switch isn't tied to a net, so it must be turned back on before any ASSERT can leave the
    // test; otherwise later tests would run with the portable kernels. run() only uses EXPECT, so
    // it can't return early from here.
    ncnn::kernel::set_vector_kernels_enabled(false);
    const std::vector<ncnn::Mat> portable = run(net, in, 2);
    ncnn::kernel::set_vector_kernels_enabled(true);
    // Only the rounding of fused multiply-adds and the summation order differ.
    for (int i = 0; i < 12; i++)
        for (int j = 0; j < fast[i].w * fast[i].h; j++)
            ASSERT_NEAR(fast[i][j], portable[i][j], 1e-3f + 1e-4f * std::fabs(portable[i][j]))
                << "output " << i << " element " << j;
}

TEST_F(NcnnYunet, ExtractorFailures)
{
    ncnn::Net net;
    ASSERT_EQ(net.load_param(ncnn_test::param_path().c_str()), 0);
    ASSERT_EQ(net.load_model(ncnn_test::bin_path().c_str()), 0);
    ncnn::Mat out;
    // The calls below fail on purpose, so what they print is kept out of the test log. The capture
    // lasts until GetCapturedStderr, whose text is dropped.
    testing::internal::CaptureStderr();
    {
        ncnn::Extractor ex = net.create_extractor();
        // This has to come before the first successful input, since afterwards out0 could be
        // computed.
        EXPECT_NE(ex.extract("out0", out), 0) << "no input given";
        // The same extractor is used on after each refused call, which shows that a failure
        // doesn't spoil it.
        EXPECT_NE(ex.input("nope", test_input()), 0);
        ASSERT_EQ(ex.input("in0", test_input()), 0);
        // The outputs are out0 to out11, so this name is one past the last.
        EXPECT_NE(ex.extract("out12", out), 0);
        EXPECT_NE(ex.extract("", out), 0);
        EXPECT_EQ(ex.extract("out2", out), 0);
        EXPECT_EQ(ex.extract("out2", out), 0) << "extracting twice";
    }
    {
        // A wrongly sized input makes a layer fail instead of reading out of bounds.
        ncnn::Extractor ex = net.create_extractor();
        // The input call accepts two channels where the net expects three; the error only shows
        // when extract runs the layers. The pixels are never set, so only the status is checked.
        ASSERT_EQ(ex.input("in0", ncnn::Mat(640, 640, 2)), 0);
        EXPECT_NE(ex.extract("out0", out), 0);
    }
    testing::internal::GetCapturedStderr();
}
