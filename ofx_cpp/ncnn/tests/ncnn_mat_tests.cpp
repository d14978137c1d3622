// Matrices, pixel import with the bilinear resize, and constant borders.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include <vector>

#include "mat.h"

// Checks the matrix layout and sharing rules, the import of interleaved pixels into channels, the
// fixed-point resize and the constant border. The resize is tested twice: first on tiny images
// with results worked out by hand, then on pseudo-random images against a slow reference. In that
// reference, tap picks two source positions and their weights along one axis, and plain_bilinear
// joins a horizontal and a vertical tap into one output byte. The tests share no state and can run
// in any order.
TEST(NcnnMat, ShapesStepsAndSharing)
{
    ncnn::Mat a(5, 3, 2);
    EXPECT_EQ(a.dims, 3);
    EXPECT_EQ(a.w, 5);
    EXPECT_EQ(a.h, 3);
    EXPECT_EQ(a.c, 2);
    // One channel holds 5*3 = 15 floats, or 60 bytes, which is rounded up to 64 bytes, or 16
    // floats.
    EXPECT_EQ(a.cstep, 16u) << "channels start on 16-byte boundaries";
    a.fill(1.5f);
    ncnn::Mat b = a;
    b.channel(1).row(2)[4] = 7.f;
    EXPECT_EQ(a.channel(1).row(2)[4], 7.f) << "copies share storage";
    ncnn::Mat c = a.clone();
    c.channel(1).row(2)[4] = 0.f;
    EXPECT_EQ(a.channel(1).row(2)[4], 7.f) << "clones do not";

    // The 7 is the last of 30 values, but with one padding float after channel 0 it lies at
    // storage index 30. Only a reshape that packs the channels puts it at 29. A length of 7
    // doesn't match the 30 elements and gives an empty matrix.
    ncnn::Mat r = a.reshape(30);
    ASSERT_EQ(r.dims, 1);
    EXPECT_EQ(r.w, 30);
    EXPECT_EQ(r[29], 7.f) << "reshape skips the padding between channels";
    EXPECT_TRUE(a.reshape(7).empty());

    EXPECT_TRUE(ncnn::Mat(0, 3).empty());
    EXPECT_TRUE(ncnn::Mat(-1).empty());
    // The element count is 2^70, which overflows 64 bits, so the size must be checked and not just
    // multiplied.
    EXPECT_TRUE(ncnn::Mat(1 << 30, 1 << 30, 1 << 10).empty()) << "an impossible size gives an empty matrix";
}

TEST(NcnnMat, FromPixelsKeepsChannelOrderAndValues)
{
    const unsigned char px[2 * 3] = {10, 20, 30, 255, 0, 128};
    const ncnn::Mat m = ncnn::Mat::from_pixels(px, ncnn::Mat::PIXEL_BGR, 2, 1);
    ASSERT_EQ(m.c, 3);
    EXPECT_EQ(m.channel(0)[0], 10.f);
    EXPECT_EQ(m.channel(1)[0], 20.f);
    EXPECT_EQ(m.channel(2)[0], 30.f);
    EXPECT_EQ(m.channel(0)[1], 255.f);
    EXPECT_EQ(m.channel(2)[1], 128.f);
    // An unknown pixel type and a null source both give an empty matrix.
    EXPECT_TRUE(ncnn::Mat::from_pixels(px, 99, 2, 1).empty());
    EXPECT_TRUE(ncnn::Mat::from_pixels(nullptr, ncnn::Mat::PIXEL_BGR, 2, 1).empty());
}

