// The sRGB formulas and their table forms: the table forms must equal the formulas everywhere.
#include "srgb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace {

using namespace vantorelle;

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

// The bucket words, read as their comment says, give the encoder's byte for every float from 0
// to 1 (the only inputs they see: the encoder's clamp comes first).
TEST(Srgb, BucketWordsGiveTheEncodersByteFromZeroToOne)
{
    const SrgbTables& t = srgb_tables();
    std::uint32_t mismatches = 0, first_bad = 0;
    for (std::uint32_t c = 0; c <= SrgbTables::kOneBits; ++c) {
        const std::uint32_t word = t.bucket_word[c >> SrgbTables::kBucketShift];
        const std::uint32_t byte = (word >> 16) + ((c & 0x7FFFu) >= (word & 0xFFFFu) ? 1u : 0u);
        if (byte != t.encode(bits_float(c)) && mismatches++ == 0) first_bad = c;
    }
    EXPECT_EQ(mismatches, 0u) << "first mismatch at bits 0x" << std::hex << first_bad;
}

TEST(Srgb, FastEncodeEqualsFormulaOnSampledFloatsOutsideZeroToOne)
{
    for (std::uint64_t bits = 0x3F800000u; bits <= 0xFFFFFFFFu; bits += 997) {
        const float v = bits_float(std::uint32_t(bits));
        ASSERT_EQ(linear_to_srgb_fast(v), linear_to_srgb(v)) << std::hex << bits;
    }
}

}  // namespace
