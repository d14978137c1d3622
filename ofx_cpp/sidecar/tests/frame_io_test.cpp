// Loading a frame from the region into the working image and storing it back.
#include "frame_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "srgb.h"

using namespace vantorelle::sidecar;

namespace {

using vantorelle::FrameLayout;
using vantorelle::linear_to_srgb;
using vantorelle::srgb_to_linear;

std::uint32_t float_bits(float v)
{
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// A region-shaped buffer just large enough for the layout, filled with random bytes.
std::vector<std::uint8_t> random_region(const FrameLayout& l, std::uint32_t seed)
{
    std::vector<std::uint8_t> region(static_cast<std::size_t>(l.data_offset + std::uint64_t(l.stride) * l.height + 7));
    std::mt19937 rng(seed);
    for (std::uint8_t& b : region) b = static_cast<std::uint8_t>(rng());
    return region;
}

// The plain forms: one channel at a time, through the formulas.
std::size_t row_at(const FrameLayout& l, std::uint32_t y, bool bottom_up)
{
    return static_cast<std::size_t>(l.data_offset + std::uint64_t(bottom_up ? l.height - 1 - y : y) * l.stride);
}

std::vector<float> plain_load(const std::vector<std::uint8_t>& region, const FrameLayout& l, bool bottom_up)
{
    std::vector<float> working(std::size_t(l.width) * l.height * 3);
    for (std::uint32_t y = 0; y < l.height; ++y)
        for (std::uint32_t x = 0; x < l.width; ++x)
            for (std::uint32_t c = 0; c < 3; ++c) {
                float& v = working[(std::size_t(y) * l.width + x) * 3 + c];
                if (l.pixel_format == 0)
                    std::memcpy(&v, &region[row_at(l, y, bottom_up) + x * 16 + c * 4], 4);
                else
                    v = srgb_to_linear(region[row_at(l, y, bottom_up) + x * 4 + c]);
            }
    return working;
}

void plain_store(const std::vector<float>& working, std::vector<std::uint8_t>& region, const FrameLayout& l,
                 bool bottom_up)
{
    for (std::uint32_t y = 0; y < l.height; ++y)
        for (std::uint32_t x = 0; x < l.width; ++x)
            for (std::uint32_t c = 0; c < 3; ++c) {
                const float v = working[(std::size_t(y) * l.width + x) * 3 + c];
                if (l.pixel_format == 0)
                    std::memcpy(&region[row_at(l, y, bottom_up) + x * 16 + c * 4], &v, 4);
                else
                    region[row_at(l, y, bottom_up) + x * 4 + c] = linear_to_srgb(v);
            }
}

// The scalar code everywhere, and the eight-pixel code where the CPU has it.
std::vector<bool> wide_settings()
{
    std::vector<bool> settings = {false};
    if (wide_frame_io_available()) settings.push_back(true);
    return settings;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// load_frame and store_frame against the plain forms, bit for bit: every width remainder of the
// four-pixel blocks that float rows are copied in, 8-bit widths of one eight-pixel block and
// less or more than whole blocks, unaligned rows, both depths and row orders, and
// a working image changed in some rows (a single channel anywhere, a span in the middle, scattered
// values) to values close to the frame's own: -0 for +0, another NaN payload, a neighbouring float.
void check_fast_forms()
{
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        std::uint32_t w, h, fmt;
        std::uint64_t offset;
    } cases[] = {
        {1, 1, 1, 0}, {3, 2, 1, 5}, {4, 3, 77, 1}, {5, 4, 1, 2}, {8, 2, 1, 1}, {15, 3, 2, 6},
        {37, 11, 1, 4099}, {64, 9, 2, 64}, {1931, 13, 1, 3}, {1, 1, 0, 0}, {3, 2, 0, 5}, {4, 3, 0, 1}, {5, 4, 0, 2}, {37, 11, 0, 1001},
        {1931, 13, 0, 7},
    };
    for (const auto& c : cases) {
        const std::uint32_t bpp = c.fmt == 0 ? 16 : 4;
        const FrameLayout l{c.w, c.h, c.w * bpp + 9, c.fmt, c.offset};
        std::vector<std::uint8_t> region = random_region(l, c.w * 7 + c.fmt);
        if (c.fmt == 0) {
            // +0 and a NaN in every row, to be changed into -0 and another NaN below.
            const std::uint32_t nan = 0x7FC00001u;
            for (std::uint32_t y = 0; y < l.height; ++y) {
                std::memset(&region[row_at(l, y, false) + 16 * (y % l.width)], 0, 4);
                std::memcpy(&region[row_at(l, y, false) + 16 * ((y + 2) % l.width) + 8], &nan, 4);
            }
        }
        for (const bool bottom_up : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " format " << c.fmt << " bottom_up " << bottom_up);
            std::vector<float> fast;
            load_frame(region.data(), l, bottom_up, fast);
            const std::vector<float> plain = plain_load(region, l, bottom_up);
            ASSERT_TRUE(same_bits(fast, plain));

            // Rows by kind: untouched; one channel changed; a span in the middle changed; scattered
            // changes everywhere.
            std::vector<float> changed = plain;
            std::mt19937 rng(c.w + c.h);
            auto change = [&](std::size_t i) {
                std::uint32_t bits = float_bits(changed[i]);
                switch (rng() % 4) {
                case 0: bits ^= 0x80000000u; break;  // sign: -0 for +0 too
                case 1: bits += 1; break;            // the neighbouring float, or another NaN payload
                case 2: bits = float_bits(i % 2 ? -inf : 1.5f); break;
                default: bits = float_bits(0.25f); break;
                }
                if (bits == 0u) bits = 0x80000000u;
                if (bits == 0x7FC00001u) bits = 0x7FC00002u;
                std::memcpy(&changed[i], &bits, 4);
            };
            const std::size_t row_values = std::size_t(l.width) * 3;
            for (std::uint32_t y = 0; y < l.height; ++y) {
                const std::size_t row = y * row_values;
                if (y % 4 == 1) change(row + rng() % row_values);
                if (y % 4 == 2)
                    for (std::size_t i = row_values / 3; i < row_values * 2 / 3 + 1; ++i) change(row + i);
                if (y % 4 == 3)
                    for (std::size_t i = 0; i < row_values; ++i)
                        if (rng() % 8 == 0) change(row + i);
            }
            std::vector<std::uint8_t> expected = region;
            plain_store(changed, expected, l, bottom_up);
            std::vector<std::uint8_t> got = region;
            store_frame(changed, got.data(), l, bottom_up);
            EXPECT_TRUE(got == expected);
            // Stored unchanged, the frame keeps every byte.
            got = region;
            store_frame(plain, got.data(), l, bottom_up);
            EXPECT_TRUE(got == region);
        }
    }
}

TEST(FrameFastForms, LoadAndStoreEqualThePlainForms)
{
    for (const bool wide : wide_settings()) {
        SCOPED_TRACE(testing::Message() << "wide " << wide);
        allow_wide_frame_io(wide);
        check_fast_forms();
    }
    allow_wide_frame_io(true);
}

// A rectangle loads and stores exactly what the whole-frame forms give inside it, and reads or
// writes nothing outside it: rectangles at each edge, one pixel, the whole picture, odd starts
// and widths that leave a remainder of the four-pixel float blocks, both depths and row orders.
void check_rectangles()
{
    const PixelRect rects[] = {{0, 0, 37, 11}, {0, 0, 5, 3}, {32, 8, 5, 3}, {0, 9, 37, 2},
                               {13, 0, 1, 1},  {3, 2, 21, 7}, {1, 1, 35, 9}};
    const float sentinel = -7.0f;
    for (const std::uint32_t fmt : {0u, 1u}) {
        const std::uint32_t bpp = fmt == 0 ? 16 : 4;
        const FrameLayout l{37, 11, 37 * bpp + 9, fmt, 3};
        const std::vector<std::uint8_t> region = random_region(l, 41 + fmt);
        for (const bool bottom_up : {false, true}) {
            const std::vector<float> plain = plain_load(region, l, bottom_up);
            // Every value changed, so a store shows each one it writes.
            std::vector<float> changed = plain;
            for (float& v : changed) v = fmt == 0 ? v + 0.5f : 1.0f - v;
            std::vector<std::uint8_t> changed_frame = region;
            plain_store(changed, changed_frame, l, bottom_up);
            for (const PixelRect& r : rects) {
                SCOPED_TRACE(testing::Message() << "format " << fmt << " bottom_up " << bottom_up << " rect " << r.x0
                                                << "," << r.y0 << " " << r.width << " x " << r.height);
                std::vector<float> loaded(plain.size(), sentinel);
                load_frame_rect(region.data(), l, bottom_up, r, loaded);
                std::vector<std::uint8_t> stored = region;
                store_frame_rect(changed, stored.data(), l, bottom_up, r);
                for (std::uint32_t y = 0; y < l.height; ++y)
                    for (std::uint32_t x = 0; x < l.width; ++x) {
                        const bool inside = int(x) >= r.x0 && int(x) < r.x0 + r.width && int(y) >= r.y0 &&
                                            int(y) < r.y0 + r.height;
                        const std::size_t i = (std::size_t(y) * l.width + x) * 3;
                        const std::size_t at = row_at(l, y, bottom_up) + x * bpp;
                        ASSERT_EQ(float_bits(loaded[i]), float_bits(inside ? plain[i] : sentinel)) << x << "," << y;
                        const std::vector<std::uint8_t>& want = inside ? changed_frame : region;
                        ASSERT_EQ(std::memcmp(&stored[at], &want[at], bpp), 0) << x << "," << y;
                    }
                // Row padding, the header side and the alpha of the frame stay as they were.
                for (std::uint32_t y = 0; y < l.height; ++y)
                    ASSERT_EQ(std::memcmp(&stored[row_at(l, y, bottom_up) + 37 * bpp],
                                          &region[row_at(l, y, bottom_up) + 37 * bpp], 9), 0);
                ASSERT_EQ(std::memcmp(stored.data(), region.data(), 3), 0);
            }
        }
    }
}

TEST(FrameRect, LoadAndStoreOnlyInsideTheRectangle)
{
    for (const bool wide : wide_settings()) {
        SCOPED_TRACE(testing::Message() << "wide " << wide);
        allow_wide_frame_io(wide);
        check_rectangles();
    }
    allow_wide_frame_io(true);
}

// An 8-bit store gives for every float what the scalar encoder gives: a table of special values,
// cycled so that each lands on every channel and in the row's tail, then every bit pattern from 0
// to 1 (natively every bit pattern there is; the Windows build samples the rest). The alpha bytes
// stay as they were.
TEST(FrameStoreEncode, EveryFloatStoresAsTheScalarEncoderGives)
{
    const vantorelle::SrgbTables& srgb = vantorelle::srgb_tables();
    // Stores one W x H frame of the given values (W * H * 3 of them) and counts the bytes that
    // differ from the scalar encoder's, alpha included.
    const std::uint32_t W = 1021, H = 16;
    auto mismatches = [&](const std::vector<float>& values, std::vector<std::uint8_t>& region) {
        const FrameLayout l{W, H, W * 4, 1, 0};
        auto byte_at = [](std::size_t i) { return static_cast<std::uint8_t>(i * 13 + i / 4); };  // every alpha value
        for (std::size_t i = 0; i < region.size(); ++i) region[i] = byte_at(i);
        store_frame(values, region.data(), l, false);
        std::uint32_t bad = 0;
        for (std::size_t p = 0; p < std::size_t(W) * H; ++p) {
            for (int c = 0; c < 3; ++c) bad += region[4 * p + c] != srgb.encode(values[3 * p + c]);
            bad += region[4 * p + 3] != byte_at(4 * p + 3);
        }
        return bad;
    };
    const std::size_t per_frame = std::size_t(W) * H * 3;

    const float inf = std::numeric_limits<float>::infinity();
    const std::uint32_t specials[] = {
        0x00000000u, 0x80000000u, 0x00000001u, 0x80000001u, 0x007FFFFFu, float_bits(1.0f), float_bits(1.0f) + 1,
        float_bits(inf), float_bits(-inf), 0x7F800001u, 0x7FC00000u, 0x7FFFFFFFu, 0xFFC00000u, 0xFF800001u,
        0xFFFFFFFFu, float_bits(-0.5f), float_bits(1e30f), float_bits(0.5f), 0x3F7FFFFFu,
    };
    for (const bool wide : wide_settings()) {
        allow_wide_frame_io(wide);
        std::vector<float> values(per_frame);
        for (std::size_t i = 0; i < per_frame; ++i) std::memcpy(&values[i], &specials[i % std::size(specials)], 4);
        std::vector<std::uint8_t> region(std::size_t(W) * H * 4);
        EXPECT_EQ(mismatches(values, region), 0u) << "specials, wide " << wide;
    }
    allow_wide_frame_io(true);

#ifdef _WIN32
    const std::uint64_t end = std::uint64_t(float_bits(1.0f)) + 1, outside_step = 997;
#else
    const std::uint64_t end = std::uint64_t(1) << 32, outside_step = 1;
#endif
    const std::uint64_t one_end = std::uint64_t(float_bits(1.0f)) + 1;
    // Frame f holds patterns f * per_frame onwards; beyond 1 (on Windows) they step by outside_step.
    auto pattern = [&](std::uint64_t i) {
        return i < one_end ? i : one_end + (i - one_end) * outside_step;
    };
    const std::uint64_t count = end + (std::uint64_t(0xFFFFFFFFu) + 1 - end) / outside_step;
    const std::uint64_t frames = (count + per_frame - 1) / per_frame;
    const unsigned threads = std::max(1u, std::min(16u, std::thread::hardware_concurrency()));
    std::atomic<std::uint64_t> next_frame{0}, bad_frames{0}, first_bad{~std::uint64_t(0)};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            std::vector<float> values(per_frame);
            std::vector<std::uint8_t> region(std::size_t(W) * H * 4);
            for (std::uint64_t f; (f = next_frame++) < frames;) {
                for (std::size_t i = 0; i < per_frame; ++i) {
                    const std::uint32_t bits = static_cast<std::uint32_t>(pattern(std::min(f * per_frame + i, count - 1)));
                    std::memcpy(&values[i], &bits, 4);
                }
                if (mismatches(values, region) != 0) {
                    ++bad_frames;
                    std::uint64_t expected = ~std::uint64_t(0);
                    first_bad.compare_exchange_strong(expected, f);
                }
            }
        });
    }
    for (std::thread& th : pool) th.join();
    EXPECT_EQ(bad_frames.load(), 0u) << "first bad frame starts at bits 0x" << std::hex
                                     << pattern(first_bad.load() * per_frame);
}