TEST(NcnnMat, BilinearResizeMatchesFixedPointRule)
{
    // Upscale a 2x1 row 0..200 to 4x1: sample centres at -0.25, 0.25, 0.75, 1.25 source pixels.
    // Weights (in 2048ths): edge, 0.75/0.25, 0.25/0.75, edge.
    const unsigned char row[2 * 3] = {0, 0, 0, 200, 100, 40};
    std::vector<unsigned char> out(4 * 3);
    ncnn::resize_bilinear_c3(row, 2, 1, out.data(), 4, 1);
    const unsigned char expect_b[4] = {0, 50, 150, 200};
    for (int x = 0; x < 4; x++)
        EXPECT_EQ(out[x * 3], expect_b[x]) << x;
    // The other channels use the same weights: 0.25*100 = 25 at x = 1, and 0.75*40 = 30 at x = 2.
    EXPECT_EQ(out[1 * 3 + 1], 25);
    EXPECT_EQ(out[2 * 3 + 2], 30);

    // A 1x1 source fills the whole target with its value, whatever the size.
    const unsigned char one[3] = {7, 77, 177};
    std::vector<unsigned char> big(5 * 4 * 3);
    // With one source pixel there is no neighbour to blend with, so both samples have to come from
    // pixel 0.
    ncnn::resize_bilinear_c3(one, 1, 1, big.data(), 5, 4);
    for (size_t i = 0; i < big.size(); i += 3) {
        EXPECT_EQ(big[i], 7);
        EXPECT_EQ(big[i + 1], 77);
        EXPECT_EQ(big[i + 2], 177);
    }

    // Halving averages pixel pairs (with the fixed-point rounding).
    const unsigned char quad[4 * 2 * 3] = {10, 10, 10, 20, 20, 20, 30, 30, 30, 40, 40, 40,
                                           50, 50, 50, 60, 60, 60, 70, 70, 70, 80, 80, 80};
    // Each output pixel covers a 2x2 block: (10 + 20 + 50 + 60) / 4 = 35 and (30 + 40 + 70 + 80) /
    // 4 = 55.
    const ncnn::Mat half = ncnn::Mat::from_pixels_resize(quad, ncnn::Mat::PIXEL_BGR, 4, 2, 2, 1);
    ASSERT_EQ(half.w, 2);
    ASSERT_EQ(half.h, 1);
    EXPECT_EQ(half.channel(0)[0], 35.f);
    EXPECT_EQ(half.channel(0)[1], 55.f);

    // The same size is a plain import.
    const ncnn::Mat same = ncnn::Mat::from_pixels_resize(quad, ncnn::Mat::PIXEL_BGR, 4, 2, 4, 2);
    EXPECT_EQ(same.channel(1).row(1)[3], 80.f);
}

// The plain form of the fixed-point bilinear rule, one output value at a time.
struct Tap {
    int first, second;
    // Weights are in 2048ths, so 2048 takes the pixel whole.
    int w0, w1;
};

Tap tap(int i, int src, int dst)
{
    // Maps the centre of output i to source coordinates, in double and then narrowed to float. For
    // i = 1, src = 2 and dst = 4 this is 1.5*0.5 - 0.5 = 0.25.
    float f = static_cast<float>((i + 0.5) * (static_cast<double>(src) / dst) - 0.5);
    // Floor matters left of the first centre: -0.25 must give -1 so that the clamp below catches
    // it, while a plain cast would give 0 and leave a negative fraction.
    int s = static_cast<int>(std::floor(f));
    f -= static_cast<float>(s);
    if (s < 0) {
        s = 0;
        f = 0.f;
    }
    // At or past the last pixel the pair becomes the final two with full weight on the second,
    // which keeps both indexes in range. For src = 1 this makes s = -1, and the early return below
    // then uses pixel 0 twice.
    if (s >= src - 1) {
        s = src - 2;
        f = 1.f;
    }
    // The cast truncates, so half is added away from zero first to round to nearest.
    auto weight = [](float x) { return static_cast<int>(x + (x >= 0.f ? 0.5f : -0.5f)); };
    if (s < 0) return {0, 0, weight((1.f - f) * 2048), weight(f * 2048)};
    return {s, s + 1, weight((1.f - f) * 2048), weight(f * 2048)};
}

unsigned char plain_bilinear(const std::vector<unsigned char>& src, int srcw, int srch, int cn, int w, int h, int x,
                             int y, int k)
{
    const Tap tx = tap(x, srcw, w);
    const Tap ty = tap(y, srch, h);
    auto at = [&](int sx, int sy) { return static_cast<int>(src[(static_cast<size_t>(sy) * srcw + sx) * cn + k]); };
    // The shift keeps a row sum within 16 bits: 255*2048 >> 4 = 32640.
    const int h0 = (at(tx.first, ty.first) * tx.w0 + at(tx.second, ty.first) * tx.w1) >> 4;
    const int h1 = (at(tx.first, ty.second) * tx.w0 + at(tx.second, ty.second) * tx.w1) >> 4;
    // Each row is shifted down before the two are added, so each loses its own fraction; adding
    // first could change the result by one. For a full-weight 255, 2048*32640 >> 16 = 1020, and
    // (1020 + 2) >> 2 = 255.
    const int v0 = static_cast<short>((ty.w0 * h0) >> 16);
    const int v1 = static_cast<short>((ty.w1 * h1) >> 16);
    return static_cast<unsigned char>((v0 + v1 + 2) >> 2);
}

