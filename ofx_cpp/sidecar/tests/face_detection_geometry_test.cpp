// Detection image size, sampling and encoding, and the letterbox into the network input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "detection/face_detection.h"
#include "detection/face_detection_steps.h"
#include "detection/planar_resize.h"
#include "mat.h"
#include "srgb.h"

using namespace vantorelle::sidecar;

// Width is capped at 960 and the height follows by rounding, with a minimum of 1: 1920 * 960 /
// 1080 = 1706.7 becomes 1707, and 2 * 960 / 4096 = 0.47 becomes 1. The longer side is then scaled
// to 640, enlarging small images as well. When the vertical border is odd, the extra row goes to
// the bottom: 640 - 337 = 303 splits into 151 and 152.
TEST(FaceDetectionGeometry, FrameSizesToDetectionImageAndLetterbox)
{
    struct Case {
        int W, H;
        int Wd, Hd;
        float s;
        int Wr, Hr, top, bottom, left, right;
    };
    const Case cases[] = {
        {1920, 1080, 960, 540, 640.0f / 960.0f, 640, 360, 140, 140, 0, 0},
        {4096, 2160, 960, 506, 640.0f / 960.0f, 640, 337, 151, 152, 0, 0},
        {1080, 1920, 960, 1707, 640.0f / 1707.0f, 360, 640, 0, 0, 140, 140},
        {720, 480, 720, 480, 640.0f / 720.0f, 640, 427, 106, 107, 0, 0},
        {4096, 2, 960, 1, 640.0f / 960.0f, 640, 1, 319, 320, 0, 0},
        {1, 1, 1, 1, 640.0f, 640, 640, 0, 0, 0, 0},
        {4096, 40, 960, 9, 640.0f / 960.0f, 640, 6, 317, 317, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.W << " x " << c.H);
        const DetectionSize d = detection_size(c.W, c.H);
        EXPECT_EQ(d.width, c.Wd);
        EXPECT_EQ(d.height, c.Hd);
        const Letterbox lb = letterbox_for(d.width, d.height);
        // Exact comparison works because the expected value is written as the same float division.
        EXPECT_EQ(lb.s, c.s);
        EXPECT_EQ(lb.resized_width, c.Wr);
        EXPECT_EQ(lb.resized_height, c.Hr);
        EXPECT_EQ(lb.top, c.top);
        EXPECT_EQ(lb.bottom, c.bottom);
        EXPECT_EQ(lb.left, c.left);
        EXPECT_EQ(lb.right, c.right);

        // The content does not matter here. The image builder has to arrive at the same size as
        // detection_size, since the letterbox is computed from that size.
        const std::vector<float> working(static_cast<size_t>(c.W) * c.H * 3, 0.5f);
        const DetectionImage image = build_detection_image(working, c.W, c.H);
        EXPECT_EQ(image.width, c.Wd);
        EXPECT_EQ(image.height, c.Hd);
        EXPECT_EQ(image.pixels.size(), static_cast<size_t>(c.Wd) * c.Hd * 3);
    }
}