TEST(FrameRoundTrip, EightBitFramesComeBackByteForByte)
{
    for (const bool bottom_up : {false, true}) {
        for (const std::uint32_t fmt : {1u, 2u, 77u}) {
            // Odd offset and padded stride: nothing needs to be aligned.
            const FrameLayout l{37, 11, 37 * 4 + 13, fmt, 4099};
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
        const FrameLayout l{29, 7, 29 * 16 + 5, 0, 1001};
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
    const FrameLayout l{W, H, W * 4, 1, 0};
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

// Reading the detection image straight from the frame gives the bytes that building it from the
// loaded working image gives.
TEST(FrameDetectionImage, EqualsTheImageBuiltFromTheWorkingImage)
{
    const struct {
        std::uint32_t w, h, fmt, stride_pad;
        std::uint64_t offset;
    } cases[] = {
        {37, 11, 1, 13, 4099},    // narrower than the detection image: every pixel
        {2400, 5, 1, 0, 65536},   // wider: sampled columns
        {1000, 1900, 2, 256, 7},  // tall, rows sampled too
        {1, 1, 77, 0, 0},
        {29, 7, 0, 5, 1001},      // float
        {1930, 3, 0, 0, 65536},
        {961, 700, 0, 16, 3},
    };
    for (const auto& c : cases) {
        const std::uint32_t bpp = c.fmt == 0 ? 16 : 4;
        const FrameLayout l{c.w, c.h, c.w * bpp + c.stride_pad, c.fmt, c.offset};
        std::vector<std::uint8_t> region = random_region(l, c.w + c.h);
        if (c.fmt == 0) {
            // Every other channel in [0, 1] and near the encoder's thresholds; the rest keep
            // random bits: NaN, infinities, negatives, subnormals and values above 1.
            std::mt19937 rng(5);
            for (std::size_t i = l.data_offset; i + 4 <= region.size(); i += 8) {
                const float v = float(rng() % 4096) / 4095.0f;
                std::memcpy(&region[i], &v, 4);
            }
        }
        for (const bool bottom_up : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " format " << c.fmt << " bottom_up " << bottom_up);
            std::vector<float> working;
            load_frame(region.data(), l, bottom_up, working);
            const DetectionImage expected = build_detection_image(working, int(c.w), int(c.h));
            const DetectionImage got = frame_detection_image(region.data(), l, bottom_up);
            EXPECT_EQ(got.width, expected.width);
            EXPECT_EQ(got.height, expected.height);
            EXPECT_TRUE(got.pixels == expected.pixels);
        }
    }
}

TEST(FrameRoundTrip, StoreClampsOnlyEightBitFrames)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> picture = {2.0f, -0.5f, nan, inf, -inf, 0.25f};
    {
        const FrameLayout l{2, 1, 8, 1, 0};
        std::vector<std::uint8_t> out(8, 9);
        store_frame(picture, out.data(), l, false);
        const std::vector<std::uint8_t> expected = {255, 0, 0, 9, 255, 0, linear_to_srgb(0.25f), 9};
        EXPECT_EQ(out, expected);
    }
    {
        const FrameLayout l{2, 1, 32, 0, 0};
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
