#include "frame_io.h"

#include <cstring>

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#include <emmintrin.h>
#endif

#include "cpu_avx2.h"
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

// Float pixels without their alpha, four at a time: four 16-byte loads give three vectors of
// R0 G0 B0 R1, G1 B1 R2 G2, B2 R3 G3 B3. Only moves touch the floats, so every bit pattern, NaN
// payloads included, passes unchanged.
void copy_float_row_in(const std::uint8_t* src, float* dst, std::size_t W)
{
    std::size_t x = 0;
#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
    for (; x + 4 <= W; x += 4) {
        const float* p = reinterpret_cast<const float*>(src + 16 * x);
        const __m128 a = _mm_loadu_ps(p);
        const __m128 b = _mm_loadu_ps(p + 4);
        const __m128 c = _mm_loadu_ps(p + 8);
        const __m128 d = _mm_loadu_ps(p + 12);
        const __m128 a2b0 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 2, 2));  // a2 a2 b0 b0
        const __m128 c2d0 = _mm_shuffle_ps(c, d, _MM_SHUFFLE(0, 0, 2, 2));  // c2 c2 d0 d0
        _mm_storeu_ps(dst + 3 * x, _mm_shuffle_ps(a, a2b0, _MM_SHUFFLE(2, 0, 1, 0)));
        _mm_storeu_ps(dst + 3 * x + 4, _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 0, 2, 1)));
        _mm_storeu_ps(dst + 3 * x + 8, _mm_shuffle_ps(c2d0, d, _MM_SHUFFLE(2, 1, 2, 0)));
    }
#endif
    for (; x < W; ++x) std::memcpy(dst + 3 * x, src + 16 * x, 12);
}

// 8-bit pixels four at a time: the table values of twelve channels, written as three vectors.
void decode_row(const std::uint8_t* src, float* dst, std::size_t n, const float* decode)
{
    std::size_t x = 0;
#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
    for (; x + 4 <= n; x += 4) {
        const std::uint8_t* p = src + 4 * x;
        float* q = dst + 3 * x;
        _mm_storeu_ps(q, _mm_setr_ps(decode[p[0]], decode[p[1]], decode[p[2]], decode[p[4]]));
        _mm_storeu_ps(q + 4, _mm_setr_ps(decode[p[5]], decode[p[6]], decode[p[8]], decode[p[9]]));
        _mm_storeu_ps(q + 8, _mm_setr_ps(decode[p[10]], decode[p[12]], decode[p[13]], decode[p[14]]));
    }
#endif
    for (; x < n; ++x) {
        dst[3 * x + 0] = decode[src[4 * x + 0]];
        dst[3 * x + 1] = decode[src[4 * x + 1]];
        dst[3 * x + 2] = decode[src[4 * x + 2]];
    }
}

// Stores of 8-bit rows take eight pixels at a time with AVX2 where the CPU has it.
bool wide_allowed = true;
const bool wide_available = cpu_has_avx2();

#if VANTORELLE_AVX2
// SrgbTables::encode on eight values: the same clamp of the bit pattern (as signed integers,
// 0 <= bits <= +infinity is the one range not set to 0), then one gather of the bucket's word.
VANTORELLE_AVX2_TARGET __m256i encode8_avx2(__m256i bits, const std::uint32_t* bucket_word)
{
    const __m256i kept = _mm256_andnot_si256(_mm256_cmpgt_epi32(bits, _mm256_set1_epi32(0x7F800000)),
                                             _mm256_cmpgt_epi32(bits, _mm256_set1_epi32(-1)));
    const __m256i one = _mm256_set1_epi32(static_cast<int>(SrgbTables::kOneBits));
    const __m256i c = _mm256_and_si256(_mm256_min_epi32(bits, one), kept);
    const __m256i word = _mm256_i32gather_epi32(reinterpret_cast<const int*>(bucket_word),
                                                _mm256_srli_epi32(c, SrgbTables::kBucketShift), 4);
    const __m256i low = _mm256_set1_epi32((1 << SrgbTables::kBucketShift) - 1);
    const __m256i next = _mm256_and_si256(word, _mm256_set1_epi32(0xFFFF));
    // One more where (c & low) >= next: cmpgt gives -1 where next is greater.
    const __m256i up = _mm256_add_epi32(_mm256_set1_epi32(1), _mm256_cmpgt_epi32(next, _mm256_and_si256(c, low)));
    return _mm256_add_epi32(_mm256_srli_epi32(word, 16), up);
}