// The detection image holds the sRGB encoding of the working image, as the plain formula gives it.
TEST(FaceDetectionGeometry, DetectionBytesFollowTheSrgbFormula)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float v;
        int byte;
    };
    // NaN and everything below 0 become 0, and everything above 1 becomes 255. The value 0.0031308
    // sits at the end of the linear part of the curve: 0.0031308 * 12.92 * 255 is about 10.3, so
    // byte 10.
    const Case fixed[] = {{0.0f, 0},   {-0.5f, 0}, {-inf, 0},  {nan, 0},    {1.0f, 255},
                          {7.5f, 255}, {inf, 255}, {0.0031308f, 10}};
    for (const Case& c : fixed) EXPECT_EQ(detection_byte(c.v), c.byte) << c.v;
    // Every byte's boundary region and a sweep over [0, 1].
    for (int i = 0; i <= 100000; i++) {
        // Steps of 0.00001 cover the range evenly, but they can pass over the exact float where a
        // byte changes; the next loop looks closely at those places.
        const float v = static_cast<float>(i) / 100000.0f;
        ASSERT_EQ(detection_byte(v), vantorelle::linear_to_srgb(v)) << v;
    }
    for (int b = 1; b < 256; b++) {
        // Rounding switches from b - 1 to b at b - 0.5. For b up to 10 this lies on the linear
        // part of the curve (9.5 / 255 is about 0.037), from 11 on in the power part (10.5 / 255
        // is about 0.041).
        const float c = static_cast<float>(b) - 0.5f;
        // the linear value whose encoding lands right at the boundary between b - 1 and b
        float v = c / 255.0f <= 0.04045f ? (c / 255.0f) / 12.92f : std::pow((c / 255.0f + 0.055f) / 1.055f, 2.4f);
        // The computed boundary is itself rounded, so eight neighbouring floats are tried,
        // starting at it and going up.
        for (int k = 0; k < 8; k++) {
            ASSERT_EQ(detection_byte(v), vantorelle::linear_to_srgb(v)) << v;
            v = std::nextafter(v, 2.0f);
        }
    }
}

// The step is 2400 / 960 = 2.5 source columns, truncated: target 1 reads column 2 and target 3
// reads column 7. Rounding or half-pixel centres would pick other columns and give different red
// bytes along the ramp.
TEST(FaceDetectionGeometry, NearestSamplingAndBgrOrder)
{
    // 2400 x 3 frame: each pixel's R holds its column, G its row, B a constant; linear values
    // chosen so their encoding is easy to tell apart.
    const int W = 2400, H = 3;
    std::vector<float> working(static_cast<size_t>(W) * H * 3);
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++) {
            float* px = &working[(static_cast<size_t>(y) * W + x) * 3];
            px[0] = static_cast<float>(x) / (W - 1);
            px[1] = static_cast<float>(y) / (H - 1);
            px[2] = 0.25f;
        }
    }
    const DetectionImage image = build_detection_image(working, W, H);
    // The sizes are asserted first because the loop below indexes the pixels by them.
    ASSERT_EQ(image.width, 960);
    ASSERT_EQ(image.height, 1);  // 960 * 3 / 2400 = 1.2
    for (int dx = 0; dx < 960; dx++) {
        const int sx = dx * W / 960;  // top-left of the cell, no half-pixel offset
        const unsigned char* px = &image.pixels[static_cast<size_t>(dx) * 3];
        EXPECT_EQ(px[0], vantorelle::linear_to_srgb(0.25f)) << "blue first";
        EXPECT_EQ(px[1], vantorelle::linear_to_srgb(0.0f)) << "row 0 is sampled";
        ASSERT_EQ(px[2], vantorelle::linear_to_srgb(static_cast<float>(sx) / (W - 1))) << dx;
    }

    // A frame at most 960 wide is taken pixel for pixel.
    const int w2 = 5, h2 = 4;
    std::vector<float> small(static_cast<size_t>(w2) * h2 * 3);
    // The 60 values all differ, so a swapped channel or a shifted pixel shows up in the
    // comparison.
    for (size_t i = 0; i < small.size(); i++) small[i] = static_cast<float>(i) / small.size();
    const DetectionImage same = build_detection_image(small, w2, h2);
    ASSERT_EQ(same.width, w2);
    ASSERT_EQ(same.height, h2);
    for (size_t p = 0; p < static_cast<size_t>(w2) * h2; p++) {
        // The working image is stored as RGB and the detection image as BGR, so channels 0 and 2
        // trade places and green stays.
        EXPECT_EQ(same.pixels[p * 3 + 0], vantorelle::linear_to_srgb(small[p * 3 + 2]));
        EXPECT_EQ(same.pixels[p * 3 + 1], vantorelle::linear_to_srgb(small[p * 3 + 1]));
        EXPECT_EQ(same.pixels[p * 3 + 2], vantorelle::linear_to_srgb(small[p * 3 + 0]));
    }

    // Tall frames keep their aspect ratio; rows are sampled at dy * H / Hd.
    const int w3 = 2000, h3 = 4000;
    std::vector<float> tall(static_cast<size_t>(w3) * h3 * 3, 0.0f);
    // Only green is set, to 1 on odd rows. The row step is 4000 / 1920, about 2.08, so target row
    // 12 reads source row 25. A plain step of 2 would read even rows only and never see a 1.
    for (int y = 0; y < h3; y++) tall[static_cast<size_t>(y) * w3 * 3 + 1] = y % 2 ? 1.0f : 0.0f;
    const DetectionImage t = build_detection_image(tall, w3, h3);
    ASSERT_EQ(t.width, 960);
    ASSERT_EQ(t.height, 1920);
    for (int dy = 0; dy < 1920; dy++) {
        const int sy = dy * h3 / 1920;
        ASSERT_EQ(t.pixels[static_cast<size_t>(dy) * 960 * 3 + 1], sy % 2 ? 255 : 0) << dy;
    }
}

