#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "frame_io.h"
#include "protocol_constants.h"
#include "shared_frame_header.h"

namespace {

using vantorelle::kRegionSize;
using vantorelle::SharedFrameHeader;

float bits_float(std::uint32_t bits)
{
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

std::uint32_t float_bits(float v)
{
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

FrameLayout layout_of(std::uint32_t w, std::uint32_t h, std::uint32_t stride, std::uint32_t fmt,
                      std::uint64_t offset)
{
    FrameLayout l;
    l.width = w;
    l.height = h;
    l.stride = stride;
    l.pixel_format = fmt;
    l.data_offset = offset;
    return l;
}

TEST(FrameLayout, ReadsTheHeaderFields)
{
    std::vector<std::uint8_t> region(64, 0);
    SharedFrameHeader h{};
    h.sequence = 7;
    h.state = 2;
    h.width = 640;
    h.height = 480;
    h.stride = 2560;
    h.pixelFormat = 1;
    h.mode = 2;
    h.dataOffset = 65536;
    h.dataSize = 2560u * 480u;
    std::memcpy(region.data(), &h, sizeof h);
    const FrameLayout l = read_frame_layout(region.data());
    EXPECT_EQ(l.width, 640u);
    EXPECT_EQ(l.height, 480u);
    EXPECT_EQ(l.stride, 2560u);
    EXPECT_EQ(l.pixel_format, 1u);
    EXPECT_EQ(l.data_offset, 65536u);

    write_frame_state(region.data(), 3);
    SharedFrameHeader after;
    std::memcpy(&after, region.data(), sizeof after);
    EXPECT_EQ(after.state, 3u);
    EXPECT_EQ(after.sequence, 7u);
    EXPECT_EQ(after.width, 640u);
}

TEST(FrameLayout, LimitsAsTheTableSays)
{
    const std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
    const struct {
        FrameLayout l;
        bool fits;
        const char* what;
    } cases[] = {
        {layout_of(4096, 2160, 65536, 0, 65536), true, "largest float frame"},
        {layout_of(4096, 2160, 16384, 1, 65536), true, "largest 8-bit frame"},
        {layout_of(1, 1, 16, 0, 65536), true, "1 x 1 float"},
        {layout_of(1, 1, 4, 1, 0), true, "1 x 1 8-bit at offset 0"},
        {layout_of(4097, 1, 65536 + 16, 0, 65536), false, "width 4097"},
        {layout_of(0, 1, 16, 0, 65536), false, "width 0"},
        {layout_of(1, 2161, 16, 0, 65536), false, "height 2161"},
        {layout_of(1, 0, 16, 0, 65536), false, "height 0"},
        {layout_of(100, 10, 1600, 0, 65536), true, "float stride without padding"},
        {layout_of(100, 10, 1599, 0, 65536), false, "float stride one byte short"},
        {layout_of(100, 10, 400, 1, 65536), true, "8-bit stride without padding"},
        {layout_of(100, 10, 399, 1, 65536), false, "8-bit stride one byte short"},
        {layout_of(100, 10, 400, 2, 65536), true, "pixel format 2 is 8-bit"},
        {layout_of(100, 10, 400, 0xFFFFFFFF, 65536), true, "any non-zero format is 8-bit"},
        {layout_of(100, 10, 400, 0, 65536), false, "float needs 16 bytes per pixel"},
        {layout_of(16, 2, 1000, 1, kRegionSize - 2000), true, "ends exactly at the region end"},
        {layout_of(16, 2, 1000, 1, kRegionSize - 1999), false, "one byte past the region end"},
        {layout_of(16, 1, 64, 1, kRegionSize), false, "offset at the region end"},
        {layout_of(16, 2, 1000, 1, max64), false, "offset near 2^64"},
        {layout_of(16, 2, 1000, 1, max64 - 1999), false, "sum wraps to 0"},
        {layout_of(16, 2, 1000, 1, max64 - 1000), false, "sum wraps past 0"},
        {layout_of(4096, 2160, 0xFFFFFFFF, 1, 0), false, "huge stride"},
        {layout_of(4096, 2160, 65536, 0, kRegionSize - 141557760), true, "largest frame at the end"},
        {layout_of(4096, 2160, 65536, 0, kRegionSize - 141557760 + 1), false, "largest frame one past"},
    };
    for (const auto& c : cases) EXPECT_EQ(frame_layout_fits(c.l), c.fits) << c.what;
}

TEST(Srgb, DecodeFollowsTheFormulaBranches)
{
    EXPECT_EQ(srgb_to_linear(0), 0.0f);
    EXPECT_EQ(srgb_to_linear(255), 1.0f);
    for (int b = 0; b <= 10; ++b) EXPECT_EQ(srgb_to_linear(std::uint8_t(b)), (float(b) / 255.0f) / 12.92f) << b;
    for (int b = 11; b < 256; ++b) {
        const float c = float(b) / 255.0f;
        EXPECT_EQ(srgb_to_linear(std::uint8_t(b)), std::pow((c + 0.055f) / 1.055f, 2.4f)) << b;
    }
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(float_bits(srgb_to_linear_fast(std::uint8_t(b))), float_bits(srgb_to_linear(std::uint8_t(b))));
    }
}

TEST(Srgb, EncodeInvertsDecodeOnEveryByte)
{
    for (int b = 0; b < 256; ++b) {
        const float v = srgb_to_linear(std::uint8_t(b));
        EXPECT_EQ(linear_to_srgb(v), b);
        EXPECT_EQ(linear_to_srgb_fast(v), b);
        // The encoded value lands close to the middle of the byte's interval.
        const float c = v;
        const float e = c <= 0.0031308f ? c * 12.92f : std::pow(c, 0.41666666f) * 1.055f + (-0.055f);
        EXPECT_NEAR(e * 255.0f + 0.5f, float(b) + 0.5f, 0.00002f) << b;
    }
}

TEST(Srgb, EncodeHandlesValuesOutsideTheRange)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float v;
        int byte;
    } cases[] = {{-1.0f, 0}, {-0.0f, 0}, {-inf, 0}, {nan, 0}, {-nan, 0}, {1.0f, 255}, {1.5f, 255},
                 {inf, 255}, {1e30f, 255}, {0.5f, 188}, {0.0031308f, 10}, {1e-40f, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(linear_to_srgb(c.v), c.byte) << c.v;
        EXPECT_EQ(linear_to_srgb_fast(c.v), c.byte) << c.v;
    }
}

// The table encoder must equal the formula for every float from 0 to 1. The native build proves
// it for every float; the Windows build (its own powf, but far slower under Wine) checks every
// 13th, which still lands thousands of times between any two encoder thresholds.
#ifdef _WIN32
constexpr std::uint32_t kEncodeCheckStep = 13;
#else
constexpr std::uint32_t kEncodeCheckStep = 1;
#endif

TEST(Srgb, FastEncodeEqualsFormulaOnEveryFloatFromZeroToOne)
{
    const std::uint32_t end = float_bits(1.0f) + 1;
    const unsigned threads = std::max(1u, std::min(16u, std::thread::hardware_concurrency()));
    std::atomic<std::uint32_t> mismatches{0};
    std::atomic<std::uint32_t> first_bad{0xFFFFFFFFu};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            const std::uint32_t lo = std::uint32_t(std::uint64_t(end) * t / threads);
            const std::uint32_t hi = std::uint32_t(std::uint64_t(end) * (t + 1) / threads);
            std::uint32_t bad = 0;
            for (std::uint32_t bits = lo; bits < hi; bits += kEncodeCheckStep) {
                const float v = bits_float(bits);
                if (linear_to_srgb_fast(v) != linear_to_srgb(v)) {
                    if (bad++ == 0) {
                        std::uint32_t expected = 0xFFFFFFFFu;
                        first_bad.compare_exchange_strong(expected, bits);
                    }
                }
            }
            mismatches += bad;
        });
    }
    for (std::thread& th : pool) th.join();
    EXPECT_EQ(mismatches.load(), 0u) << "first mismatch at bits 0x" << std::hex << first_bad.load();
}

