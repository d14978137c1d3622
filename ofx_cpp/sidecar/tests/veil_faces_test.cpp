// The looks, the composite and the per-face loop, against the plain formulas.
#include "veiling/veil_faces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "veiling/composite.h"
#include "veiling/frost_mosaic.h"
#include "veiling/frosted_glass.h"
#include "veiling/gaussian_blur.h"
#include "veiling/natural_veil.h"
#include "veiling/soft_halo.h"
#include "veil_reference.h"
#include "veil_test_images.h"

using namespace vantorelle::sidecar;

namespace {

// Each look beside the preset word that the plain formulas take.
const std::pair<Look, const char*> kLooks[] = {{Look::CinemaBokeh, "P1"}, {Look::FrostedGlass, "P2"},
                                               {Look::NaturalVeil, "P3"}, {Look::FrostMosaic, "P4"},
                                               {Look::SoftHalo, "P5"}};

// The settings of the eight-lane code worth running: off, and on where the CPU has it.
std::vector<bool> wide_settings()
{
    std::vector<bool> settings = {false};
    if (wide_blur_available())
        settings.push_back(true);
    return settings;
}

// What a renderer hands over, kept whole: every column of every row is asked for.
class WholeImage final : public VeiledRows {
public:
    explicit WholeImage(const FaceRegion& fr) : width_(fr.width), rgb(region_pixels(fr) * 3, 0.0f) {}
    Span span(int) const override { return {0, width_}; }
    void take(int iy, const float* row) override
    {
        std::copy(row, row + static_cast<size_t>(width_) * 3, &rgb[static_cast<size_t>(iy) * width_ * 3]);
    }

private:
    int width_;

public:
    std::vector<float> rgb;
};

// A region made by hand over `pixels` (its unveiled image, filled with `fill`): every map given,
// blur weight zero unless said otherwise, so the weighted blur hands back its input and a
// renderer's own arithmetic shows.
FaceRegion hand_region(std::vector<float>& pixels, int w, int h, float fill)
{
    FaceRegion fr;
    fr.width = w;
    fr.height = h;
    fr.faceWidth = 90.0f;
    fr.faceHeight = 100.0f;
    fr.sigma = 18.45f;
    const size_t n = static_cast<size_t>(w) * h;
    pixels.assign(n * 3, fill);
    fr.pixels = pixels.data();
    fr.rowStride = static_cast<size_t>(w) * 3;
    fr.ellipseMask.assign(n, 1.0f);
    fr.blurWeight.assign(n, 0.0f);
    fr.darkWeight.assign(n, 0.0f);
    return fr;
}

// The whole veiled image of a renderer.
template <class Render>
std::vector<float> veiled_image(const FaceRegion& fr, Render render)
{
    WholeImage image(fr);
    render(fr, image);
    return image.rgb;
}

// The composite of a given veiled image, handed over row by row as a renderer would.
void composite_image(std::vector<float>& working, int W, const FaceRegion& fr, Look look,
                     const std::vector<float>& veiled)
{
    FaceComposite composite(working, W, fr, compute_veil_scale(W), look);
    for (int iy = 0; iy < fr.height; ++iy) {
        const VeiledRows::Span s = composite.span(iy);
        if (s.begin < s.end)
            composite.take(iy, &veiled[(static_cast<size_t>(iy) * fr.width + s.begin) * 3]);
    }
}

TEST(SoftHalo, BlackRegionWithDefaultRing)
{
    // Tone 0 everywhere (blue's weight is negative), so q = 0.25 and a = 0.005.
    std::vector<float> orig;
    FaceRegion fr = hand_region(orig, 8, 8, 0.0f);
    float* p = &orig[0];
    p[0] = 1.0f;
    p[1] = 0.0f;
    p[2] = 2.0f;
    const std::vector<float> veiled = veiled_image(fr, render_soft_halo);
    EXPECT_NEAR(veiled[0], 0.98875f, 1e-7f);
    EXPECT_NEAR(veiled[1], 0.008525f, 1e-8f);
    EXPECT_NEAR(veiled[2], 2.0f * 0.985f + 0.015f * 0.23f, 2e-7f);
    EXPECT_NEAR(veiled[3], 0.008675f, 1e-8f);
    EXPECT_NEAR(veiled[4], 0.008525f, 1e-8f);
    EXPECT_NEAR(veiled[5], 0.008375f, 1e-8f);
}

TEST(SoftHalo, LimitsColoursToOneHundred)
{
    std::vector<float> orig;
    FaceRegion fr = hand_region(orig, 8, 8, 500.0f);
    EXPECT_EQ(veiled_image(fr, render_soft_halo)[0], 100.0f);
}

TEST(NaturalVeil, NoHighlightsLeavesTheBaseBlur)
{
    const int W = 40, H = 30;
    std::vector<float> orig;
    FaceRegion fr = hand_region(orig, W, H, 0.0f);
    veil_test::Lcg rng(9);
    for (float& v : orig)
        v = rng.next(0.0f, 0.65f);
    fr.blurWeight.assign(static_cast<size_t>(W) * H, 1.0f);
    const std::vector<float> veiled = veiled_image(fr, render_natural_veil);
    FloatBuffer base;
    weighted_gaussian_blur(orig.data(), fr.blurWeight.data(), W, H, fr.sigma, base);
    EXPECT_TRUE(veil_test::same_bits(veiled, base));
}

TEST(FrostMosaic, CellsSampleTheirCentreAndTheCutBorder)
{
    // faceWidth 90: cells of 6 (6.48 rounds to 6), half 3; the frame cut the region to 50.
    std::vector<float> orig;
    FaceRegion fr = hand_region(orig, 50, 14, 0.0f);
    for (int iy = 0; iy < fr.height; ++iy)
        for (int ix = 0; ix < fr.width; ++ix) {
            float* p = &orig[(static_cast<size_t>(iy) * fr.width + ix) * 3];
            p[0] = static_cast<float>(ix);
            p[1] = static_cast<float>(iy);
            p[2] = 7.5f;
        }
    const std::vector<float> veiled = veiled_image(fr, render_frost_mosaic);
    auto sampled_column = [&](int ix) { return static_cast<int>(veiled[(2 * fr.width + ix) * 3 + 0]); };
    auto sampled_row = [&](int iy) { return static_cast<int>(veiled[(static_cast<size_t>(iy) * fr.width) * 3 + 1]); };
    for (int ix = 0; ix <= 5; ++ix)
        EXPECT_EQ(sampled_column(ix), 3);
    for (int ix = 42; ix <= 47; ++ix)
        EXPECT_EQ(sampled_column(ix), 45);
    EXPECT_EQ(sampled_column(48), 49);
    EXPECT_EQ(sampled_column(49), 49);
    EXPECT_EQ(sampled_row(5), 3);
    EXPECT_EQ(sampled_row(12), 13);  // 12 + 3 = 15, cut to the last row
    EXPECT_EQ(veiled[2], 7.5f);
}

TEST(FrostMosaic, CellSizeFollowsFaceWidth)
{
    // A 200-wide face gets cells of 14 (14.4), 400 gets 29 (28.8); the first cell's
    // centre shows the cell size.
    for (const auto& row : {std::pair<float, int>{200.0f, 14}, {400.0f, 29}, {97.0f, 7}, {90.0f, 6}}) {
        std::vector<float> orig;
        FaceRegion fr = hand_region(orig, 64, 8, 0.0f);
        fr.faceWidth = row.first;
        for (int ix = 0; ix < fr.width; ++ix)
            for (int iy = 0; iy < fr.height; ++iy)
                orig[(static_cast<size_t>(iy) * fr.width + ix) * 3] = static_cast<float>(ix);
        const std::vector<float> veiled = veiled_image(fr, render_frost_mosaic);
        const int n = row.second;
        EXPECT_EQ(veiled[0], static_cast<float>(n / 2)) << row.first;
        EXPECT_EQ(veiled[static_cast<size_t>(n) * 3], static_cast<float>(n + n / 2)) << row.first;
    }
}

TEST(Composite, StrictAlphaTestAndUntouchedPixels)
{
    for (const bool wide : wide_settings()) {
        allow_wide_blur(wide);
        SCOPED_TRACE(wide ? "eight lanes" : "four lanes");
        std::vector<float> orig;
        FaceRegion fr = hand_region(orig, 8, 8, 0.2f);
        fr.x0 = 1;
        fr.y0 = 2;
        const std::vector<float> veiled(region_pixels(fr) * 3, 0.9f);
        fr.ellipseMask.assign(fr.ellipseMask.size(), 0.0f);
        fr.ellipseMask[0] = 0.0001f;                          // alpha exactly the threshold: not written
        fr.ellipseMask[1] = std::nextafter(0.0001f, 1.0f);    // just above: written
        fr.ellipseMask[2] = 1.0f;
        const int W = 12, H = 12;
        std::vector<float> working(W * H * 3, -7.0f);
        composite_image(working, W, fr, Look::CinemaBokeh, veiled);
        auto px = [&](int x, int y) { return working[(static_cast<size_t>(y) * W + x) * 3]; };
        EXPECT_EQ(px(1, 2), -7.0f);
        EXPECT_NE(px(2, 2), -7.0f);
        EXPECT_EQ(px(3, 2), 0.9f);  // alpha 1: the veiled colour
        int written = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                written += px(x, y) != -7.0f;
        EXPECT_EQ(written, 2);
    }
    allow_wide_blur(true);
}

// span() runs exactly from the first to the last pixel that will be written, wherever those lie
// against the groups of four or eight pixels the alpha is made in, and is empty where none is.
TEST(Composite, SpanRunsFromTheFirstToTheLastWrittenPixel)
{
    for (const bool wide : wide_settings()) {
        allow_wide_blur(wide);
        SCOPED_TRACE(wide ? "eight lanes" : "four lanes");
        struct Row {
            int first, last;  // written columns, inclusive; first > last: none
        };
        const Row rows[] = {{0, 12}, {5, 5}, {3, 4}, {4, 7}, {1, 11}, {12, 12}, {8, 9}, {2, 10}, {7, 0}, {0, 0}};
        const int W = 13, H = static_cast<int>(sizeof rows / sizeof rows[0]);
        std::vector<float> orig;
        FaceRegion fr = hand_region(orig, W, H, 0.2f);
        fr.ellipseMask.assign(fr.ellipseMask.size(), 0.0001f);  // alpha exactly the threshold: not written
        for (int iy = 0; iy < H; ++iy)
            for (int ix = rows[iy].first; ix <= rows[iy].last; ++ix)
                if (ix == rows[iy].first || ix == rows[iy].last || ix % 3 == 0)  // gaps inside do not matter
                    fr.ellipseMask[static_cast<size_t>(iy) * W + ix] = 0.5f;
        std::vector<float> working(static_cast<size_t>(W) * H * 3, 0.0f);
        const FaceComposite composite(working, W, fr, compute_veil_scale(W), Look::CinemaBokeh);
        for (int iy = 0; iy < H; ++iy) {
            const VeiledRows::Span s = composite.span(iy);
            if (rows[iy].first > rows[iy].last) {
                EXPECT_EQ(s.begin, s.end) << "row " << iy;
            } else {
                EXPECT_EQ(s.begin, rows[iy].first) << "row " << iy;
                EXPECT_EQ(s.end, rows[iy].last + 1) << "row " << iy;
            }
        }
    }
    allow_wide_blur(true);
}

TEST(Composite, DarkWeightLowersAlphaByTheLooksEdgeFactor)
{
    for (const bool wide : wide_settings()) {
        allow_wide_blur(wide);
        SCOPED_TRACE(wide ? "eight lanes" : "four lanes");
        for (const auto& row : {std::pair<Look, float>{Look::NaturalVeil, 0.6f}, {Look::CinemaBokeh, 0.65f},
                                {Look::FrostedGlass, 0.65f}, {Look::FrostMosaic, 0.65f}, {Look::SoftHalo, 0.65f}}) {
            std::vector<float> orig;
            FaceRegion fr = hand_region(orig, 8, 8, 0.0f);
            fr.darkWeight.assign(fr.darkWeight.size(), 1.0f);
            const std::vector<float> veiled(region_pixels(fr) * 3, 1.0f);
            std::vector<float> working(8 * 8 * 3, 0.0f);
            composite_image(working, 8, fr, row.first, veiled);
            EXPECT_NEAR(working[0], row.second, 1e-6f) << static_cast<int>(row.first);
        }
    }
    allow_wide_blur(true);
}

// A float with the given bits: NaNs with payloads, to see that kept pixels keep every bit.
float from_bits(uint32_t bits)
{
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

uint32_t bits_of(float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

bool same_float(float a, float b) { return bits_of(a) == bits_of(b); }

// The composite on rows of every width up to 20 (every remainder of four and of eight), each
// row writing from one column to another for every pair of columns, so the span starts and
// ends at every place in a group of eight; alphas at the threshold, just above it, outside
// [0, 1] and NaN; NaN and infinities in the colours. With the eight-lane code and without, the
// unveiled pixels apart from the working image and the same memory, as in production.
TEST(Composite, MatchesPlainFormulaOnEveryPathWidthAndSpan)
{
    const float at = 0.0001f, above = std::nextafter(0.0001f, 1.0f);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan_a = from_bits(0x7fc12345u), nan_b = from_bits(0xffa00001u), nan_c = from_bits(0x7f800777u);
    // Written ends of a row's run, and what lies between them (written or not).
    const float ends[] = {above, 0.5f, 1.0f, 3.0f, inf};
    const float inside[] = {0.25f, at, above, 0.0f, -2.0f, nan_a, 1.0f, -0.0f, 0.75f, -inf, 5.0f};
    const float colours[] = {0.2f, nan_a, 0.9f, inf, -0.5f, nan_b, -inf, 1.5f, nan_c, 0.0f, 0.7f, -0.0f, 3.0f};
    const std::vector<bool> settings = wide_settings();
    for (const bool in_place : {false, true})
        for (int w = 1; w <= 20; ++w) {
            struct Run {
                int first, last;  // written columns, inclusive; first > last: none
            };
            std::vector<Run> runs = {{1, 0}};
            for (int first = 0; first < w; ++first)
                for (int last = first; last < w; ++last)
                    runs.push_back({first, last});
            const int h = static_cast<int>(runs.size());
            const int W = w + 3, x0 = 2, y0 = 1;
            std::vector<float> orig;
            FaceRegion fr = hand_region(orig, w, h, 0.0f);
            fr.x0 = x0;
            fr.y0 = y0;
            const size_t n = region_pixels(fr);
            std::vector<float> veiled(n * 3);
            for (size_t i = 0; i < n * 3; ++i) {
                orig[i] = colours[i % 13];
                veiled[i] = colours[(i * 5 + 3) % 13];
            }
            fr.ellipseMask.assign(n, at);
            for (int iy = 0; iy < h; ++iy)
                for (int ix = runs[iy].first; ix <= runs[iy].last; ++ix) {
                    const bool end = ix == runs[iy].first || ix == runs[iy].last;
                    fr.ellipseMask[static_cast<size_t>(iy) * w + ix] =
                        end ? ends[(iy + ix) % 5] : inside[(iy * 3 + ix) % 11];
                }
            std::vector<float> start(static_cast<size_t>(W) * (h + y0) * 3);
            for (size_t i = 0; i < start.size(); ++i)
                start[i] = colours[(i * 7 + 1) % 13];
            if (in_place)
                for (int iy = 0; iy < h; ++iy)
                    std::copy(&orig[static_cast<size_t>(iy) * w * 3], &orig[static_cast<size_t>(iy + 1) * w * 3],
                              &start[((static_cast<size_t>(iy) + y0) * W + x0) * 3]);

            // The plain formula, with the dark weight zero: alpha = clamp_unit(ellipse).
            std::vector<float> want = start;
            std::vector<bool> written(start.size(), false);
            for (int iy = 0; iy < h; ++iy)
                for (int ix = 0; ix < w; ++ix) {
                    const size_t k = static_cast<size_t>(iy) * w + ix;
                    const float e = fr.ellipseMask[k];
                    const float m = 1.0f < e ? 1.0f : e;
                    const float a = 0.0f > m ? 0.0f : m;
                    if (!(a > 0.0001f))
                        continue;
                    for (size_t c = 0; c < 3; ++c) {
                        const size_t e = ((static_cast<size_t>(iy) + y0) * W + x0 + ix) * 3 + c;
                        want[e] = (orig[k * 3 + c] * (1.0f - a)) + (veiled[k * 3 + c] * a);
                        written[e] = true;
                    }
                }

            std::vector<float> narrow;
            for (const bool wide : settings) {
                allow_wide_blur(wide);
                std::vector<float> working = start;
                if (in_place) {
                    fr.pixels = &working[(static_cast<size_t>(y0) * W + x0) * 3];
                    fr.rowStride = static_cast<size_t>(W) * 3;
                }
                FaceComposite composite(working, W, fr, compute_veil_scale(W), Look::CinemaBokeh);
                for (int iy = 0; iy < h; ++iy) {
                    const VeiledRows::Span s = composite.span(iy);
                    const bool none = runs[iy].first > runs[iy].last;
                    ASSERT_EQ(s.begin, none ? 0 : runs[iy].first) << "width " << w << " row " << iy << " wide " << wide;
                    ASSERT_EQ(s.end, none ? 0 : runs[iy].last + 1) << "width " << w << " row " << iy << " wide " << wide;
                    if (s.begin < s.end)
                        composite.take(iy, &veiled[(static_cast<size_t>(iy) * w + s.begin) * 3]);
                }
                for (size_t i = 0; i < working.size(); ++i) {
                    // A blend of two NaNs may carry either one's payload; every other value, and
                    // every pixel not written, has exactly the plain formula's bits.
                    const bool both_nan = written[i] && std::isnan(working[i]) && std::isnan(want[i]);
                    ASSERT_TRUE(same_float(working[i], want[i]) || both_nan)
                        << "width " << w << " float " << i << " in place " << in_place << " wide " << wide << " got "
                        << working[i] << " want " << want[i] << " bits " << std::hex
                        << bits_of(working[i]) << " " << bits_of(want[i]);
                }
                // The eight-lane code gives the four-lane code's bits, NaN payloads included.
                if (wide)
                    EXPECT_TRUE(veil_test::same_bits(working, narrow)) << "width " << w << " in place " << in_place;
                else
                    narrow = working;
            }
            allow_wide_blur(true);
        }
}

// With a dark weight, the eight-lane code gives exactly the alphas and spans of the four-lane
// code, for every look's edge factor and every width up to 20.
TEST(Composite, DarkWeightGivesTheSameAlphaOnEveryPath)
{
    if (!wide_blur_available())
        GTEST_SKIP() << "no eight-lane code on this CPU";
    for (const auto& [look, preset] : kLooks)
        for (int w = 1; w <= 20; ++w) {
            const int h = 24;
            std::vector<float> orig;
            FaceRegion fr = hand_region(orig, w, h, 0.0f);
            const size_t n = region_pixels(fr);
            for (size_t k = 0; k < n; ++k) {
                fr.darkWeight[k] = static_cast<float>((k * 37) % 101) / 100.0f;
                fr.ellipseMask[k] = static_cast<float>((k * 53) % 97) / 96.0f - 0.02f;
                orig[k * 3] = static_cast<float>(k % 7) * 0.1f;
            }
            const std::vector<float> veiled(n * 3, 0.9f);
            std::vector<float> results[2];
            std::vector<VeiledRows::Span> spans[2];
            for (const bool wide : {false, true}) {
                allow_wide_blur(wide);
                std::vector<float>& working = results[wide];
                working.assign(n * 3, -1.0f);
                FaceComposite composite(working, w, fr, compute_veil_scale(w), look);
                for (int iy = 0; iy < h; ++iy) {
                    const VeiledRows::Span s = composite.span(iy);
                    spans[wide].push_back(s);
                    if (s.begin < s.end)
                        composite.take(iy, &veiled[(static_cast<size_t>(iy) * w + s.begin) * 3]);
                }
            }
            allow_wide_blur(true);
            for (int iy = 0; iy < h; ++iy) {
                EXPECT_EQ(spans[1][iy].begin, spans[0][iy].begin) << preset << " width " << w << " row " << iy;
                EXPECT_EQ(spans[1][iy].end, spans[0][iy].end) << preset << " width " << w << " row " << iy;
            }
            EXPECT_TRUE(veil_test::same_bits(results[1], results[0])) << preset << " width " << w;
        }
}

// A target that asks each row for a different part: whole rows, none, one pixel, parts that
// start and end off the four-pixel grid. It keeps what it is given and counts the hand-overs.
class PartsOfRows final : public VeiledRows {
public:
    explicit PartsOfRows(int width, int height)
        : width_(width), rgb(static_cast<size_t>(width) * height * 3, -1.0f), takes(static_cast<size_t>(height), 0)
    {
    }
    Span span(int iy) const override
    {
        const int w = width_;
        switch (iy % 6) {
        case 0: return {0, w};
        case 1: return {0, 0};
        case 2: return {iy % w, iy % w + 1};
        case 3: return {std::min(3, w), std::max(std::min(3, w), w - 2)};
        case 4: return {w / 3, w / 3 + std::min(9, w - w / 3)};
        default: return {1, w};
        }
    }
    void take(int iy, const float* row) override
    {
        const Span s = span(iy);
        std::copy(row, row + static_cast<size_t>(s.end - s.begin) * 3,
                  &rgb[(static_cast<size_t>(iy) * width_ + s.begin) * 3]);
        ++takes[static_cast<size_t>(iy)];
    }

private:
    int width_;

public:
    std::vector<float> rgb;  // -1 where nothing was given
    std::vector<int> takes;
};

// Each renderer hands over exactly the parts of rows it is asked for, each row once, with the
// plain formulas' veiled colours to the bit, wherever the part lies.
TEST(Renderers, MatchPlainFormulaBitForBitInAnyPartOfARow)
{
    struct Case {
        int W, H;
        FaceBox box;
    };
    // The last region is wider than two of the column tiles and taller than several of the
    // bands that the frosted glass finishes its rows in.
    const Case cases[] = {{200, 150, {60, 30, 130, 120, 0.9f}},
                          {200, 150, {0, 0, 40, 50, 0.8f}},
                          {200, 150, {170, 100, 199, 149, 0.7f}},
                          {640, 180, {200, 40, 420, 140, 0.9f}}};
    for (const auto& [look, preset] : kLooks)
        for (const Case& c : cases) {
            const int W = c.W, H = c.H;
            const FaceBox& box = c.box;
            const std::vector<float> frame = veil_test::synthetic_frame(W, H, 41);
            const VeilScale vs = compute_veil_scale(W);
            const auto region = build_face_region(frame, W, H, box, vs, look);
            ref::Region want;
            ASSERT_TRUE(ref::build_region(frame, W, H, box, vs, preset, want));
            ASSERT_TRUE(region.has_value());
            ref::render(want, vs, preset);
            PartsOfRows parts(region->width, region->height);
            render_face_preset(*region, vs, look, parts);
            for (int iy = 0; iy < region->height; ++iy) {
                const VeiledRows::Span s = parts.span(iy);
                EXPECT_EQ(parts.takes[static_cast<size_t>(iy)], s.begin < s.end ? 1 : 0) << preset << " row " << iy;
                const size_t row0 = static_cast<size_t>(iy) * region->width * 3;
                for (int ix = 0; ix < region->width; ++ix) {
                    const size_t e = row0 + static_cast<size_t>(ix) * 3;
                    if (ix >= s.begin && ix < s.end)
                        ASSERT_EQ(std::memcmp(&parts.rgb[e], &want.veiled[e], 3 * sizeof(float)), 0)
                            << preset << " pixel " << ix << "," << iy << " box " << box.x1 << "," << box.y1;
                    else
                        ASSERT_EQ(parts.rgb[e], -1.0f) << preset << " pixel " << ix << "," << iy;
                }
            }
        }
}

// Row parts for the smear taps' groups of eight and four: every length from 0 to 16 (each
// remainder of 8 and of 4 at least twice), at starts on and off the groups' grid, alternating
// with parts that end on the last column; the first and last rows whole.
class SmearRowParts final : public VeiledRows {
public:
    SmearRowParts(int width, int height) : width_(width), height_(height), rgb(static_cast<size_t>(width) * height * 3, -1.0f) {}
    Span span(int iy) const override
    {
        const int w = width_, len = iy % 17;
        if (iy == 0 || iy == height_ - 1)
            return {0, w};
        if (iy % 2 == 0)
            return {w - 5 - len, w};
        const int begin = iy % 5 + 1;
        return {begin, begin + len};
    }
    void take(int iy, const float* row) override
    {
        const Span s = span(iy);
        std::copy(row, row + static_cast<size_t>(s.end - s.begin) * 3, &rgb[(static_cast<size_t>(iy) * width_ + s.begin) * 3]);
    }

private:
    int width_, height_;

public:
    std::vector<float> rgb;  // -1 where nothing was given
};

// The plain formula's frosted glass of a region made by hand over `orig`.
std::vector<float> plain_frosted_glass(const FaceRegion& fr, const std::vector<float>& orig, const VeilScale& vs)
{
    ref::Region want;
    want.x0 = fr.x0;
    want.y0 = fr.y0;
    want.width = fr.width;
    want.height = fr.height;
    want.faceWidth = fr.faceWidth;
    want.faceHeight = fr.faceHeight;
    want.sigma = fr.sigma;
    want.orig = orig;
    want.ellipseMask.assign(fr.ellipseMask.begin(), fr.ellipseMask.end());
    want.blurWeight.assign(fr.blurWeight.begin(), fr.blurWeight.end());
    want.darkWeight.assign(fr.darkWeight.begin(), fr.darkWeight.end());
    std::copy(fr.ringColor, fr.ringColor + 3, want.ringColor);
    want.veiled.assign(region_pixels(fr) * 3, 0.0f);
    ref::render(want, vs, "P2");
    return want.veiled;
}

// The frosted glass over SmearRowParts without the eight-lane code, to the bit of the plain
// formula, and with it, to the bit of the output without it.
void expect_frosted_glass_in_row_parts(const FaceRegion& fr, const std::vector<float>& orig, const VeilScale& vs)
{
    const std::vector<float> plain = plain_frosted_glass(fr, orig, vs);
    const int w = fr.width, h = fr.height;
    std::vector<bool> settings = {false};
    if (wide_blur_available())
        settings.push_back(true);
    std::vector<float> narrow;
    for (bool wide : settings) {
        allow_wide_blur(wide);
        SmearRowParts parts(w, h);
        render_frosted_glass(fr, vs, parts);
        if (!wide)
            narrow = parts.rgb;
        const std::vector<float>& want = wide ? narrow : plain;
        for (int iy = 0; iy < h; ++iy) {
            const VeiledRows::Span s = parts.span(iy);
            for (int ix = s.begin; ix < s.end; ++ix) {
                const size_t e = (static_cast<size_t>(iy) * w + ix) * 3;
                ASSERT_EQ(std::memcmp(&parts.rgb[e], &want[e], 3 * sizeof(float)), 0)
                    << "pixel " << ix << "," << iy << " part " << s.begin << "-" << s.end << " wide " << wide
                    << " got " << parts.rgb[e] << " " << parts.rgb[e + 1] << " " << parts.rgb[e + 2] << " want "
                    << want[e] << " " << want[e + 1] << " " << want[e + 2];
            }
        }
    }
    allow_wide_blur(true);
}

// The frosted glass's smear taps, on the eight-lane path and off it, against the plain formula.
// The rows alternate between every pixel displaced, displaced and undisplaced pixels mixed
// within a group (and whole groups undisplaced), and none displaced; a wide face in a 4K frame
// makes taps run past every edge of the region, so they are clamped to the last column and row.
TEST(FrostedGlass, SmearTapsMatchPlainFormulaOnEveryPathAndEdge)
{
    const int w = 45, h = 102;
    std::vector<float> orig;
    FaceRegion fr = hand_region(orig, w, h, 0.0f);
    fr.x0 = 1203;
    fr.y0 = 611;
    fr.faceWidth = 300.0f;
    veil_test::Lcg rng(5);
    for (float& v : orig)
        v = rng.next(0.0f, 1.2f);
    // A tap on the last column has fraction 0 there, so only a value that 0 times cannot cancel
    // shows a corner read one pixel past it (the start of the next row).
    for (int iy = 3; iy < h; iy += 7)
        orig[static_cast<size_t>(iy) * w * 3] = INFINITY;
    for (int iy = 0; iy < h; ++iy)
        for (int ix = 0; ix < w; ++ix) {
            const size_t k = static_cast<size_t>(iy) * w + ix;
            const bool still = iy % 3 == 2 || (iy % 3 == 1 && ((ix >= 8 && ix < 24) || ix % 5 == 0));
            fr.ellipseMask[k] = still ? 0.0f : 1.0f;
            fr.darkWeight[k] = rng.next(0.0f, 0.6f);
        }
    expect_frosted_glass_in_row_parts(fr, orig, compute_veil_scale(3840));
}

// The noise gradient and the finish, on the eight-lane path and off it, against the plain
// formula, over colours that take every branch of their ramps and clamps. Rows of groups that
// lie wholly below or above the tone ramps alternate with rows that mix, within a group, values
// on both sides and on the ramps with negatives, values above 100, infinities and NaN. A noise
// cell smaller than a pixel gives every pixel of a group its own lattice cells.
// The NaN is the one the CPU makes itself (sign set), as infinities here make more of it: where
// two different NaNs meet, which one an addition passes on is the compiler's choice of operand
// order in the plain formula.
TEST(FrostedGlass, NoiseGradientAndFinishMatchPlainFormulaForAnyColour)
{
    const float kMixed[] = {-5.0f, -0.0f, 0.0f, 0.004f, 0.015f, 0.03f,  0.06f,    0.09f,     0.12f,
                            0.5f,  1.0f,  1.7f, 99.0f,  150.0f, 1e30f, INFINITY, -INFINITY, -NAN};
    const size_t kMixedCount = sizeof kMixed / sizeof kMixed[0];
    struct Row {
        float lo, hi;  // grey levels; lo > hi: picks from kMixed, channel by channel
    };
    const Row kRows[] = {{0.0f, 0.012f}, {0.2f, 1.1f}, {1.0f, 0.0f}, {0.0f, 0.12f}, {120.0f, 400.0f}, {-3.0f, 0.0f}};
    const size_t kRowCount = sizeof kRows / sizeof kRows[0];
    struct Setting {
        int x0, y0;
        float noise_cell;
    };
    const Setting settings[] = {{1203, 611, 0.0f}, {37, 5, 0.61f}};
    for (const Setting& setting : settings) {
        const int w = 45, h = 60;
        std::vector<float> orig;
        FaceRegion fr = hand_region(orig, w, h, 0.0f);
        fr.x0 = setting.x0;
        fr.y0 = setting.y0;
        veil_test::Lcg rng(17);
        for (int iy = 0; iy < h; ++iy) {
            const Row& row = kRows[static_cast<size_t>(iy) % kRowCount];
            for (int ix = 0; ix < w; ++ix) {
                float* p = &orig[(static_cast<size_t>(iy) * w + ix) * 3];
                const float grey = rng.next(row.lo, row.hi);
                for (int c = 0; c < 3; ++c)
                    p[c] = row.lo > row.hi ? kMixed[static_cast<size_t>(rng.next(0.0f, kMixedCount - 0.5f))]
                                           : grey * (1.0f + 0.1f * static_cast<float>(c - 1));
                fr.darkWeight[static_cast<size_t>(iy) * w + ix] = rng.next(0.0f, 1.0f);
            }
        }
        VeilScale vs = compute_veil_scale(1920);
        if (setting.noise_cell > 0.0f)
            vs.noiseCell = setting.noise_cell;
        SCOPED_TRACE(testing::Message() << "region at " << setting.x0 << "," << setting.y0);
        expect_frosted_glass_in_row_parts(fr, orig, vs);
    }
}

struct Scene {
    int W, H;
    std::vector<FaceBox> faces;
};

std::vector<Scene> scenes()
{
    return {
        {160, 120, {{50, 30, 100, 90, 0.95f}}},
        {160, 120, {{50, 30, 100, 90, 0.95f}, {80, 40, 130, 100, 0.9f}}},  // overlapping
        {160, 120, {{0, 0, 30, 40, 0.9f}, {140, 95, 159, 119, 0.8f}}},     // frame corners
        {96, 64, {{20, 10, 60, 50, 0.9f}, {1, 1, 4, 3, 0.6f}}},
    };
}

// Every look, on whole frames, must give exactly the bits of the plain per-pixel formulas.
TEST(VeilFaces, MatchesPlainFormulaBitForBitForEveryPreset)
{
    for (const auto& [look, preset] : kLooks)
        for (const Scene& s : scenes()) {
            std::vector<float> got = veil_test::synthetic_frame(s.W, s.H, 23);
            std::vector<float> want = got;
            veil_faces(got, s.W, s.H, s.faces, look);
            ref::veil(want, s.W, s.H, s.faces, preset);
            EXPECT_TRUE(veil_test::same_bits(got, want)) << preset << " " << s.W << "x" << s.H << " faces " << s.faces.size();
        }
}

// The request loads only veiled_parts: with anything at all outside them (NaN, huge values),
// every look gives the same bits inside them and leaves the outside as it was. Tiny or far-away
// faces have no part.
TEST(VeilFaces, ReadAndWriteNothingOutsideTheVeiledParts)
{
    std::vector<Scene> cases = scenes();
    cases.push_back({64, 48, {{-500, 10, -400, 30, 0.9f}, {20, 10, 44, 40, 0.9f}}});
    for (const auto& [look, preset] : kLooks)
        for (const Scene& s : cases) {
            SCOPED_TRACE(testing::Message() << preset << " " << s.W << "x" << s.H << " faces " << s.faces.size());
            const std::vector<PixelRect> parts = veiled_parts(s.W, s.H, s.faces);
            auto in_parts = [&](int x, int y) {
                for (const PixelRect& r : parts)
                    if (x >= r.x0 && x < r.x0 + r.width && y >= r.y0 && y < r.y0 + r.height) return true;
                return false;
            };
            std::vector<float> whole = veil_test::synthetic_frame(s.W, s.H, 5);
            std::vector<float> partial = whole;
            for (int y = 0; y < s.H; ++y)
                for (int x = 0; x < s.W; ++x)
                    if (!in_parts(x, y))
                        for (int c = 0; c < 3; ++c)
                            partial[(size_t(y) * s.W + x) * 3 + c] = (x + y + c) % 2 ? std::nanf("") : 3.0e38f;
            const std::vector<float> before = partial;
            veil_faces(whole, s.W, s.H, s.faces, look);
            veil_faces(partial, s.W, s.H, s.faces, look);
            for (int y = 0; y < s.H; ++y)
                for (int x = 0; x < s.W; ++x) {
                    const size_t e = (size_t(y) * s.W + x) * 3;
                    const std::vector<float>& want = in_parts(x, y) ? whole : before;
                    ASSERT_EQ(std::memcmp(&partial[e], &want[e], 3 * sizeof(float)), 0) << x << "," << y;
                }
        }
}

// The request stores only the row pieces veil_faces reports: every pixel it changed lies in one
// of them, for every look, with one face, two overlapping faces and faces at the frame's edges.
TEST(VeilFaces, EveryChangedPixelLiesInAReportedPiece)
{
    for (const auto& [look, preset] : kLooks)
        for (const Scene& s : scenes()) {
            SCOPED_TRACE(testing::Message() << preset << " " << s.W << "x" << s.H << " faces " << s.faces.size());
            const std::vector<float> before = veil_test::synthetic_frame(s.W, s.H, 9);
            std::vector<float> img = before;
            const std::vector<PixelRect> written = veil_faces(img, s.W, s.H, s.faces, look);
            std::vector<bool> reported(static_cast<size_t>(s.W) * s.H, false);
            for (const PixelRect& r : written) {
                ASSERT_EQ(r.height, 1);
                ASSERT_TRUE(r.x0 >= 0 && r.width > 0 && r.x0 + r.width <= s.W && r.y0 >= 0 && r.y0 < s.H);
                for (int x = r.x0; x < r.x0 + r.width; ++x) reported[static_cast<size_t>(r.y0) * s.W + x] = true;
            }
            size_t changed = 0;
            for (size_t p = 0; p < reported.size(); ++p)
                if (std::memcmp(&img[p * 3], &before[p * 3], 3 * sizeof(float)) != 0) {
                    ++changed;
                    ASSERT_TRUE(reported[p]) << "pixel " << p % s.W << "," << p / s.W;
                }
            EXPECT_GT(changed, 0u);
        }
}

TEST(VeilFaces, PixelsOutsideTheEllipseAreNeverWritten)
{
    const int W = 160, H = 120;
    const FaceBox box{50, 30, 100, 90, 0.95f};
    std::vector<float> source = veil_test::synthetic_frame(W, H, 8);
    source[(static_cast<size_t>(5) * W + 5) * 3] = std::nanf("");  // a NaN outside the ellipse stays there
    for (const auto& [look, preset] : kLooks) {
        const auto region = build_face_region(source, W, H, box, compute_veil_scale(W), look);
        ASSERT_TRUE(region.has_value());
        std::vector<float> img = source;
        veil_faces(img, W, H, {box}, look);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const bool inside = x >= region->x0 && x < region->x0 + region->width && y >= region->y0 &&
                                    y < region->y0 + region->height;
                const bool masked =
                    inside && region->ellipseMask[static_cast<size_t>(y - region->y0) * region->width + (x - region->x0)] > 0.0f;
                if (masked)
                    continue;
                const size_t e = (static_cast<size_t>(y) * W + x) * 3;
                EXPECT_EQ(std::memcmp(&img[e], &source[e], 3 * sizeof(float)), 0) << preset << " " << x << "," << y;
            }
    }
}

TEST(VeilFaces, FacesFollowOneAnotherOnTheSameImage)
{
    const int W = 160, H = 120;
    const FaceBox first{50, 30, 100, 90, 0.95f}, second{80, 40, 130, 100, 0.9f};
    for (const Look look : {Look::CinemaBokeh, Look::FrostedGlass, Look::FrostMosaic}) {
        const std::vector<float> source = veil_test::synthetic_frame(W, H, 31);
        std::vector<float> together = source;
        veil_faces(together, W, H, {first, second}, look);
        std::vector<float> one_by_one = source;
        veil_faces(one_by_one, W, H, {first}, look);
        veil_faces(one_by_one, W, H, {second}, look);
        EXPECT_TRUE(veil_test::same_bits(together, one_by_one)) << static_cast<int>(look);
        std::vector<float> reversed = source;
        veil_faces(reversed, W, H, {second, first}, look);
        EXPECT_FALSE(veil_test::same_bits(together, reversed)) << static_cast<int>(look);
    }
}

TEST(VeilFaces, NoFacesOrSkippedFacesChangeNothing)
{
    const int W = 64, H = 48;
    const std::vector<float> source = veil_test::synthetic_frame(W, H, 2);
    std::vector<float> img = source;
    veil_faces(img, W, H, {}, Look::FrostedGlass);
    EXPECT_TRUE(veil_test::same_bits(img, source));
    veil_faces(img, W, H, {{-500, 10, -400, 30, 0.9f}}, Look::FrostedGlass);
    EXPECT_TRUE(veil_test::same_bits(img, source));
    const std::vector<float> narrow_source = veil_test::synthetic_frame(7, 40, 2);
    std::vector<float> narrow = narrow_source;
    veil_faces(narrow, 7, 40, {{1, 10, 6, 30, 0.9f}}, Look::CinemaBokeh);
    EXPECT_TRUE(veil_test::same_bits(narrow, narrow_source));
}

TEST(VeilFaces, BrightFloatValuesBehavePerLook)
{
    // A face full of values far above 1: P1 and P4 keep them, P3 and P5 stop at 100.
    const int W = 64, H = 64;
    const std::vector<float> source(static_cast<size_t>(W) * H * 3, 400.0f);
    const FaceBox box{20, 20, 44, 44, 0.9f};
    const size_t centre = (static_cast<size_t>(32) * W + 32) * 3;
    for (const auto& row : {std::pair<Look, float>{Look::CinemaBokeh, 400.0f}, {Look::FrostMosaic, 400.0f},
                            {Look::NaturalVeil, 100.0f}, {Look::SoftHalo, 100.0f}}) {
        std::vector<float> img = source;
        veil_faces(img, W, H, {box}, row.first);
        EXPECT_NEAR(img[centre], row.second, row.second * 1e-5f) << static_cast<int>(row.first);
    }
}

}  // namespace
