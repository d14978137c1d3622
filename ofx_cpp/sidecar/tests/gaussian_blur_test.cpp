/*
 * Holds the box-based Gaussian blur, its weighted form and its row-streaming form to hand-worked
 * values and to the plain formulas in ref. A sigma becomes three box radii; below 0.8 there is no
 * plan and images pass through unchanged. The weighted blur multiplies colours by weights, blurs
 * both and scales by the reciprocal of the blurred weight, keeping the input where that weight is
 * 0.0001 or less. Because many comparisons are on bits, the order of floating-point operations is
 * part of the contract, and a rewrite that is equal only in algebra can fail here.
 */
#include "veiling/gaussian_blur.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "veil_reference.h"
#include "veil_test_images.h"

using namespace vantorelle::sidecar;

namespace {

TEST(BoxBlurPlan, RadiiFollowSigma)
{
    struct Row {
        float sigma;
        int r0, r1, r2;
    };
    // A box of radius r is 2r+1 wide and adds ((2r+1)^2 - 1) / 12 to the variance. For sigma 10
    // the widths 19, 19 and 21 give 30 + 30 + 36.67 = 96.67, close to the wanted 100.
    const Row rows[] = {
        {0.8f, 1, 1, 1},  {1.5f, 1, 1, 1},  {2.0f, 1, 1, 2},    {2.5f, 2, 2, 2}, {3.0f, 2, 2, 3},
        {8.0f, 7, 7, 8},  {10.0f, 9, 9, 10}, {40.0f, 39, 39, 40}, {41.0f, 40, 40, 41},
    };
    for (const Row& row : rows) {
        BoxBlurPlan plan{};
        ASSERT_TRUE(plan_box_blur(row.sigma, plan)) << row.sigma;
        EXPECT_EQ(plan.radius[0], row.r0) << "sigma " << row.sigma;
        EXPECT_EQ(plan.radius[1], row.r1) << "sigma " << row.sigma;
        EXPECT_EQ(plan.radius[2], row.r2) << "sigma " << row.sigma;
    }
    BoxBlurPlan plan{};
    EXPECT_FALSE(plan_box_blur(0.79f, plan));
    EXPECT_FALSE(plan_box_blur(-1.0f, plan));
    // NaN compares false with everything, so a check written as sigma < 0.8 would let it through;
    // the plan has to refuse it as well.
    EXPECT_FALSE(plan_box_blur(std::nanf(""), plan));
}

TEST(BoxGaussianBlur, SmallSigmaLeavesImageAlone)
{
    std::vector<float> img(9 * 8 * 3);
    veil_test::Lcg rng(3);
    for (float& v : img)
        v = rng.next(0.0f, 1.0f);
    const std::vector<float> before = img;
    box_gaussian_blur(img.data(), 9, 8, 3, 0.79f);
    EXPECT_TRUE(veil_test::same_bits(img, before));
}

TEST(BoxGaussianBlur, SinglePixelGivesSeparableKernel)
{
    const int W = 21, H = 17, cx = 10, cy = 8;
    std::vector<float> img(W * H, 0.0f);
    img[cy * W + cx] = 1.0f;
    box_gaussian_blur(img.data(), W, H, 1, 0.8f);
    // Sigma 0.8 plans three boxes of width 3, and 1 1 1 convolved with itself three times gives
    // these weights. They sum to 27, hence 27 * 27 = 729 in two dimensions, and the centre pixel
    // keeps 49/729. The lit pixel lies far enough inside that no edge handling takes part.
    const float k[7] = {1, 3, 6, 7, 6, 3, 1};
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const int dx = x - cx, dy = y - cy;
            const float expected = (std::abs(dx) <= 3 && std::abs(dy) <= 3) ? k[dx + 3] * k[dy + 3] / 729.0f : 0.0f;
            EXPECT_NEAR(img[y * W + x], expected, 1e-6f) << x << "," << y;
        }
}

TEST(BoxGaussianBlur, ConstantStaysConstantEvenWithRadiusBeyondImage)
{
    // Sigma 40 plans radii 39, 39 and 40, far more than the 10 by 7 image, so the windows run over
    // both edges at once. The four channels hold 0.25, 0.375, 0.5 and 0.625, so mixing
    // neighbouring channels would show too.
    for (float sigma : {0.8f, 3.0f, 40.0f}) {
        std::vector<float> img(10 * 7 * 4);
        for (size_t i = 0; i < img.size(); ++i)
            img[i] = 0.25f + 0.125f * static_cast<float>(i % 4);
        box_gaussian_blur(img.data(), 10, 7, 4, sigma);
        for (size_t i = 0; i < img.size(); ++i)
            EXPECT_NEAR(img[i], 0.25f + 0.125f * static_cast<float>(i % 4), 2e-6f) << "sigma " << sigma;
    }
}