TEST(Srgb, FastEncodeEqualsFormulaOnSampledFloatsOutsideZeroToOne)
{
    for (std::uint64_t bits = 0x3F800000u; bits <= 0xFFFFFFFFu; bits += 997) {
        const float v = bits_float(std::uint32_t(bits));
        ASSERT_EQ(linear_to_srgb_fast(v), linear_to_srgb(v)) << std::hex << bits;
    }
}

// A region-shaped buffer just large enough for the layout, filled with random bytes.
std::vector<std::uint8_t> random_region(const FrameLayout& l, std::uint32_t seed)
{
    std::vector<std::uint8_t> region(static_cast<std::size_t>(l.data_offset + std::uint64_t(l.stride) * l.height + 7));
    std::mt19937 rng(seed);
    for (std::uint8_t& b : region) b = static_cast<std::uint8_t>(rng());
    return region;
}

TEST(FrameRoundTrip, EightBitFramesComeBackByteForByte)
{
    for (const bool bottom_up : {false, true}) {
        for (const std::uint32_t fmt : {1u, 2u, 77u}) {
            // Odd offset and padded stride: nothing needs to be aligned.
            const FrameLayout l = layout_of(37, 11, 37 * 4 + 13, fmt, 4099);
            std::vector<std::uint8_t> region = random_region(l, 1 + fmt);
            const std::vector<std::uint8_t> original = region;
            std::vector<float> working;
            load_frame(region.data(), l, bottom_up, working);
            ASSERT_EQ(working.size(), 37u * 11u * 3u);
            // Clobber the pixel bytes so the store has to write every one of them back.
            for (std::uint32_t r = 0; r < l.height; ++r)
                for (std::uint32_t x = 0; x < l.width; ++x)
                    for (int c = 0; c < 3; ++c) region[l.data_offset + r * l.stride + x * 4 + c] ^= 0x5A;
            store_frame(working, region.data(), l, bottom_up);
            EXPECT_EQ(region, original) << "bottom_up " << bottom_up << " format " << fmt;
        }
    }
}

