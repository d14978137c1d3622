/*
 * Checks how a detected face box becomes a region with geometry, per-pixel masks and a ring
 * colour, and checks the small math forms beneath it. The region tests make a frame, derive a
 * scale from its width, call build_face_region and compare the result with worked numbers;
 * elliptic_radius picks the pixels a mask rule applies to. The final test compares whole regions
 * with a plain reference, bit for bit. A region points into its frame, so the frame has to outlive
 * any use of orig_row. The allow_wide_blur setting outlasts the call, so the final test turns it
 * on again at its end.
 */
#include "veiling/face_region.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <cstring>
#include <vector>

#include "veiling/float4.h"
#include "veiling/gaussian_blur.h"
#include "veil_reference.h"
#include "veil_test_images.h"

using namespace vantorelle::sidecar;

namespace {

// The same value goes into R, G and B. W is widened before the multiplication, so the element
// count is worked out in size_t.
std::vector<float> grey_frame(int W, int H, float v) { return std::vector<float>(static_cast<size_t>(W) * H * 3, v); }

TEST(VeilScale, FollowsFrameWidth)
{
    struct Row {
        int width;
        float scale, minSigma, noiseCell, smearTap, edgeSigma;
    };
    // The lengths grow with the width but stop at a lower limit. At 320 the scale is 1/6, so the
    // noise cell would be 3.5 / 6 = 0.58 and is held at 2.2. The sigma limit already applies at
    // 1280, where the noise cell still scales: 3.5 * 2 / 3 = 2.33.
    const Row rows[] = {
        {1920, 1.0f, 8.0f, 3.5f, 1.8f, 3.8f},
        {3840, 2.0f, 15.0f, 7.0f, 3.6f, 7.6f},
        {1280, 0.6666667f, 8.0f, 2.333333f, 1.2f, 2.533333f},
        {320, 0.16666667f, 8.0f, 2.2f, 1.2f, 2.0f},
    };
    for (const Row& r : rows) {
        const VeilScale s = compute_veil_scale(r.width);
        EXPECT_FLOAT_EQ(s.scale, r.scale) << r.width;
        EXPECT_FLOAT_EQ(s.minSigma, r.minSigma) << r.width;
        EXPECT_FLOAT_EQ(s.noiseCell, r.noiseCell) << r.width;
        EXPECT_FLOAT_EQ(s.smearTap, r.smearTap) << r.width;
        EXPECT_FLOAT_EQ(s.edgeSigma, r.edgeSigma) << r.width;
    }
}

TEST(SharedForms, ClampSmoothstepAndTone)
{
    EXPECT_EQ(clamp_to(-0.5f, 1.0f), 0.0f);
    EXPECT_EQ(clamp_to(1.5f, 1.0f), 1.0f);
    EXPECT_EQ(clamp_to(150.0f, 100.0f), 100.0f);
    // The clamp lets a NaN through instead of turning it into a bound; the four-lane forms have to
    // agree with this.
    EXPECT_TRUE(std::isnan(clamp_to(std::nanf(""), 1.0f)));
    EXPECT_EQ(smoothstep_unit(0.0f), 0.0f);
    EXPECT_EQ(smoothstep_unit(1.0f), 1.0f);
    EXPECT_EQ(smoothstep_unit(0.5f), 0.5f);
    EXPECT_NEAR(tone(1.0f, 1.0f, 1.0f), 1.0f, 1e-6f);
    EXPECT_EQ(tone(0.0f, 0.0f, 1.0f), 0.0f);  // negative blue weight: never below 0
    // Unlike the clamp, tone turns a NaN channel into 0, so such a pixel counts as black.
    EXPECT_EQ(tone(std::nanf(""), 0.5f, 0.5f), 0.0f);
}

// The four-lane forms of the clamp and the greater-of give the scalar forms' bits in every lane,
// signed zeros and NaN included.
TEST(SharedForms, FourLaneFormsMatchTheScalarForms)
{
    const float nan = std::nanf(""), inf = INFINITY;
    const float values[] = {-2.0f, -0.0f, 0.0f, 0.25f, 1.0f, 1.5f, 100.0f, 150.0f, nan, inf, -inf,
                            std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min()};
    const size_t count = sizeof values / sizeof values[0];
    // Bits are compared because == would accept -0 for +0 and would reject a NaN that matches
    // itself.
    auto same = [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    for (size_t i = 0; i < count; ++i)
        for (size_t j = 0; j < count; ++j) {
            // Lane k holds values[i + k] against values[j]: neighbours differ from lane to lane.
            float v[4], other[4], got_clamp[4], got_unit[4], got_greater[4];
            for (int k = 0; k < 4; ++k) {
                // The index wraps: with 13 values, i = 11 loads entries 11, 12, 0 and 1. Over the
                // whole loop each lane meets each pair of values.
                v[k] = values[(i + k) % count];
                other[k] = values[j];
            }
            store4(got_clamp, clamp_to(load4(v), 100.0f));
            store4(got_unit, clamp_unit(load4(v)));
            store4(got_greater, greater_of(load4(v), load4(other)));
            for (int k = 0; k < 4; ++k) {
                EXPECT_TRUE(same(got_clamp[k], clamp_to(v[k], 100.0f))) << v[k];
                EXPECT_TRUE(same(got_unit[k], clamp_unit(v[k]))) << v[k];
                // The argument order has to match the four-lane call: with a NaN or with zeros of
                // opposite sign, the result can depend on which value comes first.
                EXPECT_TRUE(same(got_greater[k], greater_of(v[k], other[k]))) << v[k] << " and " << other[k];
            }
        }
}

// The four-lane ramp skips its division only where the clamp makes the quotient exact; each
// lane must equal the plain clamp of the quotient, to the bit, whatever its neighbours hold.
TEST(SharedForms, FourLaneRampMatchesThePlainQuotient)
{
    const float tiny = std::numeric_limits<float>::denorm_min();
    const float nan = std::nanf(""), inf = INFINITY;
    // One denominator serves all four lanes. The numerators are mixed so that a shortcut that
    // holds for some lanes but not for their neighbours shows up.
    struct Row {
        float den;
        float num[4];
    };
    const Row rows[] = {
        {0.32f, {-0.5f, -0.1f, -tiny, -0.92f}},       // all below: 0
        {0.32f, {-0.5f, -0.0f, -0.1f, -0.2f}},        // -0 is not below: -0 / den is -0
        {0.32f, {0.0f, -0.1f, -0.2f, -0.3f}},
        {0.32f, {0.32f, 0.5f, 1.0f, inf}},            // all at or beyond den: 1
        {0.32f, {std::nextafter(0.32f, 0.0f), 0.5f, 1.0f, 2.0f}},  // just below den, by division
        {0.060000002f, {0.03f, -0.01f, 0.07f, 0.0f}},
        {0.08f, {nan, -1.0f, -1.0f, -1.0f}},          // a NaN lane passes through
        {0.08f, {nan, 1.0f, 1.0f, 1.0f}},
        {0.59999996f, {-inf, 0.3f, 0.6f, 0.59999996f}},
        {0.023f, {tiny, -tiny, 0.023f, 0.0229f}},
    };
    for (const Row& row : rows) {
        float got[4];
        store4(got, ramp_unit(load4(row.num), row.den));
        for (int i = 0; i < 4; ++i) {
            // The reference divides every time and then clamps. For 0.03 / 0.060000002 that is a
            // real quotient just below 0.5, while 0.07 over the same denominator is cut to 1.
            const float want = clamp_unit(row.num[i] / row.den);
            EXPECT_EQ(std::memcmp(&got[i], &want, sizeof want), 0)
                << row.num[i] << " / " << row.den << ": " << got[i] << " instead of " << want;
        }
    }
}

// One row of the geometry table: the frame size and face box go in, and the fields from sigma
// onwards are the expected results. The box lists left, top, right, bottom and a score.
struct RegionCase {
    const char* name;
    int W, H;
    FaceBox box;
    float sigma;
    int x0, y0, width, height;
    float radiusX, radiusY;
};

TEST(BuildFaceRegion, GeometryTable)
{
    // In the first row the face is 200 x 250, so the radii are 0.56 * 200 = 112 and 0.58 * 250 =
    // 145, and sigma is 0.205 * 200 = 41. The 19 pixel wide face would get a sigma of 3.9 and is
    // held at 8. The reversed box has a width of -100 and still has to give a positive radiusX, 8.
    const RegionCase cases[] = {
        {"worked face", 1920, 1080, {900, 400, 1100, 650, 0.9f}, 41.0f, 732, 217, 536, 616, 112.0f, 145.0f},
        {"left border", 1920, 1080, {0, 500, 60, 580, 0.9f}, 12.3f, 0, 441, 113, 198, 33.6f, 46.4f},
        {"right border, small", 1920, 1080, {1900, 100, 1919, 125, 0.9f}, 8.0f, 1879, 77, 41, 71, 10.64f, 14.5f},
        {"reversed box", 1920, 1080, {500, 500, 400, 520, 0.9f}, 8.0f, 431, 478, 38, 64, 8.0f, 11.6f},
    };
    for (const RegionCase& c : cases) {
        const std::vector<float> frame = grey_frame(c.W, c.H, 0.3f);
        const auto region = build_face_region(frame, c.W, c.H, c.box, compute_veil_scale(c.W), Look::CinemaBokeh);
        ASSERT_TRUE(region.has_value()) << c.name;
        EXPECT_FLOAT_EQ(region->sigma, c.sigma) << c.name;
        // Regions are cut at the frame: the left border case starts at 0, and the right border
        // case ends at 1879 + 41 = 1920. The radii keep their full size.
        EXPECT_EQ(region->x0, c.x0) << c.name;
        EXPECT_EQ(region->y0, c.y0) << c.name;
        EXPECT_EQ(region->width, c.width) << c.name;
        EXPECT_EQ(region->height, c.height) << c.name;
        EXPECT_FLOAT_EQ(region->radiusX, c.radiusX) << c.name;
        EXPECT_FLOAT_EQ(region->radiusY, c.radiusY) << c.name;
        // The region reads the frame in place, from its top-left pixel.
        EXPECT_EQ(region->orig_row(0), &frame[(static_cast<size_t>(c.y0) * c.W + c.x0) * 3]) << c.name;
        // Rows are a whole frame width apart, not a region width, because the region is a window
        // into the frame and not a packed copy.
        EXPECT_EQ(region->orig_row(1), region->orig_row(0) + static_cast<size_t>(c.W) * 3) << c.name;
        // The masks, in contrast, are packed: one value per region pixel, indexed by iy * width +
        // ix.
        EXPECT_EQ(region->ellipseMask.size(), static_cast<size_t>(c.width) * c.height) << c.name;
    }
    const std::vector<float> frame = grey_frame(1920, 1080, 0.3f);
    const auto worked = build_face_region(frame, 1920, 1080, {900, 400, 1100, 650, 0.9f}, compute_veil_scale(1920), Look::CinemaBokeh);
    EXPECT_EQ(worked->faceWidth, 200.0f);
    EXPECT_EQ(worked->faceHeight, 250.0f);
    EXPECT_EQ(worked->centerX, 1000.0f);
    EXPECT_EQ(worked->centerY, 525.0f);
    const auto left = build_face_region(frame, 1920, 1080, {0, 500, 60, 580, 0.9f}, compute_veil_scale(1920), Look::CinemaBokeh);
    EXPECT_EQ(left->centerX, 30.0f);  // the ellipse keeps its centre even though the frame cuts the region
}

TEST(BuildFaceRegion, NarrowOrBogusRegionsAreSkipped)
{
    // The frame itself is 7 pixels wide, so no clipped region can be wider, and that is too narrow
    // to process. The next case does the same for the height.
    const std::vector<float> narrow = grey_frame(7, 100, 0.3f);
    EXPECT_FALSE(build_face_region(narrow, 7, 100, {1, 40, 6, 60, 0.9f}, compute_veil_scale(7), Look::CinemaBokeh).has_value());
    const std::vector<float> low = grey_frame(100, 7, 0.3f);
    EXPECT_FALSE(build_face_region(low, 100, 7, {40, 1, 60, 6, 0.9f}, compute_veil_scale(100), Look::CinemaBokeh).has_value());
    const std::vector<float> frame = grey_frame(64, 64, 0.3f);
    const float nan = std::nanf("");
    const float inf = INFINITY;
    // A NaN or infinite corner has to be refused, since no pixel range can be derived from it.
    EXPECT_FALSE(build_face_region(frame, 64, 64, {nan, 10, 30, 30, 0.9f}, compute_veil_scale(64), Look::CinemaBokeh).has_value());
    EXPECT_FALSE(build_face_region(frame, 64, 64, {10, 10, inf, 30, 0.9f}, compute_veil_scale(64), Look::CinemaBokeh).has_value());
    // This box is finite but lies far to the left of the frame, so clipping leaves nothing.
    EXPECT_FALSE(build_face_region(frame, 64, 64, {-500, 10, -400, 30, 0.9f}, compute_veil_scale(64), Look::CinemaBokeh).has_value());
}

TEST(BuildFaceRegion, EdgeWidthFollowsTheLook)
{
    const std::vector<float> frame = grey_frame(200, 200, 0.3f);
    const struct {
        Look look;
        float edge;
    } rows[] = {{Look::CinemaBokeh, 0.32f}, {Look::FrostedGlass, 0.32f}, {Look::NaturalVeil, 0.44f},
                {Look::FrostMosaic, 0.32f}, {Look::SoftHalo, 0.49999994f}};
    // The edge width is the span of elliptic radius over which the ellipse mask fades out. The
    // comparison is exact, so SoftHalo needs the float just below 0.5 that the table gives; 0.5f
    // would fail.
    for (const auto& row : rows) {
        const auto region = build_face_region(frame, 200, 200, {80, 80, 120, 130, 0.9f}, compute_veil_scale(200), row.look);
        ASSERT_TRUE(region.has_value());
        EXPECT_EQ(region->edgeWidth, row.edge) << static_cast<int>(row.look);
    }
}

// r as the masks see it, for checks that pick pixels by their elliptic radius.
float elliptic_radius(const FaceRegion& fr, int ix, int iy)
{
    // Region coordinates are moved into frame coordinates first, because the centre is stored in
    // those. The result is 1 on the ellipse itself: with centre y 110 and radiusY 58, the pixel
    // straight below the centre at y = 168 has r = 1.
    const float ny = (static_cast<float>(fr.y0 + iy) - fr.centerY) / fr.radiusY;
    const float nx = (static_cast<float>(fr.x0 + ix) - fr.centerX) / fr.radiusX;
    return std::sqrt((nx * nx) + (ny * ny));
}

TEST(BuildFaceRegion, MasksOnADarkAndALightFace)
{
    const int W = 320, H = 240;
    const FaceBox box{120, 60, 200, 160, 0.9f};
    for (const float level : {0.0f, 0.5f}) {
        const std::vector<float> frame = grey_frame(W, H, level);
        const auto region = build_face_region(frame, W, H, box, compute_veil_scale(W), Look::CinemaBokeh);
        ASSERT_TRUE(region.has_value());
        const FaceRegion& fr = *region;
        // The falloff is not stored in the region; it is made from the region one row at a time,
        // into a buffer the caller provides.
        HaloFalloff halo(fr);
        std::vector<float> halo_row(static_cast<size_t>(fr.width));
        for (int iy = 0; iy < fr.height; ++iy) {
            halo.row(iy, 0, fr.width, halo_row.data());
            for (int ix = 0; ix < fr.width; ++ix) {
                const size_t k = static_cast<size_t>(iy) * fr.width + ix;
                const float r = elliptic_radius(fr, ix, iy);
                const float ny = (static_cast<float>(fr.y0 + iy) - fr.centerY) / fr.radiusY;
                // Row 0 is at the top, so a negative ny lies above the centre. With centre y 110
                // and radiusY 58 the limit is 110 - 26.1 = 83.9, so frame rows up to 83 count as
                // upper.
                const bool upper = ny < -0.45f;
                if (r <= 0.92f) {
                    EXPECT_EQ(fr.ellipseMask[k], 1.0f);
                    EXPECT_EQ(halo_row[ix], 1.0f);
                }
                // The mask is full up to 0.92 and has faded to 0 one edge width later, at 1.24 for
                // this look. Pixels in between are not checked here.
                if (r >= 0.92f + 0.32f) {
                    EXPECT_EQ(fr.ellipseMask[k], 0.0f);
                }
                if (level == 0.0f) {
                    // Darkness counts less in the upper part of the face. It lowers the blur
                    // weight as 1 - 0.88 * dark: 1 - 0.88 = 0.12 in the lower part and 1 - 0.88 *
                    // 0.45 = 0.604 in the upper.
                    EXPECT_EQ(fr.darkWeight[k], upper ? 0.45f : 1.0f);
                    if (r <= 1.04f) {
                        EXPECT_NEAR(fr.blurWeight[k], upper ? 0.604f : 0.12f, 1e-6f);
                    }
                } else {
                    EXPECT_EQ(fr.darkWeight[k], 0.0f);
                    if (r <= 1.04f) {
                        EXPECT_EQ(fr.blurWeight[k], 1.0f);
                    }
                }
                // The blur weight stops abruptly at 1.04, whereas the ellipse mask still fades out
                // to 1.24.
                if (r > 1.04f) {
                    EXPECT_EQ(fr.blurWeight[k], 0.0f);
                }
            }
        }
        // The ring colour, for a look that reads it.
        const auto halo_region = build_face_region(frame, W, H, box, compute_veil_scale(W), Look::SoftHalo);
        ASSERT_TRUE(halo_region.has_value());
        if (level == 0.0f) {  // no ring pixel is light enough
            // With no usable ring pixel the region takes this fixed colour instead of an average.
            EXPECT_EQ(halo_region->ringColor[0], 0.25f);
            EXPECT_EQ(halo_region->ringColor[1], 0.24f);
            EXPECT_EQ(halo_region->ringColor[2], 0.23f);
        } else {
            EXPECT_EQ(halo_region->ringColor[0], 0.5f);
            EXPECT_EQ(halo_region->ringColor[2], 0.5f);
        }
    }
}

TEST(BuildFaceRegion, RingColourNeedsMoreThanEightPixels)
{
    const int W = 320, H = 240;
    const FaceBox box{120, 60, 200, 160, 0.9f};
    const VeilScale vs = compute_veil_scale(W);
    // Find ring pixels of a black frame, then light up 8 or 9 of them.
    const auto probe = build_face_region(grey_frame(W, H, 0.0f), W, H, box, vs, Look::CinemaBokeh);
    ASSERT_TRUE(probe.has_value());
    std::vector<std::pair<int, int>> ring;
    for (int iy = 0; iy < probe->height && ring.size() < 9; ++iy)
        for (int ix = 0; ix < probe->width && ring.size() < 9; ++ix) {
            const float r = elliptic_radius(*probe, ix, iy);
            // The ring that supplies the colour lies outside the face, between 1.15 and 1.65
            // radii.
            if (r >= 1.15f && r <= 1.65f)
                ring.emplace_back(probe->x0 + ix, probe->y0 + iy);
        }
    ASSERT_EQ(ring.size(), 9u);
    for (size_t lit : {8u, 9u}) {
        std::vector<float> frame = grey_frame(W, H, 0.0f);
        float sum_r = 0.0f;
        for (size_t i = 0; i < lit; ++i) {
            float* p = &frame[(static_cast<size_t>(ring[i].second) * W + ring[i].first) * 3];
            // Each lit pixel gets its own red, so leaving one out or counting one twice changes
            // the average. For nine pixels the reds run from 0.50 to 0.58 and average 0.54.
            p[0] = 0.5f + 0.01f * static_cast<float>(i);
            p[1] = 0.6f;
            p[2] = 0.7f;
            // The sum runs in scan order, row by row. Float addition depends on the order, and the
            // exact comparison below relies on it.
            sum_r += p[0];
        }
        const auto region = build_face_region(frame, W, H, box, vs, Look::FrostedGlass);
        if (lit == 8) {
            EXPECT_EQ(region->ringColor[0], 0.25f);
            EXPECT_EQ(region->ringColor[1], 0.24f);
        } else {
            // Dividing by 9 also shows that the black ring pixels are left out of the average and
            // do not darken it.
            EXPECT_EQ(region->ringColor[0], sum_r / 9.0f);
            EXPECT_FLOAT_EQ(region->ringColor[1], 0.6f);
            EXPECT_FLOAT_EQ(region->ringColor[2], 0.7f);
        }
    }
}

TEST(BuildFaceRegion, BlurWeightFallsBackToEllipseWhenAlmostNoneIsLeft)
{
    // The face centre lies left of the frame: the clipped region holds only pixels beyond
    // r = 1.04, where the blur weight is 0, but the ellipse mask reaches in.
    const int W = 200, H = 200;
    // The centre is at x = -63 and radiusX is 56, so column 0 on the centre row has r = 63 / 56 =
    // 1.125: past 1.04, but still inside the mask's fade, which ends at 1.24.
    const auto region =
        build_face_region(grey_frame(W, H, 0.4f), W, H, {-113, 50, -13, 150, 0.9f}, compute_veil_scale(W), Look::CinemaBokeh);
    ASSERT_TRUE(region.has_value());
    EXPECT_EQ(region->x0, 0);
    EXPECT_EQ(region->blurWeight, region->ellipseMask);
    float max_a = 0.0f;
    for (float a : region->ellipseMask)
        max_a = std::max(max_a, a);
    // Without this check, two masks full of zeros would also pass the equality above.
    EXPECT_GT(max_a, 0.0f);
}

// On the four-lane and, where the CPU has it, the eight-lane code; regions of several widths end
// on every remainder of the lane groups; the frame holds NaN, infinities, negative and huge
// values here and there.
TEST(BuildFaceRegion, MatchesPlainFormulaBitForBit)
{
    const int W = 200, H = 150;
    std::vector<float> frame = veil_test::synthetic_frame(W, H, 17);
    const float specials[] = {std::nanf(""), -std::nanf(""), INFINITY, -INFINITY, -0.0f, -0.4f, 3.0e38f};
    // A step of 97 is not a multiple of 3, so successive special values land on different
    // channels, and each kind reaches R, G and B in turn.
    for (size_t e = 5; e < frame.size(); e += 97)
        frame[e] = specials[(e / 97) % (sizeof specials / sizeof specials[0])];
    const VeilScale vs = compute_veil_scale(W);
    const FaceBox boxes[] = {{60, 30, 130, 120, 0.9f}, {0, 0, 40, 50, 0.8f}, {170, 100, 199, 149, 0.7f},
                             {0, 0, 34, 50, 0.8f},     {0, 0, 35, 50, 0.8f},     {0, 0, 36, 50, 0.8f},
                             {0, 0, 37, 50, 0.8f}};  // region widths 190, 74, 62, 67, 68, 69, 71
    // False keeps to the four-lane code, which is always tested; true is added only where the CPU
    // can run the wider code.
    std::vector<bool> settings = {false};
    if (wide_blur_available())
        settings.push_back(true);
    for (bool wide : settings) {
        allow_wide_blur(wide);
        for (const FaceBox& box : boxes)
            for (const auto& [look, preset] : {std::pair<Look, const char*>{Look::CinemaBokeh, "P1"},
                                               {Look::NaturalVeil, "P3"}, {Look::SoftHalo, "P5"}}) {
                SCOPED_TRACE(testing::Message() << preset << " wide " << wide << " box at " << box.x1);
                const auto got = build_face_region(frame, W, H, box, vs, look);
                ref::Region want;
                // The reference picks its settings by preset name, so each look in the loop has to
                // be paired with the matching name.
                ASSERT_TRUE(ref::build_region(frame, W, H, box, vs, preset, want));
                ASSERT_TRUE(got.has_value());
                EXPECT_EQ(got->x0, want.x0);
                EXPECT_EQ(got->width, want.width);
                // The reference holds a packed copy of the pixels while orig_row steps through the
                // frame, so the rows are compared one by one. Comparing bytes lets the planted NaN
                // values match.
                for (int iy = 0; iy < got->height; ++iy)
                    ASSERT_EQ(std::memcmp(got->orig_row(iy), &want.orig[static_cast<size_t>(iy) * want.width * 3],
                                          static_cast<size_t>(want.width) * 3 * sizeof(float)),
                              0)
                        << "row " << iy;
                EXPECT_TRUE(veil_test::same_bits(got->ellipseMask, want.ellipseMask)) << preset;
                EXPECT_TRUE(veil_test::same_bits(got->blurWeight, want.blurWeight)) << preset;
                EXPECT_TRUE(veil_test::same_bits(got->darkWeight, want.darkWeight)) << preset;
                // The ring colour is compared only for looks that use it.
                if (look_traits(look).ring_colour) {
                    EXPECT_EQ(std::memcmp(got->ringColor, want.ringColor, sizeof want.ringColor), 0) << preset;
                }
                // The halo falloff, made row by row: whole rows, and parts of rows that leave out
                // the columns whose mirror images come first.
                HaloFalloff halo(*got);
                const int w = got->width;
                // Each pair is a first column and an end column that is not included. For a width
                // of 74 they are 0 to 74, 24 to 60, 37 to 38 and 71 to 74.
                const int parts[][2] = {{0, w}, {w / 3, w - w / 5}, {w / 2, w / 2 + 1}, {w - 3, w}};
                for (const auto& part : parts)
                    for (int iy = 0; iy < got->height; ++iy) {
                        std::vector<float> row(static_cast<size_t>(part[1] - part[0]));
                        halo.row(iy, part[0], part[1], row.data());
                        // The reference holds the falloff for the whole region, so the part's
                        // first column is added; row() writes its output from index 0.
                        const float* expected = &want.haloFalloff[static_cast<size_t>(iy) * w + part[0]];
                        ASSERT_EQ(std::memcmp(row.data(), expected, row.size() * sizeof(float)), 0)
                            << preset << " row " << iy << " columns " << part[0] << " to " << part[1];
                    }
            }
    }
    // Later tests in the same process should again run with the wider code allowed.
    allow_wide_blur(true);
}

}  // namespace