TEST(NcnnMat, BilinearResizeEqualsThePlainRuleOnEveryValue)
{
    // Covers shrinking and enlarging, uneven ratios, and sources only one pixel wide or high,
    // which take the special path in tap.
    const struct {
        int srcw, srch, w, h;
    } cases[] = {{960, 540, 640, 360}, {960, 1707, 360, 640}, {720, 480, 640, 427}, {7, 5, 3, 2},
                 {3, 2, 11, 9},        {1, 1, 4, 3},          {1, 6, 2, 4},         {960, 9, 640, 6}};
    // The fixed seed makes the images the same on each run. The state carries on from case to
    // case, so the images differ.
    std::uint32_t state = 5u;
    for (const auto& c : cases) {
        for (const int cn : {1, 3}) {
            SCOPED_TRACE(testing::Message() << c.srcw << "x" << c.srch << " -> " << c.w << "x" << c.h << " cn " << cn);
            std::vector<unsigned char> src(static_cast<size_t>(c.srcw) * c.srch * cn);
            for (unsigned char& b : src) {
                state = state * 1664525u + 1013904223u;
                // Takes the top byte, because the low bits of such a generator repeat after short
                // periods.
                b = static_cast<unsigned char>(state >> 24);
            }
            std::vector<unsigned char> out(static_cast<size_t>(c.w) * c.h * cn);
            if (cn == 3)
                ncnn::resize_bilinear_c3(src.data(), c.srcw, c.srch, out.data(), c.w, c.h);
            else
                ncnn::resize_bilinear_c1(src.data(), c.srcw, c.srch, out.data(), c.w, c.h);
            // Mismatches are counted and reported once per image; a check per value could print
            // hundreds of thousands of failures.
            int wrong = 0;
            for (int y = 0; y < c.h; y++)
                for (int x = 0; x < c.w; x++)
                    for (int k = 0; k < cn; k++)
                        if (out[(static_cast<size_t>(y) * c.w + x) * cn + k] !=
                            plain_bilinear(src, c.srcw, c.srch, cn, c.w, c.h, x, y, k))
                            ++wrong;
            EXPECT_EQ(wrong, 0);
        }
    }
}

TEST(NcnnMat, ConstantBorder)
{
    ncnn::Mat m(2, 1, 2);
    m.channel(0)[0] = 1.f;
    m.channel(0)[1] = 2.f;
    m.channel(1)[0] = 3.f;
    m.channel(1)[1] = 4.f;
    ncnn::Mat out;
    // The order is top, bottom, left, right: the width becomes 2 + 0 + 1 = 3 and the height 1 + 1
    // + 2 = 4, with the source row at y = 1.
    ncnn::copy_make_border(m, out, 1, 2, 0, 1, ncnn::BORDER_CONSTANT, -5.f);
    ASSERT_EQ(out.w, 3);
    ASSERT_EQ(out.h, 4);
    ASSERT_EQ(out.c, 2);
    const float expect1[4][3] = {{-5, -5, -5}, {3, 4, -5}, {-5, -5, -5}, {-5, -5, -5}};
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 3; x++)
            EXPECT_EQ(out.channel(1).row(y)[x], expect1[y][x]) << y << "," << x;
    EXPECT_EQ(out.channel(0).row(1)[1], 2.f);

    ncnn::Mat same;
    ncnn::copy_make_border(m, same, 0, 0, 0, 0, ncnn::BORDER_CONSTANT, 0.f);
    EXPECT_EQ(same.channel(1)[1], 4.f);

    // Starts out non-empty, so the check shows that a negative border clears the target and
    // doesn't leave old contents in it.
    ncnn::Mat refused = m;
    ncnn::copy_make_border(m, refused, 0, 0, -1, 0, ncnn::BORDER_CONSTANT, 0.f);
    EXPECT_TRUE(refused.empty());
}