// One pixel carries all three kinds of bad value. They are given as red, green, blue and come back
// in reverse order.
TEST(FaceDetectionGeometry, FloatFramesOutOfRange)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> working = {2.0f, -1.0f, nan};
    const DetectionImage image = build_detection_image(working, 1, 1);
    ASSERT_EQ(image.pixels.size(), 3u);
    EXPECT_EQ(image.pixels[0], 0) << "NaN blue";
    EXPECT_EQ(image.pixels[1], 0) << "negative green";
    EXPECT_EQ(image.pixels[2], 255) << "red above 1";
    // A 4 x 4 frame needs 48 values and gets none. The answer is an image of width 0, not a read
    // past the end of the vector.
    EXPECT_EQ(build_detection_image({}, 4, 4).width, 0) << "a working image that is too small";
}

// The resize written as float planes gives the bytes of ncnn's resize_bilinear_c3, for shrinking
// and growing, widths around the four-target step and its edge taps, one-pixel sources and
// targets; images of random bytes, of 255 everywhere (the largest sums) and of 0/255 columns.
// Values between the planes' rows stay as they were.
TEST(FaceDetectionGeometry, PlanarResizeEqualsNcnnResize)
{
    // The list includes an unchanged size (640 x 480), where the resize must reproduce the source
    // bytes, and 641 to 639, where the sampling positions drift slowly across the row.
    const struct {
        int srcw, srch, w, h;
    } cases[] = {{960, 540, 640, 360}, {960, 506, 640, 337}, {960, 1707, 360, 640}, {720, 480, 640, 427},
                 {960, 1, 640, 1},     {1, 1, 5, 5},         {2, 2, 1, 1},          {3, 1, 17, 1},
                 {7, 5, 13, 3},        {9, 9, 4, 4},         {13, 11, 11, 7},       {31, 2, 30, 1},
                 {1, 7, 9, 3},         {5, 4, 640, 512},     {641, 3, 639, 2},      {640, 480, 640, 480}};
    // No byte converts to NaN, so any stray write between the rows replaces the sentinel and is
    // noticed. NaN is not equal to itself, so the check below uses isnan.
    const float sentinel = std::numeric_limits<float>::quiet_NaN();
    // A fixed seed makes every run use the same images. The state carries on from case to case, so
    // the random images differ, and unsigned overflow simply wraps.
    std::uint32_t state = 7u;
    for (const auto& c : cases) {
        for (int content = 0; content < 3; content++) {
            SCOPED_TRACE(testing::Message() << c.srcw << " x " << c.srch << " to " << c.w << " x " << c.h
                                            << ", content " << content);
            std::vector<unsigned char> src(static_cast<size_t>(c.srcw) * c.srch * 3);
            for (size_t i = 0; i < src.size(); i++) {
                state = state * 1664525u + 1013904223u;
                // The top eight bits are taken because the low bits of this kind of generator
                // repeat after short periods.
                src[i] = content == 0 ? static_cast<unsigned char>(state >> 24)
                         : content == 1 ? 255
                                        : ((i / 3) % 2 ? 255 : 0);
            }
            std::vector<unsigned char> expected(static_cast<size_t>(c.w) * c.h * 3);
            ncnn::resize_bilinear_c3(src.data(), c.srcw, c.srch, expected.data(), c.w, c.h);

            // Three spare floats follow each row, so a routine that writes whole groups past the
            // row's end, or takes the width for the pitch, is caught.
            const size_t pitch = static_cast<size_t>(c.w) + 3;
            std::vector<float> out(3 * pitch * c.h, sentinel);
            float* const planes[3] = {out.data(), out.data() + pitch * c.h, out.data() + 2 * pitch * c.h};
            resize_bilinear_c3_to_planes(src.data(), c.srcw, c.srch, c.w, c.h, planes, pitch);
            int wrong = 0;
            for (int q = 0; q < 3; q++)
                for (int y = 0; y < c.h; y++)
                    for (size_t x = 0; x < pitch; x++) {
                        // The result is planar and the reference is interleaved, so channel q of a
                        // pixel is compared with byte q of its triple. Bytes are exact as floats,
                        // which allows plain equality.
                        const float got = planes[q][y * pitch + x];
                        const bool ok = x < static_cast<size_t>(c.w)
                                            ? got == static_cast<float>(expected[(y * c.w + x) * 3 + q])
                                            : std::isnan(got);
                        // Every wrong value is counted but only the first five are printed, since
                        // one mistake in the resize could otherwise report hundreds of thousands
                        // of them.
                        if (!ok && wrong++ < 5)
                            ADD_FAILURE() << "plane " << q << " (" << x << ", " << y << "): " << got;
                    }
            EXPECT_EQ(wrong, 0);
        }
    }
}

