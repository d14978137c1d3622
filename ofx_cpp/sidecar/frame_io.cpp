#include "frame_io.h"

#include <cstring>
#include <utility>

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#include <emmintrin.h>
#endif

#include "detection/face_detection_steps.h"
#include "protocol_constants.h"
#include "srgb.h"

namespace vantorelle::sidecar {

namespace {

std::size_t region_row(const FrameLayout& layout, std::uint32_t y, bool bottom_up)
{
    const std::uint32_t r = bottom_up ? layout.height - 1 - y : y;
    return static_cast<std::size_t>(layout.data_offset + std::uint64_t{r} * layout.stride);
}

// Rows go four pixels at a time: the 12 floats the working image holds for them, as three vectors
// of four (R0 G0 B0 R1, G1 B1 R2 G2, B2 R3 G3 B3). Only moves and integer compares touch the
// floats, so every bit pattern, NaN payloads included, passes unchanged.
constexpr std::size_t kBlock = 4;

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)

struct Block {
    __m128 v[3];
};

Block load_block(const float* p)
{
    return {{_mm_loadu_ps(p), _mm_loadu_ps(p + 4), _mm_loadu_ps(p + 8)}};
}

void store_block(float* p, const Block& b)
{
    _mm_storeu_ps(p, b.v[0]);
    _mm_storeu_ps(p + 4, b.v[1]);
    _mm_storeu_ps(p + 8, b.v[2]);
}

bool same_block(const Block& x, const Block& y)
{
    const __m128i e0 = _mm_cmpeq_epi32(_mm_castps_si128(x.v[0]), _mm_castps_si128(y.v[0]));
    const __m128i e1 = _mm_cmpeq_epi32(_mm_castps_si128(x.v[1]), _mm_castps_si128(y.v[1]));
    const __m128i e2 = _mm_cmpeq_epi32(_mm_castps_si128(x.v[2]), _mm_castps_si128(y.v[2]));
    return _mm_movemask_epi8(_mm_and_si128(_mm_and_si128(e0, e1), e2)) == 0xFFFF;
}

// Four 8-bit RGBA pixels, decoded.
Block decoded_block(const std::uint8_t* px, const float* decode)
{
    std::uint32_t p[4];
    std::memcpy(p, px, sizeof p);
    auto d = [decode](std::uint32_t word, int shift) { return decode[(word >> shift) & 0xFFu]; };
    return {{_mm_setr_ps(d(p[0], 0), d(p[0], 8), d(p[0], 16), d(p[1], 0)),
             _mm_setr_ps(d(p[1], 8), d(p[1], 16), d(p[2], 0), d(p[2], 8)),
             _mm_setr_ps(d(p[2], 16), d(p[3], 0), d(p[3], 8), d(p[3], 16))}};
}

// Four float RGBA pixels without their alpha.
Block float_block(const std::uint8_t* px)
{
    const __m128 a = _mm_loadu_ps(reinterpret_cast<const float*>(px));
    const __m128 b = _mm_loadu_ps(reinterpret_cast<const float*>(px + 16));
    const __m128 c = _mm_loadu_ps(reinterpret_cast<const float*>(px + 32));
    const __m128 d = _mm_loadu_ps(reinterpret_cast<const float*>(px + 48));
    const __m128 a2b0 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 2, 2));  // a2 a2 b0 b0
    const __m128 c2d0 = _mm_shuffle_ps(c, d, _MM_SHUFFLE(0, 0, 2, 2));  // c2 c2 d0 d0
    return {{_mm_shuffle_ps(a, a2b0, _MM_SHUFFLE(2, 0, 1, 0)), _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 0, 2, 1)),
             _mm_shuffle_ps(c2d0, d, _MM_SHUFFLE(2, 1, 2, 0))}};
}

#else

struct Block {
    float v[12];
};

Block load_block(const float* p)
{
    Block b;
    std::memcpy(b.v, p, sizeof b.v);
    return b;
}

void store_block(float* p, const Block& b)
{
    std::memcpy(p, b.v, sizeof b.v);
}

bool same_block(const Block& x, const Block& y)
{
    return std::memcmp(x.v, y.v, sizeof x.v) == 0;
}

Block decoded_block(const std::uint8_t* px, const float* decode)
{
    Block b;
    for (std::size_t i = 0; i < kBlock; ++i)
        for (std::size_t c = 0; c < 3; ++c) b.v[3 * i + c] = decode[px[4 * i + c]];
    return b;
}

Block float_block(const std::uint8_t* px)
{
    Block b;
    for (std::size_t i = 0; i < kBlock; ++i) std::memcpy(b.v + 3 * i, px + 16 * i, 12);
    return b;
}

#endif

void encode_pixels(const float* src, std::uint8_t* dst, std::size_t count, const SrgbTables& srgb)
{
    for (std::size_t x = 0; x < count; ++x) {
        dst[4 * x + 0] = srgb.encode(src[3 * x + 0]);
        dst[4 * x + 1] = srgb.encode(src[3 * x + 1]);
        dst[4 * x + 2] = srgb.encode(src[3 * x + 2]);
    }
}