TEST(BoxGaussianBlur, SingleColumnKeepsEachRowValueHorizontally)
{
    // With one column and one row, both passes read only the pixel itself.
    std::vector<float> one = {0.7f, 0.2f, 0.1f};
    box_gaussian_blur(one.data(), 1, 1, 3, 5.0f);
    EXPECT_NEAR(one[0], 0.7f, 1e-6f);
    EXPECT_NEAR(one[1], 0.2f, 1e-6f);
    EXPECT_NEAR(one[2], 0.1f, 1e-6f);
}

// The kernel must give exactly the bits of the plain running-sum formula.
TEST(BoxGaussianBlur, MatchesPlainFormulaBitForBit)
{
    struct Case {
        int w, h, ch;
        float sigma;
    };
    const Case cases[] = {{1, 1, 4, 2.0f},  {1, 9, 1, 3.0f},   {13, 1, 3, 8.0f},  {9, 8, 4, 0.8f},
                          {37, 23, 1, 3.8f}, {37, 23, 4, 41.0f}, {64, 40, 4, 10.0f}, {33, 29, 2, 2.5f}};
    for (const Case& c : cases) {
        veil_test::Lcg rng(static_cast<uint32_t>(c.w * 131 + c.h * 7 + c.ch));
        std::vector<float> img(static_cast<size_t>(c.w) * c.h * c.ch);
        // The range goes below 0 and above 1, so clamping inside the blur would break the match.
        for (float& v : img)
            v = rng.next(-0.5f, 2.0f);
        std::vector<float> expected = img;
        ref::box_blur(expected, c.w, c.h, c.ch, c.sigma);
        box_gaussian_blur(img.data(), c.w, c.h, c.ch, c.sigma);
        EXPECT_TRUE(veil_test::same_bits(img, expected)) << c.w << "x" << c.h << "x" << c.ch << " sigma " << c.sigma;
    }
}

TEST(WeightedGaussianBlur, ZeroWeightsReturnInputExactly)
{
    const int W = 16, H = 12;
    std::vector<float> rgb(W * H * 3);
    veil_test::Lcg rng(11);
    for (float& v : rgb)
        v = rng.next(-1.0f, 3.0f);
    const std::vector<float> weights(W * H, 0.0f);
    // The buffer starts with the wrong size and old contents; the blur has to leave it with 16 *
    // 12 * 3 = 576 floats of its own.
    FloatBuffer out(5, 9.0f);
    weighted_gaussian_blur(rgb.data(), weights.data(), W, H, 6.0f, out);
    EXPECT_TRUE(veil_test::same_bits(out, rgb));
}

TEST(WeightedGaussianBlur, WeightOfExactlyTheThresholdTakesTheInput)
{
    // Below 0.8 nothing is blurred, so each pixel's blurred weight is its own weight.
    // Find a colour that does not survive the division unchanged, so the branch shows.
    float colour = 0.1f;
    // Multiplying by a weight and then by its reciprocal often rounds back to the same float. The
    // loop steps to the next float until it does not, so a pixel that wrongly took the division
    // could be told from one that kept its input.
    while ((colour * 0.0001f) * (1.0f / 0.0001f) == colour)
        colour = std::nextafter(colour, 1.0f);
    // The smallest float above the threshold, so the two pixels sit directly on either side of the
    // branch.
    const float above = std::nextafter(0.0001f, 1.0f);
    float colour_above = 0.1f;
    while ((colour_above * above) * (1.0f / above) == colour_above)
        colour_above = std::nextafter(colour_above, 1.0f);

    const std::vector<float> rgb = {colour, colour, colour, colour_above, colour_above, colour_above};
    const std::vector<float> weights = {0.0001f, above};
    FloatBuffer out;
    weighted_gaussian_blur(rgb.data(), weights.data(), 2, 1, 0.5f, out);
    EXPECT_EQ(out[0], colour);
    EXPECT_EQ(out[2], colour);
    // The expected value repeats the multiplication by the reciprocal; dividing by the weight
    // directly may round differently.
    EXPECT_EQ(out[3], (colour_above * above) * (1.0f / above));
    EXPECT_NE(out[3], colour_above);
}

