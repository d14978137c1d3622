// Decoding one stride, the size guard on the network's outputs, and overlap suppression.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "detection/face_detection_steps.h"
#include "mat.h"

using namespace vantorelle::sidecar;

namespace {

// Outputs of one stride with every cell empty; cells are set one by one.
struct StrideData {
    // Cells per side of the grid: 20 at stride 32, 40 at stride 16, 80 at stride 8. It is declared
    // before the vectors because members are initialised in declaration order and their sizes are
    // computed from it.
    int n;
    std::vector<float> cls, obj, box;
    StrideData(int stride, int box_width = 4)
        : n(640 / stride), cls(n * n, 0.0f), obj(n * n, 0.0f), box(static_cast<size_t>(n) * n * box_width, 0.0f)
    {
    }
    // Cells are stored row by row, so row 5, column 7 at stride 32 is index 5 * 20 + 7 = 107. The
    // box_width given here must equal the constructor's, or the offsets land in another cell's
    // row. Values past the fourth in a wider row stay 0.
    void set(int r, int c, float cls_v, float obj_v, float dx, float dy, float dw, float dh, int box_width = 4)
    {
        const size_t idx = static_cast<size_t>(r) * n + c;
        cls[idx] = cls_v;
        obj[idx] = obj_v;
        float* b = &box[idx * box_width];
        b[0] = dx;
        b[1] = dy;
        b[2] = dw;
        b[3] = dh;
    }
};

// The float obj whose square root is exactly the threshold 0.52f (with cls 1).
float obj_at_threshold()
{
    // Squaring rounds, so the root of this product need not be exactly 0.52f. The loops try up to
    // four floats above it, then walk back down to four below. A miss is not reported here; the
    // caller has to assert the result.
    float v = 0.52f * 0.52f;
    for (int i = 0; i < 4 && std::sqrt(v) != 0.52f; i++) v = std::nextafter(v, 1.0f);
    for (int i = 0; i < 8 && std::sqrt(v) != 0.52f; i++) v = std::nextafter(v, 0.0f);
    return v;
}

}  // namespace