void copy_float_pixels_out(const float* src, std::uint8_t* dst, std::size_t count)
{
    for (std::size_t x = 0; x < count; ++x) std::memcpy(dst + 16 * x, src + 3 * x, 12);
}

}  // namespace

void load_frame(const std::uint8_t* region, const FrameLayout& layout, bool bottom_up,
                std::vector<float>& working)
{
    const std::size_t W = layout.width;
    const std::size_t blocks_end = W - W % kBlock;
    working.resize(W * layout.height * 3);
    const bool is_float = layout.pixel_format == kPixelFormatFloat;
    const float* decode = srgb_tables().decode.data();
    for (std::uint32_t y = 0; y < layout.height; ++y) {
        const std::uint8_t* src = region + region_row(layout, y, bottom_up);
        float* dst = working.data() + std::size_t{y} * W * 3;
        if (is_float) {
            std::size_t x = 0;
            for (; x < blocks_end; x += kBlock) store_block(dst + 3 * x, float_block(src + 16 * x));
            for (; x < W; ++x) std::memcpy(dst + 3 * x, src + 16 * x, 12);
        } else {
            std::size_t x = 0;
            for (; x < blocks_end; x += kBlock) store_block(dst + 3 * x, decoded_block(src + 4 * x, decode));
            for (; x < W; ++x) {
                dst[3 * x + 0] = decode[src[4 * x + 0]];
                dst[3 * x + 1] = decode[src[4 * x + 1]];
                dst[3 * x + 2] = decode[src[4 * x + 2]];
            }
        }
    }
}

// Most of a frame lies outside every face and still holds what the working image holds there, so
// in each row only the span from the first to the last block of pixels whose values differ from
// the frame's own (decoded, for 8-bit) is written: the rest would get the same bytes back, since
// an 8-bit channel encodes its decoded value back to its own byte. That saves the encoding and the
// write traffic outside the faces; inside them the span is written without comparing further.
void store_frame(const std::vector<float>& working, std::uint8_t* region, const FrameLayout& layout,
                 bool bottom_up)
{
    const std::size_t W = layout.width;
    const std::size_t blocks = W / kBlock;
    const bool is_float = layout.pixel_format == kPixelFormatFloat;
    const SrgbTables& srgb = srgb_tables();
    const float* decode = srgb.decode.data();
    for (std::uint32_t y = 0; y < layout.height; ++y) {
        std::uint8_t* dst = region + region_row(layout, y, bottom_up);
        const float* src = working.data() + std::size_t{y} * W * 3;
        auto same = [&](std::size_t block) {
            const std::size_t x = block * kBlock;
            return same_block(load_block(src + 3 * x),
                              is_float ? float_block(dst + 16 * x) : decoded_block(dst + 4 * x, decode));
        };
        std::size_t first = 0;
        while (first < blocks && same(first)) ++first;
        std::size_t end = blocks;
        while (end > first && same(end - 1)) --end;
        // The changed span, then the pixels after the last whole block.
        for (const auto& [from, to] : {std::pair{first * kBlock, end * kBlock}, std::pair{blocks * kBlock, W}}) {
            if (is_float)
                copy_float_pixels_out(src + 3 * from, dst + 16 * from, to - from);
            else
                encode_pixels(src + 3 * from, dst + 4 * from, to - from, srgb);
        }
    }
}

DetectionImage frame_detection_image(const std::uint8_t* region, const FrameLayout& layout, bool bottom_up)
{
    const int W = static_cast<int>(layout.width);
    const int H = static_cast<int>(layout.height);
    const DetectionSize d = detection_size(W, H);
    DetectionImage image;
    image.width = d.width;
    image.height = d.height;
    image.pixels.resize(static_cast<std::size_t>(d.width) * static_cast<std::size_t>(d.height) * 3);
    const bool is_float = layout.pixel_format == kPixelFormatFloat;
    const std::size_t pixel_bytes = bytes_per_pixel(layout.pixel_format);
    std::vector<std::size_t> source_x(static_cast<std::size_t>(d.width));
    for (int dx = 0; dx < d.width; dx++)
        source_x[dx] = pixel_bytes * static_cast<std::size_t>(detection_source(dx, W, d.width));
    const SrgbTables& srgb = srgb_tables();
    std::uint8_t* out = image.pixels.data();
    for (int dy = 0; dy < d.height; dy++) {
        const std::uint32_t y = static_cast<std::uint32_t>(detection_source(dy, H, d.height));
        const std::uint8_t* row = region + region_row(layout, y, bottom_up);
        if (is_float) {
            for (int dx = 0; dx < d.width; dx++, out += 3) {
                float rgb[3];
                std::memcpy(rgb, row + source_x[dx], sizeof rgb);
                out[0] = srgb.encode(rgb[2]);
                out[1] = srgb.encode(rgb[1]);
                out[2] = srgb.encode(rgb[0]);
            }
        } else {
            for (int dx = 0; dx < d.width; dx++, out += 3) {
                const std::uint8_t* px = row + source_x[dx];
                out[0] = px[2];
                out[1] = px[1];
                out[2] = px[0];
            }
        }
    }
    return image;
}

}  // namespace vantorelle::sidecar