TEST(WeightedGaussianBlur, HalfWeightedRegionTakesOnlyWeightedColours)
{
    const int W = 80, H = 10;
    std::vector<float> rgb(W * H * 3), weights(W * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            float* p = &rgb[(y * W + x) * 3];
            const bool left = x < W / 2;
            p[0] = left ? 0.8f : 0.1f;
            p[1] = left ? 0.3f : 0.9f;
            p[2] = left ? 0.2f : 0.5f;
            weights[y * W + x] = left ? 1.0f : 0.0f;
        }
    FloatBuffer out;
    // Sigma 3 plans radii 2, 2 and 3, a reach of 7 pixels. Weights end at x = 39, so x = 42 still
    // receives some and x = 75 receives none. If a share s of the kernel falls on the left half,
    // red becomes 0.8 * s / s = 0.8, whatever s is.
    weighted_gaussian_blur(rgb.data(), weights.data(), W, H, 3.0f, out);
    for (int y = 0; y < H; ++y) {
        // Just right of the border: only the left colour arrives, renormalised.
        const float* near = &out[(y * W + W / 2 + 2) * 3];
        EXPECT_NEAR(near[0], 0.8f, 1e-5f);
        EXPECT_NEAR(near[1], 0.3f, 1e-5f);
        EXPECT_NEAR(near[2], 0.2f, 1e-5f);
        // Deep in the right half no weight arrives: the input is kept exactly.
        const float* deep = &out[(y * W + W - 5) * 3];
        EXPECT_EQ(deep[0], 0.1f);
        EXPECT_EQ(deep[1], 0.9f);
        EXPECT_EQ(deep[2], 0.5f);
    }
}

TEST(WeightedGaussianBlur, MatchesPlainFormulaBitForBit)
{
    const int W = 45, H = 31;
    veil_test::Lcg rng(5);
    std::vector<float> rgb(W * H * 3), weights(W * H);
    for (float& v : rgb)
        v = rng.next(0.0f, 1.5f);
    // A first draw below 0.3 makes the weight exactly zero, and only the other pixels use a second
    // draw. This scatters zero weights among positive ones.
    for (float& w : weights)
        w = rng.next(-0.2f, 1.2f) < 0.3f ? 0.0f : rng.next(0.0f, 1.0f);
    // Sigma 0.5 skips the blur but still goes through the weighting and the threshold; 0.8 is the
    // smallest sigma that blurs.
    for (float sigma : {0.5f, 0.8f, 4.0f, 12.0f}) {
        FloatBuffer out;
        weighted_gaussian_blur(rgb.data(), weights.data(), W, H, sigma, out);
        EXPECT_TRUE(veil_test::same_bits(out, ref::weighted_blur(rgb.data(), weights.data(), W, H, sigma))) << "sigma " << sigma;
    }
}

// Images much taller than the blur reach, so the rows each pass keeps are reused many
// times over; heights that are not a multiple of four end on a short group of rows; rows
// whose length is not a multiple of eight floats end on a short tail. Both the four-lane
// code and, where the CPU has it, the eight-lane code must give the plain formula's bits.
TEST(GaussianBlurPaths, TallImagesMatchPlainFormulaBitForBit)
{
    struct Case {
        int w, h, ch;
        float sigma;
    };
    // Heights 97, 130, 42 and 50 leave 1 or 2 rows after groups of four. Rows of 57, 76, 23 and 26
    // floats leave 1, 4, 7 and 2 after groups of eight, while 8 * 4 = 32 leaves none.
    const Case cases[] = {{19, 97, 3, 3.0f}, {19, 97, 4, 9.0f}, {8, 130, 4, 20.0f}, {23, 42, 1, 2.2f},
                          {13, 50, 2, 4.0f}};
    std::vector<bool> settings = {false};
    if (wide_blur_available())
        settings.push_back(true);
    for (bool wide : settings) {
        allow_wide_blur(wide);
        // Seeded afresh for each setting, so both code paths get the same images and weights.
        veil_test::Lcg rng(11);
        for (const Case& c : cases) {
            const size_t n = static_cast<size_t>(c.w) * c.h;
            std::vector<float> img(n * c.ch);
            for (float& v : img)
                v = rng.next(-0.5f, 2.0f);
            std::vector<float> expected = img;
            ref::box_blur(expected, c.w, c.h, c.ch, c.sigma);
            box_gaussian_blur(img.data(), c.w, c.h, c.ch, c.sigma);
            EXPECT_TRUE(veil_test::same_bits(img, expected)) << c.w << "x" << c.h << "x" << c.ch << " sigma " << c.sigma
                                                  << " wide " << wide;

            std::vector<float> rgb(n * 3), weights(n);
            for (float& v : rgb)
                v = rng.next(0.0f, 1.5f);
            for (float& w : weights)
                w = rng.next(-0.2f, 1.2f) < 0.3f ? 0.0f : rng.next(0.0f, 1.0f);
            // Weights at the division's threshold, just above it, and NaN, here and there.
            const float edge_weights[] = {0.0001f, std::nextafter(0.0001f, 1.0f), std::nanf(""), -0.0f};
            // k = 3, 40, 77 and 114 pick entries 0, 1, 2 and 3, and then the cycle repeats. NaN
            // matters because "greater than" and "not less or equal" branch differently for it.
            for (size_t k = 3; k < n; k += 37)
                weights[k] = edge_weights[(k / 37) % 4];
            FloatBuffer out;
            weighted_gaussian_blur(rgb.data(), weights.data(), c.w, c.h, c.sigma, out);
            EXPECT_TRUE(veil_test::same_bits(out, ref::weighted_blur(rgb.data(), weights.data(), c.w, c.h, c.sigma)))
                << "weighted " << c.w << "x" << c.h << " sigma " << c.sigma << " wide " << wide;
        }
    }
    // The switch outlives this test, so the wide code is allowed again for later ones. The checks
    // above are EXPECT, which do not return early and skip this line.
    allow_wide_blur(true);
}