// In the first case the centre is ((3 + 0.5) * 32, (2 + 0.25) * 32) = (112, 72), and half a stride
// each way gives 96..128 by 56..88. In the wide case y runs from 312 to 344 in the network input;
// taking off the border of 140 and dividing by 0.5 gives 344..408.
TEST(FaceDetectionDecode, BoxGeometryAndLetterboxOffsets)
{
    struct Case {
        const char* what;
        int Wd, Hd, stride, r, c;
        float dx, dy;
        FaceBox expect;
    };
    // dw = dh = 0 gives a box of one stride; e^0 is exactly 1.
    const Case cases[] = {
        {"square image, no border", 640, 640, 32, 2, 3, 0.5f, 0.25f, {96, 56, 128, 88, 1}},
        {"wide image, top border 140, s 0.5", 1280, 720, 32, 10, 3, 0.5f, 0.25f, {192, 344, 256, 408, 1}},
        {"stride 8", 640, 640, 8, 79, 0, 0.0f, 0.5f, {0, 632, 4, 639, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StrideData d(c.stride);
        d.set(c.r, c.c, 1.0f, 1.0f, c.dx, c.dy, 0.0f, 0.0f);
        // The width runs from -12 to 12 and is clipped to 0..12, still wide enough. That leaves
        // the height, clipped from 632..640 to 632..639, as the only reason for rejection.
        if (c.stride == 8) d.box[(static_cast<size_t>(c.r) * d.n + c.c) * 4 + 2] = std::log(3.0f);  // 24 wide
        std::vector<FaceBox> out;
        decode_stride(d.cls.data(), d.obj.data(), d.box.data(), 4, c.stride, letterbox_for(c.Wd, c.Hd), c.Wd, c.Hd,
                      out);
        if (c.stride == 8) {
            // the box is 24 x 8 and is clipped at the bottom: too low to count
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].x1, c.expect.x1);
        EXPECT_EQ(out[0].y1, c.expect.y1);
        EXPECT_EQ(out[0].x2, c.expect.x2);
        EXPECT_EQ(out[0].y2, c.expect.y2);
        EXPECT_EQ(out[0].score, 1.0f);
    }
}

// The score is the square root of cls * obj after each is clamped to 0..1. Without the clamp, 3
// and 2 would score about 2.45, and -1 with 1 would give the root of a negative number.
TEST(FaceDetectionDecode, ScoreAndSizeThresholds)
{
    const float at = obj_at_threshold();
    ASSERT_EQ(std::sqrt(at), 0.52f);
    // Steps down one float at a time to the largest value whose root is under the threshold, so
    // the two threshold cases differ as little as floats allow.
    float below = at;
    while (std::sqrt(below) >= 0.52f) below = std::nextafter(below, 0.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        float cls, obj;
        int Wd;  // the image is Wd x Wd; a huge box is clipped to it
        size_t expected;
    };
    // Boxes are clipped to the last pixel index, not to the image width. An 11-pixel image
    // therefore leaves 0..10, which is 10 wide and kept, while a 10-pixel image leaves 0..9, which
    // is dropped.
    const Case cases[] = {
        {"score exactly 0.52", 1.0f, at, 640, 1},
        {"score just below", 1.0f, below, 640, 0},
        {"scores above 1 are clamped", 3.0f, 2.0f, 640, 1},
        {"negative scores are clamped to 0", -1.0f, 1.0f, 640, 0},
        {"a score that is not a number", nan, 1.0f, 640, 0},
        {"clipped to exactly 10 x 10", 1.0f, 1.0f, 11, 1},
        {"clipped to 9 x 9", 1.0f, 1.0f, 10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StrideData d(32);
        d.set(10, 10, c.cls, c.obj, 0.0f, 0.0f, 10.0f, 10.0f);  // e^10 strides: covers everything
        std::vector<FaceBox> out;
        decode_stride(d.cls.data(), d.obj.data(), d.box.data(), 4, 32, letterbox_for(c.Wd, c.Wd), c.Wd, c.Wd, out);
        ASSERT_EQ(out.size(), c.expected);
        if (!out.empty()) {
            EXPECT_EQ(out[0].x1, 0.0f);
            EXPECT_EQ(out[0].x2, static_cast<float>(c.Wd - 1));
        }
    }
    // Box offsets that are not numbers never make a candidate.
    StrideData d(16);
    // Both scores are full and the width and height are valid, so only the NaN offset can reject
    // this cell.
    d.set(3, 3, 1.0f, 1.0f, nan, 0.0f, 1.0f, 1.0f);
    std::vector<FaceBox> out;
    decode_stride(d.cls.data(), d.obj.data(), d.box.data(), 4, 16, letterbox_for(640, 640), 640, 640, out);
    EXPECT_TRUE(out.empty());
}

TEST(FaceDetectionDecode, CellsComeOutRowByRowAndUseBoxRowWidth)
{
    // Box rows of 10 values (as the landmark outputs have): only the first four are read.
    StrideData d(32, 10);
    // The cells are set out of grid order on purpose: the result has to follow the grid, not the
    // order of these calls or the scores.
    d.set(5, 7, 1.0f, 0.81f, 0.0f, 0.0f, 1.0f, 1.0f, 10);
    d.set(5, 2, 1.0f, 0.64f, 0.0f, 0.0f, 1.0f, 1.0f, 10);
    d.set(1, 15, 1.0f, 0.25f, 0.0f, 0.0f, 1.0f, 1.0f, 10);
    // With objectness 0 the cell must drop out on its score. Its size would be e^99 strides, which
    // does not fit in a float.
    d.set(0, 0, 1.0f, 0.0f, 99.0f, 99.0f, 99.0f, 99.0f, 10);
    std::vector<FaceBox> out;
    decode_stride(d.cls.data(), d.obj.data(), d.box.data(), 10, 32, letterbox_for(640, 640), 640, 640, out);
    ASSERT_EQ(out.size(), 2u) << "0.5 is below the threshold";
    EXPECT_FLOAT_EQ(out[0].score, 0.8f) << "row 5 column 2 comes before column 7";
    EXPECT_FLOAT_EQ(out[1].score, 0.9f);
    // The centre is at 7 * 32 = 224 and half the width is 16 * e, about 43.5, so the left edge is
    // near 180.5. Scale 1 and no border leave it unchanged.
    EXPECT_FLOAT_EQ(out[1].x1, (7 * 32) - 0.5f * 32 * std::exp(1.0f));
}

TEST(FaceDetectionDecode, OutputsTooSmallForTheGridAddNothing)
{
    const Letterbox lb = letterbox_for(640, 640);
    // An ncnn::Mat shares its storage when copied, so filling the by-value parameter and returning
    // it hands back the same buffer without copying the values.
    auto filled = [](ncnn::Mat m) {
        m.fill(1.0f);
        return m;
    };
    // The count and the row width are checked separately: 3 x 534 holds 1602 values, more than the
    // 1600 needed, yet its rows are too short for four offsets. Scores may have any shape with
    // enough values, as the flat 20 x 20 case shows.
    struct Case {
        const char* what;
        ncnn::Mat cls, obj, box;
        size_t expected;
    };
    // Stride 32: 400 cells, every cell a full-size candidate (NMS is not applied here).
    const Case cases[] = {
        {"all complete", filled(ncnn::Mat(1, 400)), filled(ncnn::Mat(1, 400)), filled(ncnn::Mat(4, 400)), 400},
        {"class scores short", filled(ncnn::Mat(1, 399)), filled(ncnn::Mat(1, 400)), filled(ncnn::Mat(4, 400)), 0},
        {"objectness short", filled(ncnn::Mat(1, 400)), filled(ncnn::Mat(399)), filled(ncnn::Mat(4, 400)), 0},
        {"box rows of three", filled(ncnn::Mat(1, 400)), filled(ncnn::Mat(1, 400)), filled(ncnn::Mat(3, 534)), 0},
        {"too few box rows", filled(ncnn::Mat(1, 400)), filled(ncnn::Mat(1, 400)), filled(ncnn::Mat(4, 399)), 0},
        {"missing box", filled(ncnn::Mat(1, 400)), filled(ncnn::Mat(1, 400)), ncnn::Mat(), 0},
        {"scores as a flat 20 x 20 plane", filled(ncnn::Mat(20, 20)), filled(ncnn::Mat(400)), filled(ncnn::Mat(4, 400)), 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<FaceBox> out;
        decode_stride_outputs(c.cls, c.obj, c.box, 32, lb, 640, 640, out);
        EXPECT_EQ(out.size(), c.expected);
    }
}

TEST(FaceDetectionDecode, SuppressionKeepsTheBestOfOverlappingBoxes)
{
    struct Case {
        const char* what;
        std::vector<FaceBox> in;
        // Scores identify the survivors, and their order is checked too: highest first.
        std::vector<float> kept_scores;
    };
    const Case cases[] = {
        {"none", {}, {}},
        {"disjoint boxes sorted by score",
         {{0, 0, 10, 10, 0.6f}, {20, 0, 30, 10, 0.9f}, {40, 0, 50, 10, 0.7f}},
         {0.9f, 0.7f, 0.6f}},
        {"IoU exactly 0.35 keeps both", {{0, 0, 10, 10, 0.9f}, {0, 0, 10, 3.5f, 0.8f}}, {0.9f, 0.8f}},
        {"IoU 0.36 suppresses the lower", {{0, 0, 10, 10, 0.8f}, {0, 0, 10, 3.6f, 0.9f}}, {0.9f}},
        {"a suppressed box suppresses nothing",
         {{0, 0, 10, 10, 0.9f}, {3, 0, 13, 10, 0.8f}, {6, 0, 16, 10, 0.7f}},
         {0.9f, 0.7f}},
        {"tiny boxes count at least one pixel", {{0, 0, 0.5f, 0.5f, 0.9f}, {0, 0, 0.5f, 0.5f, 0.8f}}, {0.9f, 0.8f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<FaceBox> kept = suppress_overlaps(c.in);
        ASSERT_EQ(kept.size(), c.kept_scores.size());
        for (size_t i = 0; i < kept.size(); i++) EXPECT_EQ(kept[i].score, c.kept_scores[i]);
    }
    // Equal scores, heavy overlap: exactly one survives, whichever it is.
    const std::vector<FaceBox> tie = suppress_overlaps({{0, 0, 10, 10, 0.7f}, {1, 1, 11, 11, 0.7f}});
    // The boxes share 9 x 9 = 81 of a union of 119, an IoU of about 0.68.
    EXPECT_EQ(tie.size(), 1u);
}
