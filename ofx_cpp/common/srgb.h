// The sRGB transfer functions of 8-bit frames: the formulas, and table forms that equal them for
// every input and that the per-pixel loops use.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace vantorelle {

// The formulas, in exact single precision.
float srgb_to_linear(std::uint8_t b);
std::uint8_t linear_to_srgb(float v);

// The encoder is monotonic in the float's bit pattern over [0, 1], so byte k starts at a
// threshold bit pattern found by bisection with the formula itself. A coarse table indexed by the
// top bits gives the byte at the start of each bucket; a bucket spans at most one threshold more,
// which one comparison settles.
struct SrgbTables {
    static constexpr int kBucketShift = 15;
    static constexpr std::uint32_t kOneBits = 0x3F800000u;

    std::array<float, 256> decode;
    // threshold[k]: the smallest bit pattern in [0, 1] that encodes to k or more; threshold[256]
    // lies past 1 so the adjustment step never walks beyond 255.
    std::array<std::uint32_t, 257> threshold;
    std::array<std::uint8_t, (kOneBits >> kBucketShift) + 1> bucket;
    // The same two lookups in one word per bucket, for eight-lane code that fetches with
    // gathers: the bucket's byte in the high half, and in the low half where in the bucket the
    // next threshold lies, as an offset from the bucket's start (0x8000, past every offset, when
    // it lies in a later bucket). The byte of c is then word >> 16 plus one where
    // (c & 0x7FFF) >= (word & 0xFFFF).
    std::array<std::uint32_t, (kOneBits >> kBucketShift) + 1> bucket_word;

    SrgbTables();

    std::uint8_t encode(float v) const
    {
        // Work on the bit pattern so every case is a select, not a branch: negative values, -0
        // and negative NaN have the sign bit (0); positive NaN lies above infinity (0); values
        // above 1 and +infinity encode as 1 does (255).
        std::uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        std::uint32_t c = bits > kOneBits ? kOneBits : bits;
        c = (bits & 0x80000000u) != 0 || bits > 0x7F800000u ? 0u : c;
        const unsigned k = bucket[c >> kBucketShift];
        return static_cast<std::uint8_t>(k + (c >= threshold[k + 1] ? 1u : 0u));
    }
};

// Built from the formulas on first use.
const SrgbTables& srgb_tables();

// The table forms one value at a time.
float srgb_to_linear_fast(std::uint8_t b);
std::uint8_t linear_to_srgb_fast(float v);

}  // namespace vantorelle
