// Pixel import, the 8-bit bilinear resize and constant borders.
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "mat.h"

namespace ncnn {

namespace {

// Weights are fixed-point numbers in which 1.0 is 2048.
const int kCoefBits = 11;
const int kCoefScale = 1 << kCoefBits;

// Rounds to the nearest integer, halves away from zero, and clamps to the range of a short.
short saturate_short(float x)
{
    int v = static_cast<int>(x + (x >= 0.f ? 0.5f : -0.5f));
    if (v < SHRT_MIN)
        v = SHRT_MIN;
    if (v > SHRT_MAX)
        v = SHRT_MAX;
    return static_cast<short>(v);
}

// Source positions and 11-bit weights of one axis. The sample sits at the centre of the target
// pixel; beyond the outer source centres the edge pixel is taken whole. A source of one pixel
// uses that pixel for both taps, which gives the value the usual formula would.
struct AxisTaps {
    std::vector<int> first;
    std::vector<int> second;
    std::vector<short> w0;
    std::vector<short> w1;
};

AxisTaps make_taps(int src, int dst)
{
    AxisTaps t;
    t.first.resize(dst);
    t.second.resize(dst);
    t.w0.resize(dst);
    t.w1.resize(dst);
    const double scale = static_cast<double>(src) / dst;
    for (int i = 0; i < dst; i++) {
        // Shrinking 4 pixels to 2 gives scale 2, and target 0 samples at 0.5: pixels 0 and 1 with
        // weights of 1024 each. Target 1 samples at 2.5, between pixels 2 and 3.
        float f = static_cast<float>((i + 0.5) * scale - 0.5);
        int s = static_cast<int>(std::floor(f));
        f -= static_cast<float>(s);
        if (s < 0) {
            s = 0;
            f = 0.f;
        }
        // Stepping back to src - 2 with the full weight on the second tap yields the last pixel
        // while keeping s + 1 in range. With src 1 this makes s -1, which the next test turns into
        // pixel 0 for both taps.
        if (s >= src - 1) {
            s = src - 2;
            f = 1.f;
        }
        if (s < 0) {
            t.first[i] = 0;
            t.second[i] = 0;
        } else {
            t.first[i] = s;
            t.second[i] = s + 1;
        }
        t.w0[i] = saturate_short((1.f - f) * kCoefScale);
        t.w1[i] = saturate_short(f * kCoefScale);
    }
    return t;
}

// Horizontal pass in 11-bit weights kept as 16-bit values (>> 4), vertical pass in 16-bit
// products, as ncnn's resize does, so both give the same bytes. The channel count is a constant
// of each instance, so the per-pixel loops have no inner loop left.
template <int cn>
void resize_bilinear_cn(const unsigned char* src, int srcw, int srch, unsigned char* dst, int w, int h)
{
    // Bad arguments leave dst untouched.
    if (!src || !dst || srcw <= 0 || srch <= 0 || w <= 0 || h <= 0)
        return;
    const AxisTaps xt = make_taps(srcw, w);
    const AxisTaps yt = make_taps(srch, h);
    const size_t row_len = static_cast<size_t>(w) * cn;
    std::vector<short> rows0(row_len);
    std::vector<short> rows1(row_len);
    // Scales one source row to the target width. The shift keeps the result in a short: 255 * 2048
    // >> 4 is 32640.
    auto hresize = [&](int sy, std::vector<short>& out) {
        const unsigned char* s = src + static_cast<size_t>(srcw) * cn * sy;
        for (int dx = 0; dx < w; dx++) {
            const unsigned char* p0 = s + static_cast<size_t>(xt.first[dx]) * cn;
            const unsigned char* p1 = s + static_cast<size_t>(xt.second[dx]) * cn;
            const int a0 = xt.w0[dx];
            const int a1 = xt.w1[dx];
            for (int k = 0; k < cn; k++)
                out[static_cast<size_t>(dx) * cn + k] = static_cast<short>((p0[k] * a0 + p1[k] * a1) >> 4);
        }
    };
    // These record which source rows rows0 and rows1 now hold, -1 meaning none, so neighbouring
    // target rows can reuse them.
    int have0 = -1;
    int have1 = -1;
    for (int dy = 0; dy < h; dy++) {
        const int sy0 = yt.first[dy];
        const int sy1 = yt.second[dy];
        if (have0 != sy0) {
            // Moving down the image, the old lower row often becomes the new upper one, and
            // swapping saves a horizontal pass. rows1 then holds an outdated row, so have1 is
            // reset to force a reload. This must happen before the lower row is checked.
            if (have1 == sy0) {
                rows0.swap(rows1);
                have1 = -1;
            } else {
                hresize(sy0, rows0);
            }
            have0 = sy0;
        }
        if (have1 != sy1) {
            hresize(sy1, rows1);
            have1 = sy1;
        }
        const int b0 = yt.w0[dy];
        const int b1 = yt.w1[dy];
        unsigned char* d = dst + row_len * dy;
        for (size_t i = 0; i < row_len; i++) {
            // The two passes leave values four times too large, which the final shift undoes with
            // rounding. A pixel of 100 in both rows, weighted 1024 each, is 12800 after the
            // horizontal pass, gives 200 per row here, and (200 + 200 + 2) >> 2 is 100.
            const int v0 = static_cast<short>((b0 * rows0[i]) >> 16);
            const int v1 = static_cast<short>((b1 * rows1[i]) >> 16);
            d[i] = static_cast<unsigned char>((v0 + v1 + 2) >> 2);
        }
    }
}

}  // namespace

// Both buffers hold interleaved bytes with no gap between rows, and dst must have room for w * h *
// 3 of them.
void resize_bilinear_c3(const unsigned char* src, int srcw, int srch, unsigned char* dst, int w, int h)
{
    resize_bilinear_cn<3>(src, srcw, srch, dst, w, h);
}

void resize_bilinear_c1(const unsigned char* src, int srcw, int srch, unsigned char* dst, int w, int h)
{
    resize_bilinear_cn<1>(src, srcw, srch, dst, w, h);
}

// Splits interleaved bytes into one float plane per channel. Values stay in 0 to 255 and the
// channel order is kept, so BGR input has blue in channel 0.
Mat Mat::from_pixels(const unsigned char* pixels, int type, int w, int h, Allocator* allocator)
{
    Mat m;
    if (!pixels || w <= 0 || h <= 0)
        return m;
    int cn = 0;
    if (type == PIXEL_RGB || type == PIXEL_BGR)
        cn = 3;
    else if (type == PIXEL_GRAY)
        cn = 1;
    else
        return m;  // colour conversions are not provided
    m.create(w, h, cn, 4u, allocator);
    if (m.empty())
        return m;
    const size_t plane = static_cast<size_t>(w) * h;
    for (int q = 0; q < cn; q++) {
        float* out = static_cast<float*>(m.data) + m.cstep * q;
        for (size_t i = 0; i < plane; i++)
            out[i] = static_cast<float>(pixels[i * cn + q]);
    }
    return m;
}

Mat Mat::from_pixels_resize(const unsigned char* pixels, int type, int w, int h, int target_w, int target_h,
                            Allocator* allocator)
{
    // Equal sizes skip the resize and its temporary buffer.
    if (w == target_w && h == target_h)
        return from_pixels(pixels, type, w, h, allocator);
    if (!pixels || w <= 0 || h <= 0 || target_w <= 0 || target_h <= 0)
        return Mat();
    int cn = 0;
    if (type == PIXEL_RGB || type == PIXEL_BGR)
        cn = 3;
    else if (type == PIXEL_GRAY)
        cn = 1;
    else
        return Mat();
    // Resizing happens on bytes before the conversion, so the resulting floats are whole numbers.
    // The buffer can go at return because from_pixels copies its values out.
    std::vector<unsigned char> resized(static_cast<size_t>(target_w) * target_h * cn);
    if (cn == 3)
        resize_bilinear_cn<3>(pixels, w, h, resized.data(), target_w, target_h);
    else
        resize_bilinear_cn<1>(pixels, w, h, resized.data(), target_w, target_h);
    return from_pixels(resized.data(), type, target_w, target_h, allocator);
}

// Surrounds each channel with a constant value. Only 4-byte elements, the constant type and
// non-negative borders are accepted; on any failure dst ends up empty.
void copy_make_border(const Mat& src, Mat& dst, int top, int bottom, int left, int right, int type, float v,
                      const Option& opt)
{
    if (src.empty() || src.elemsize != 4u || type != BORDER_CONSTANT || top < 0 || bottom < 0 || left < 0 ||
        right < 0) {
        dst.release();
        return;
    }
    // Summed in 64 bits, since the total may exceed an int.
    const long long ow = static_cast<long long>(src.w) + left + right;
    const long long oh = static_cast<long long>(src.h) + top + bottom;
    if (ow > INT_MAX || oh > INT_MAX) {
        dst.release();
        return;
    }
    // The result is built apart and assigned last, so src and dst may be the same matrix.
    Mat out;
    // A 1-D blob stays 1-D only without top and bottom borders; otherwise it becomes 2-D.
    if (src.dims == 1 && top == 0 && bottom == 0)
        out.create(static_cast<int>(ow), 4u, opt.blob_allocator);
    else if (src.dims <= 2)
        out.create(static_cast<int>(ow), static_cast<int>(oh), 4u, opt.blob_allocator);
    else
        out.create(static_cast<int>(ow), static_cast<int>(oh), src.c, 4u, opt.blob_allocator);
    if (out.empty()) {
        dst.release();
        return;
    }
    const int channels = src.dims == 3 ? src.c : 1;
    for (int q = 0; q < channels; q++) {
        const float* s = static_cast<const float*>(src.data) + src.cstep * q;
        float* d = static_cast<float*>(out.data) + out.cstep * q;
        const size_t plane = static_cast<size_t>(out.w) * out.h;
        // The whole plane gets the border value first, then the source rows overwrite the middle.
        // A 2x2 source with borders of 1 fills a 4x4 plane, its rows starting at offsets 5 and 9.
        for (size_t i = 0; i < plane; i++)
            d[i] = v;
        for (int y = 0; y < src.h; y++)
            std::memcpy(d + static_cast<size_t>(y + top) * out.w + left, s + static_cast<size_t>(y) * src.w,
                        sizeof(float) * src.w);
    }
    dst = out;
}

}  // namespace ncnn