// The network input written straight into the bordered matrix equals what the plain steps give:
// the resize and import of from_pixels_resize, then copy_make_border with zeros.
TEST(FaceDetectionGeometry, NetworkInputEqualsResizeThenBorder)
{
    // The 640 x 640 case needs neither resize nor border, and 640 x 480 needs only the border. The
    // others also scale, up for 1 x 1 and 5 x 4 and down for the rest.
    const struct {
        int Wd, Hd;
    } cases[] = {{960, 540}, {960, 506}, {960, 1707}, {720, 480}, {640, 480}, {640, 640}, {1, 1}, {960, 1}, {5, 4}, {960, 9}};
    std::uint32_t state = 99u;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Wd << " x " << c.Hd);
        DetectionImage image;
        image.width = c.Wd;
        image.height = c.Hd;
        image.pixels.resize(static_cast<size_t>(c.Wd) * c.Hd * 3);
        for (unsigned char& b : image.pixels) {
            state = state * 1664525u + 1013904223u;
            b = static_cast<unsigned char>(state >> 24);
        }
        const Letterbox lb = letterbox_for(c.Wd, c.Hd);
        // PIXEL_BGR keeps the channels in their stored order, so plane 0 is blue in both results.
        const ncnn::Mat resized = ncnn::Mat::from_pixels_resize(image.pixels.data(), ncnn::Mat::PIXEL_BGR, c.Wd, c.Hd,
                                                                lb.resized_width, lb.resized_height);
        ncnn::Mat expected;
        ncnn::copy_make_border(resized, expected, lb.top, lb.bottom, lb.left, lb.right, ncnn::BORDER_CONSTANT, 0.0f,
                               ncnn::Option());
        const ncnn::Mat got = network_input(image, lb);
        // The shapes must agree before the memory comparison, which takes its length from one
        // matrix and reads both.
        ASSERT_EQ(got.dims, expected.dims);
        ASSERT_EQ(got.w, expected.w);
        ASSERT_EQ(got.h, expected.h);
        ASSERT_EQ(got.c, expected.c);
        ASSERT_EQ(got.cstep, expected.cstep);
        // Channels are compared one at a time because ncnn places them cstep floats apart, which
        // can be more than w * h; any padding between them is left out. The comparison is bit for
        // bit, so even 0 and -0 would count as different.
        for (int q = 0; q < got.c; q++)
            EXPECT_EQ(std::memcmp(got.channel(q).data, expected.channel(q).data, sizeof(float) * got.w * got.h), 0)
                << "channel " << q;
    }
}
