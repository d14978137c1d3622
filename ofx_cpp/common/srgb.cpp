/*
 * Converts between 8-bit sRGB and linear floats, by formula and by tables derived from the
 * formulas. The SrgbTables constructor calls the formulas to fill its arrays, so a change to a
 * formula carries over to the fast forms. srgb_tables holds the one shared instance those fast
 * forms read.
 */
#include "srgb.h"

#include <cmath>

namespace vantorelle {

namespace {

// NaN fails both comparisons and comes back unchanged, so the caller has to handle it.
float clamp_to(float v, float hi)
{
    if (v < 0.0f) return 0.0f;
    return hi < v ? hi : v;
}

float bits_float(std::uint32_t bits)
{
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

}  // namespace

float srgb_to_linear(std::uint8_t b)
{
    const float c = static_cast<float>(b) / 255.0f;
    // Bytes 0 to 10 take the linear part: 10 / 255 is about 0.0392, while 11 / 255 is about
    // 0.0431.
    if (c <= 0.04045f) return c / 12.92f;
    return std::pow((c + 0.055f) / 1.055f, 2.4f);
}

std::uint8_t linear_to_srgb(float v)
{
    const float c = clamp_to(v, 1.0f);
    float e;
    if (c <= 0.0031308f) {
        e = c * 12.92f;
    } else {
        const float p = std::pow(c, 0.41666666f);
        const float scaled = p * 1.055f;
        e = scaled + (-0.055f);
    }
    const float scaled = e * 255.0f;
    // Adding 0.5 makes the truncating cast round to nearest; the cap turns the 255.5 of full white
    // into 255.
    const float t = clamp_to(scaled + 0.5f, 255.0f);
    // Converting NaN to an integer is undefined, so it is caught before the cast.
    if (std::isnan(t)) return 0;
    return static_cast<std::uint8_t>(t);
}

SrgbTables::SrgbTables()
{
    for (int b = 0; b < 256; ++b) decode[b] = srgb_to_linear(static_cast<std::uint8_t>(b));
    threshold[0] = 0;
    for (int k = 1; k < 256; ++k) {
        std::uint32_t lo = 0, hi = kOneBits;  // formula(lo) < k <= formula(hi)
        while (hi - lo > 1) {
            const std::uint32_t mid = lo + (hi - lo) / 2;
            if (linear_to_srgb(bits_float(mid)) >= k) hi = mid; else lo = mid;
        }
        threshold[k] = hi;
    }
    threshold[256] = kOneBits + 1;
    int k = 0;
    for (std::uint32_t i = 0; i < bucket.size(); ++i) {
        // Bucket starts only rise, so k carries over from the previous bucket.
        const std::uint32_t start = i << kBucketShift;
        while (k < 255 && threshold[k + 1] <= start) ++k;
        bucket[i] = static_cast<std::uint8_t>(k);
        const std::uint32_t next = threshold[k + 1] - start;  // the loop stops at the first threshold past start
        // The last bucket holds just 1.0: k is 255 and the next threshold lies 1 past its start,
        // giving 0x00FF0001.
        bucket_word[i] = std::uint32_t(k) << 16 | (next < (1u << kBucketShift) ? next : 1u << kBucketShift);
    }
}

// The static local is constructed once, even when several threads make the first call together.
const SrgbTables& srgb_tables()
{
    static const SrgbTables tables;
    return tables;
}

float srgb_to_linear_fast(std::uint8_t b) { return srgb_tables().decode[b]; }

std::uint8_t linear_to_srgb_fast(float v) { return srgb_tables().encode(v); }

}  // namespace vantorelle