TEST(FrameRoundTrip, FloatFramesComeBackBitForBit)
{
    const float inf = std::numeric_limits<float>::infinity();
    const std::uint32_t specials[] = {float_bits(inf), float_bits(-inf), 0x7FC00000u, 0xFFC00001u,
                                      0x7F800001u /* signalling NaN */, 0x80000000u, 0x00000001u,
                                      float_bits(-2.5f), float_bits(1e30f)};
    for (const bool bottom_up : {false, true}) {
        const FrameLayout l = layout_of(29, 7, 29 * 16 + 5, 0, 1001);
        std::vector<std::uint8_t> region = random_region(l, 99);
        // Put the special values into R, G and B of the first pixels.
        std::size_t s = 0;
        for (std::uint32_t x = 0; x < 3 && s < std::size(specials); ++x)
            for (int c = 0; c < 3 && s < std::size(specials); ++c, ++s)
                std::memcpy(&region[l.data_offset + x * 16 + c * 4], &specials[s], 4);
        const std::vector<std::uint8_t> original = region;
        std::vector<float> working;
        load_frame(region.data(), l, bottom_up, working);
        for (std::uint32_t r = 0; r < l.height; ++r)
            for (std::uint32_t x = 0; x < l.width * 16; ++x)
                if (x % 16 < 12) region[l.data_offset + r * l.stride + x] ^= 0xA5;
        store_frame(working, region.data(), l, bottom_up);
        EXPECT_EQ(region, original) << "bottom_up " << bottom_up;
    }
}

TEST(FrameRoundTrip, RowOrderFollowsBottomUp)
{
    const std::uint32_t W = 3, H = 4;
    const FrameLayout l = layout_of(W, H, W * 4, 1, 0);
    // Region row r holds byte value 10 * r + x in every channel.
    std::vector<std::uint8_t> region(W * 4 * H);
    for (std::uint32_t r = 0; r < H; ++r)
        for (std::uint32_t x = 0; x < W; ++x)
            for (int c = 0; c < 4; ++c) region[r * W * 4 + x * 4 + c] = std::uint8_t(10 * r + x);
    for (const bool bottom_up : {false, true}) {
        std::vector<float> working;
        load_frame(region.data(), l, bottom_up, working);
        for (std::uint32_t y = 0; y < H; ++y) {
            const std::uint32_t r = bottom_up ? H - 1 - y : y;
            for (std::uint32_t x = 0; x < W; ++x)
                EXPECT_EQ(working[(y * W + x) * 3], srgb_to_linear(std::uint8_t(10 * r + x)));
        }
        // Storing a picture whose top row is bright puts that row where the order says.
        std::vector<float> picture(W * H * 3, 0.0f);
        for (std::uint32_t i = 0; i < W * 3; ++i) picture[i] = 1.0f;
        std::vector<std::uint8_t> out(region.size(), 7);
        store_frame(picture, out.data(), l, bottom_up);
        const std::uint32_t top_row = bottom_up ? H - 1 : 0;
        for (std::uint32_t r = 0; r < H; ++r)
            EXPECT_EQ(out[r * W * 4], r == top_row ? 255 : 0) << "bottom_up " << bottom_up << " row " << r;
        EXPECT_EQ(out[3], 7) << "alpha untouched";
    }
}

TEST(FrameRoundTrip, StoreClampsOnlyEightBitFrames)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> picture = {2.0f, -0.5f, nan, inf, -inf, 0.25f};
    {
        const FrameLayout l = layout_of(2, 1, 8, 1, 0);
        std::vector<std::uint8_t> out(8, 9);
        store_frame(picture, out.data(), l, false);
        const std::vector<std::uint8_t> expected = {255, 0, 0, 9, 255, 0, linear_to_srgb(0.25f), 9};
        EXPECT_EQ(out, expected);
    }
    {
        const FrameLayout l = layout_of(2, 1, 32, 0, 0);
        std::vector<std::uint8_t> out(32, 9);
        store_frame(picture, out.data(), l, false);
        for (int i = 0; i < 6; ++i) {
            float v;
            std::memcpy(&v, &out[(i / 3) * 16 + (i % 3) * 4], 4);
            EXPECT_EQ(float_bits(v), float_bits(picture[i])) << i;
        }
        EXPECT_EQ(out[12], 9);
        EXPECT_EQ(out[31], 9);
    }
}

}  // namespace
