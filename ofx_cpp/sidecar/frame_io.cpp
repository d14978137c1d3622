#include "frame_io.h"

#include <array>
#include <cmath>
#include <cstring>

#include "protocol_constants.h"
#include "shared_frame_header.h"

using vantorelle::SharedFrameHeader;

FrameLayout read_frame_layout(const std::uint8_t* region)
{
    SharedFrameHeader header;
    std::memcpy(&header, region, sizeof header);
    FrameLayout layout;
    layout.width = header.width;
    layout.height = header.height;
    layout.stride = header.stride;
    layout.pixel_format = header.pixelFormat;
    layout.data_offset = header.dataOffset;
    return layout;
}

void write_frame_state(std::uint8_t* region, std::uint32_t state)
{
    std::memcpy(region + offsetof(SharedFrameHeader, state), &state, sizeof state);
}

std::uint32_t bytes_per_pixel(std::uint32_t pixel_format)
{
    return pixel_format == vantorelle::kPixelFormatFloat ? vantorelle::kFloatPixelBytes
                                                         : vantorelle::kBytePixelBytes;
}

bool frame_layout_fits(const FrameLayout& layout)
{
    if (layout.width < 1 || layout.width > vantorelle::kMaxFrameWidth) return false;
    if (layout.height < 1 || layout.height > vantorelle::kMaxFrameHeight) return false;
    if (std::uint64_t{layout.stride} < std::uint64_t{layout.width} * bytes_per_pixel(layout.pixel_format))
        return false;
    // stride * height is below 2^44, so only the offset can push the sum past the region.
    const std::uint64_t rows = std::uint64_t{layout.stride} * layout.height;
    if (rows > vantorelle::kRegionSize) return false;
    return layout.data_offset <= vantorelle::kRegionSize - rows;
}

// ---- sRGB formulas -------------------------------------------------------------------------

float srgb_to_linear(std::uint8_t b)
{
    const float c = static_cast<float>(b) / 255.0f;
    if (c <= 0.04045f) return c / 12.92f;
    return std::pow((c + 0.055f) / 1.055f, 2.4f);
}

namespace {

float clamp_to(float v, float hi)
{
    if (v < 0.0f) return 0.0f;
    return hi < v ? hi : v;
}

}  // namespace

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
    const float t = clamp_to(scaled + 0.5f, 255.0f);
    if (std::isnan(t)) return 0;
    return static_cast<std::uint8_t>(t);
}

// ---- table forms ---------------------------------------------------------------------------
//
// The encoder is monotonic in the float's bit pattern over [0, 1], so byte k starts at a
// threshold bit pattern found by bisection with the formula itself. A coarse table indexed by
// the top bits gives the byte at the start of each bucket; a bucket spans at most one threshold
// more, which one comparison settles.

namespace {

constexpr int kBucketShift = 15;
constexpr std::uint32_t kOneBits = 0x3F800000u;

std::uint32_t float_bits(float v)
{
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

float bits_float(std::uint32_t bits)
{
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

struct SrgbTables {
    std::array<float, 256> decode;
    // threshold[k]: the smallest bit pattern in [0, 1] that encodes to k or more; threshold[256]
    // lies past 1 so the adjustment step never walks beyond 255.
    std::array<std::uint32_t, 257> threshold;
    std::array<std::uint8_t, (kOneBits >> kBucketShift) + 1> bucket;

    SrgbTables()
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
            const std::uint32_t start = i << kBucketShift;
            while (k < 255 && threshold[k + 1] <= start) ++k;
            bucket[i] = static_cast<std::uint8_t>(k);
        }
    }
};

const SrgbTables& srgb_tables()
{
    static const SrgbTables tables;
    return tables;
}

}  // namespace

float srgb_to_linear_fast(std::uint8_t b) { return srgb_tables().decode[b]; }

std::uint8_t linear_to_srgb_fast(float v)
{
    // Work on the bit pattern so every case is a select, not a branch: negative values, -0 and
    // negative NaN have the sign bit (0); positive NaN lies above infinity (0); values above 1
    // and +infinity encode as 1 does (255).
    const SrgbTables& t = srgb_tables();
    const std::uint32_t bits = float_bits(v);
    std::uint32_t c = bits > kOneBits ? kOneBits : bits;
    c = (bits & 0x80000000u) != 0 || bits > 0x7F800000u ? 0u : c;
    const unsigned k = t.bucket[c >> kBucketShift];
    return static_cast<std::uint8_t>(k + (c >= t.threshold[k + 1] ? 1u : 0u));
}

// ---- load and store ------------------------------------------------------------------------

namespace {

std::size_t region_row(const FrameLayout& layout, std::uint32_t y, bool bottom_up)
{
    const std::uint32_t r = bottom_up ? layout.height - 1 - y : y;
    return static_cast<std::size_t>(layout.data_offset + std::uint64_t{r} * layout.stride);
}

}  // namespace

void load_frame(const std::uint8_t* region, const FrameLayout& layout, bool bottom_up,
                std::vector<float>& working)
{
    const std::size_t W = layout.width;
    working.resize(W * layout.height * 3);
    const bool is_float = layout.pixel_format == vantorelle::kPixelFormatFloat;
    const float* decode = srgb_tables().decode.data();
    for (std::uint32_t y = 0; y < layout.height; ++y) {
        const std::uint8_t* src = region + region_row(layout, y, bottom_up);
        float* dst = working.data() + std::size_t{y} * W * 3;
        if (is_float) {
            for (std::size_t x = 0; x < W; ++x) std::memcpy(dst + 3 * x, src + 16 * x, 12);
        } else {
            for (std::size_t x = 0; x < W; ++x) {
                dst[3 * x + 0] = decode[src[4 * x + 0]];
                dst[3 * x + 1] = decode[src[4 * x + 1]];
                dst[3 * x + 2] = decode[src[4 * x + 2]];
            }
        }
    }
}

void store_frame(const std::vector<float>& working, std::uint8_t* region, const FrameLayout& layout,
                 bool bottom_up)
{
    const std::size_t W = layout.width;
    const bool is_float = layout.pixel_format == vantorelle::kPixelFormatFloat;
    for (std::uint32_t y = 0; y < layout.height; ++y) {
        std::uint8_t* dst = region + region_row(layout, y, bottom_up);
        const float* src = working.data() + std::size_t{y} * W * 3;
        if (is_float) {
            for (std::size_t x = 0; x < W; ++x) std::memcpy(dst + 16 * x, src + 3 * x, 12);
        } else {
            for (std::size_t x = 0; x < W; ++x) {
                dst[4 * x + 0] = linear_to_srgb_fast(src[3 * x + 0]);
                dst[4 * x + 1] = linear_to_srgb_fast(src[3 * x + 1]);
                dst[4 * x + 2] = linear_to_srgb_fast(src[3 * x + 2]);
            }
        }
    }
}