// Eight pixels take 24 values; their bytes are packed into pixel order (R G B of pixels 0-3 in
// the low half, 4-7 in the high half), spread to four bytes a pixel and merged with the alpha
// bytes already there. Returns how many pixels it stored; the scalar loop does the rest.
VANTORELLE_AVX2_TARGET std::size_t encode_row_avx2(const float* src, std::uint8_t* dst, std::size_t n,
                                                   const std::uint32_t* bucket_word)
{
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 0, 5, 2, 6, 0);
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                            0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    std::size_t x = 0;
    for (; x + 8 <= n; x += 8) {
        const float* p = src + 3 * x;
        const __m256i e0 = encode8_avx2(_mm256_castps_si256(_mm256_loadu_ps(p)), bucket_word);
        const __m256i e1 = encode8_avx2(_mm256_castps_si256(_mm256_loadu_ps(p + 8)), bucket_word);
        const __m256i e2 = encode8_avx2(_mm256_castps_si256(_mm256_loadu_ps(p + 16)), bucket_word);
        // Per half, groups of four bytes: e0, e1, e2, e2 (values 0-3, 8-11, 16-19 low; 4-7,
        // 12-15, 20-23 high).
        const __m256i packed = _mm256_packus_epi16(_mm256_packus_epi32(e0, e1), _mm256_packus_epi32(e2, e2));
        const __m256i rgb = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(packed, order), spread);
        __m256i* out = reinterpret_cast<__m256i*>(dst + 4 * x);
        _mm256_storeu_si256(out, _mm256_or_si256(_mm256_and_si256(_mm256_loadu_si256(out), alpha), rgb));
    }
    return x;
}
#endif

PixelRect whole_picture(const FrameLayout& layout)
{
    return {0, 0, static_cast<int>(layout.width), static_cast<int>(layout.height)};
}

}  // namespace

void load_frame_rect(const std::uint8_t* region, const FrameLayout& layout, bool bottom_up, const PixelRect& rect,
                     std::vector<float>& working)
{
    const std::size_t W = layout.width, n = static_cast<std::size_t>(rect.width);
    const bool is_float = layout.pixel_format == kPixelFormatFloat;
    const std::size_t pixel_bytes = bytes_per_pixel(layout.pixel_format);
    const float* decode = srgb_tables().decode.data();
    for (int y = rect.y0; y < rect.y0 + rect.height; ++y) {
        const std::uint8_t* src =
            region + region_row(layout, static_cast<std::uint32_t>(y), bottom_up) + pixel_bytes * rect.x0;
        float* dst = working.data() + (std::size_t(y) * W + rect.x0) * 3;
        if (is_float) {
            copy_float_row_in(src, dst, n);
        } else {
            decode_row(src, dst, n, decode);
        }
    }
}

void store_frame_rect(const std::vector<float>& working, std::uint8_t* region, const FrameLayout& layout,
                      bool bottom_up, const PixelRect& rect)
{
    const std::size_t W = layout.width, n = static_cast<std::size_t>(rect.width);
    const bool is_float = layout.pixel_format == kPixelFormatFloat;
    const std::size_t pixel_bytes = bytes_per_pixel(layout.pixel_format);
    const SrgbTables& srgb = srgb_tables();
    const bool wide = wide_allowed && wide_available;
    for (int y = rect.y0; y < rect.y0 + rect.height; ++y) {
        std::uint8_t* dst = region + region_row(layout, static_cast<std::uint32_t>(y), bottom_up) + pixel_bytes * rect.x0;
        const float* src = working.data() + (std::size_t(y) * W + rect.x0) * 3;
        if (is_float) {
            for (std::size_t x = 0; x < n; ++x) std::memcpy(dst + 16 * x, src + 3 * x, 12);
        } else {
            std::size_t x = 0;
#if VANTORELLE_AVX2
            if (wide) x = encode_row_avx2(src, dst, n, srgb.bucket_word.data());
#else
            (void)wide;
#endif
            for (; x < n; ++x) {
                dst[4 * x + 0] = srgb.encode(src[3 * x + 0]);
                dst[4 * x + 1] = srgb.encode(src[3 * x + 1]);
                dst[4 * x + 2] = srgb.encode(src[3 * x + 2]);
            }
        }
    }
}

void load_frame(const std::uint8_t* region, const FrameLayout& layout, bool bottom_up,
                std::vector<float>& working)
{
    working.resize(std::size_t{layout.width} * layout.height * 3);
    load_frame_rect(region, layout, bottom_up, whole_picture(layout), working);
}

void store_frame(const std::vector<float>& working, std::uint8_t* region, const FrameLayout& layout,
                 bool bottom_up)
{
    store_frame_rect(working, region, layout, bottom_up, whole_picture(layout));
}

void allow_wide_frame_io(bool allowed) { wide_allowed = allowed; }

bool wide_frame_io_available() { return wide_available; }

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