// Two blurs of one stream: each sink gets, row for row, the plain formula's blur with its own
// sigma (one of them too small to blur at all in the last pair), and each source row is asked
// for once.
TEST(GaussianBlurPaths, TwoBlursOfOneStreamEachGetTheirOwnBits)
{
    struct Case {
        int w, h, ch;
        float sigma_a, sigma_b;
    };
    // The last case is only 6 rows high, less than the reach of 7 that sigma 3 has, and pairs that
    // blur with a plain pass-through.
    const Case cases[] = {{19, 97, 4, 3.0f, 9.0f}, {8, 130, 4, 20.0f, 2.2f}, {23, 42, 1, 2.2f, 4.0f},
                          {13, 6, 4, 0.5f, 3.0f}};
    veil_test::Lcg rng(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "x" << c.ch << " sigmas " << c.sigma_a << ", "
                                        << c.sigma_b);
        const size_t row_len = static_cast<size_t>(c.w) * c.ch;
        std::vector<float> img(row_len * c.h);
        for (float& v : img)
            v = rng.next(-0.5f, 2.0f);
        // Source values start at -0.5 and averaging cannot go below that, so a row that is never
        // delivered stays at -1 and fails the comparison.
        std::vector<float> got_a(img.size(), -1.0f), got_b(img.size(), -1.0f);
        std::vector<int> asked(static_cast<size_t>(c.h), 0);
        // Makes a sink that copies count rows to their place from row first on, so the groups may
        // have any size. The inner lambda refers to the vector itself, which must outlive the blur
        // call.
        auto sink_into = [&](std::vector<float>& got) {
            return [&got, row_len](const float* rows, int first, int count) {
                std::copy(rows, rows + static_cast<size_t>(count) * row_len, &got[static_cast<size_t>(first) * row_len]);
            };
        };
        box_blur_rows_twice(
            c.w, c.h, c.ch,
            [&](int first, int count) {
                for (int k = 0; k < count; ++k)
                    ++asked[static_cast<size_t>(first + k)];
                // The blur reads straight from img without a copy, so img must stay unchanged and
                // in place until the call returns.
                return static_cast<const float*>(&img[static_cast<size_t>(first) * row_len]);
            },
            c.sigma_a, sink_into(got_a), c.sigma_b, sink_into(got_b));
        std::vector<float> want_a = img, want_b = img;
        ref::box_blur(want_a, c.w, c.h, c.ch, c.sigma_a);
        ref::box_blur(want_b, c.w, c.h, c.ch, c.sigma_b);
        EXPECT_TRUE(veil_test::same_bits(got_a, want_a));
        EXPECT_TRUE(veil_test::same_bits(got_b, want_b));
        // Exactly one request per row: a 2 would mean that the blurs fetch the source separately,
        // a 0 that a row was skipped.
        EXPECT_EQ(asked, std::vector<int>(static_cast<size_t>(c.h), 1));
    }
}

}  // namespace
