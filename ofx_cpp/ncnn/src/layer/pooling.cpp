/*
 * Takes the largest value of each window, channel by channel. load_param reads the settings and
 * refuses those forward can't handle. forward then either reduces each channel to one value, or
 * settles the four pads, derives the output size from them and pools the channels in parallel.
 * Each channel task writes only its own output plane, so the tasks need no locking.
 */
#include "pooling.h"

#include <cfloat>

#include "../thread_pool.h"

namespace ncnn {

Pooling::Pooling() { one_blob_only = true; }

int Pooling::load_param(const ParamDict& pd)
{
    pooling_type = pd.get(0, 0);
    kernel_w = pd.get(1, 0);
    // Missing values fall back on ones already read, so this order matters: height follows width,
    // right and top follow left, and bottom follows top.
    kernel_h = pd.get(11, kernel_w);
    stride_w = pd.get(2, 1);
    stride_h = pd.get(12, stride_w);
    pad_left = pd.get(3, 0);
    pad_right = pd.get(14, pad_left);
    pad_top = pd.get(13, pad_left);
    pad_bottom = pd.get(15, pad_top);
    global_pooling = pd.get(4, 0);
    pad_mode = pd.get(5, 0);
    // average and adaptive pooling are not provided
    if (pooling_type != 0 || pd.get(7, 0) != 0)
        return -1;
    // A global pool needs no kernel, whose default of 0 would fail the next check.
    if (global_pooling)
        return 0;
    if (kernel_w <= 0 || kernel_h <= 0 || stride_w <= 0 || stride_h <= 0)
        return -1;
    if (pad_left < 0 || pad_right < 0 || pad_top < 0 || pad_bottom < 0 || pad_mode < 0 || pad_mode > 3)
        return -1;
    return 0;
}

int Pooling::forward(const Mat& in, Mat& out, const Option& opt) const
{
    if (in.empty() || in.dims != 3)
        return -1;
    if (global_pooling) {
        // The result is 1-D, with one element per input channel.
        out.create(in.c, 4u, opt.blob_allocator);
        if (out.empty())
            return -100;
        const size_t plane = static_cast<size_t>(in.w) * in.h;
        for (int q = 0; q < in.c; q++) {
            const float* p = static_cast<const float*>(in.data) + in.cstep * q;
            float m = p[0];
            for (size_t i = 1; i < plane; i++)
                m = p[i] > m ? p[i] : m;
            out[q] = m;
        }
        return 0;
    }
    long long pl = pad_left, pr = pad_right, pt = pad_top, pb = pad_bottom;
    if (pad_mode == 0) {
        // Width 6, kernel 3, stride 2 and no pads leave a tail of 1, so pr grows by 1 and the
        // output has 3 columns instead of 2. An input smaller than the kernel gives no positive
        // tail and is rejected below.
        const long long wtail = (in.w + pl + pr - kernel_w) % stride_w;
        const long long htail = (in.h + pt + pb - kernel_h) % stride_h;
        if (wtail > 0)
            pr += stride_w - wtail;
        if (htail > 0)
            pb += stride_h - htail;
    } else if (pad_mode == 2 || pad_mode == 3) {
        // Width 6, kernel 3 and stride 2 need 3 + 4 - 6 = 1 column of padding, giving 3 outputs.
        // Mode 2 puts it on the right, mode 3 on the left.
        const long long wpad = kernel_w + static_cast<long long>(in.w - 1) / stride_w * stride_w - in.w;
        const long long hpad = kernel_h + static_cast<long long>(in.h - 1) / stride_h * stride_h - in.h;
        pl = pr = pt = pb = 0;
        if (wpad > 0) {
            pl = pad_mode == 2 ? wpad / 2 : wpad - wpad / 2;
            pr = wpad - pl;
        }
        if (hpad > 0) {
            pt = pad_mode == 2 ? hpad / 2 : hpad - hpad / 2;
            pb = hpad - pt;
        }
    }
    const long long wp = in.w + pl + pr;
    const long long hp = in.h + pt + pb;
    if (wp < kernel_w || hp < kernel_h)
        return -1;
    const int outw = static_cast<int>((wp - kernel_w) / stride_w + 1);
    const int outh = static_cast<int>((hp - kernel_h) / stride_h + 1);
    out.create(outw, outh, in.c, 4u, opt.blob_allocator);
    if (out.empty())
        return -100;
    const int left = static_cast<int>(pl);
    const int top = static_cast<int>(pt);
    // Padding never wins a maximum, so windows at the edges are simply cut to the input.
    const bool two_by_two = kernel_w == 2 && kernel_h == 2 && stride_w == 2 && stride_h == 2;
    parallel_for(in.c, opt.num_threads, [&](int q) {
        const Mat src = in.channel(q);
        Mat dst = out.channel(q);
        auto window_max = [&](int ox, int oy) {
            const int x0 = ox * stride_w - left;
            const int y0 = oy * stride_h - top;
            float m = -FLT_MAX;
            for (int ky = 0; ky < kernel_h; ky++) {
                const int y = y0 + ky;
                if (y < 0 || y >= in.h)
                    continue;
                const float* s = src.row(y);
                for (int kx = 0; kx < kernel_w; kx++) {
                    const int x = x0 + kx;
                    if (x >= 0 && x < in.w && s[x] > m)
                        m = s[x];
                }
            }
            return m;
        };
        // Output columns whose windows lie wholly inside the input.
        int first = (left + stride_w - 1) / stride_w;
        // The negative case is tested apart because division truncates towards zero: -1 / 2 is 0
        // and would wrongly count column 0 as inside.
        int last = in.w + left - kernel_w < 0 ? -1 : (in.w + left - kernel_w) / stride_w;  // inclusive
        if (last >= outw)
            last = outw - 1;
        for (int oy = 0; oy < outh; oy++) {
            float* d = dst.row(oy);
            const int y0 = oy * stride_h - top;
            // The fast path needs a 2x2 window with stride 2 and both rows inside the input; every
            // other row takes the bounds-checked route.
            if (!two_by_two || y0 < 0 || y0 + 2 > in.h || first > last) {
                for (int ox = 0; ox < outw; ox++)
                    d[ox] = window_max(ox, oy);
                continue;
            }
            for (int ox = 0; ox < first; ox++)
                d[ox] = window_max(ox, oy);
            // Shifting by the left pad lets index 2 * ox address the window's first pixel
            // directly.
            const float* r0 = src.row(y0) - left;
            const float* r1 = src.row(y0 + 1) - left;
            for (int ox = first; ox <= last; ox++) {
                const float a = r0[2 * ox] > r0[2 * ox + 1] ? r0[2 * ox] : r0[2 * ox + 1];
                const float b = r1[2 * ox] > r1[2 * ox + 1] ? r1[2 * ox] : r1[2 * ox + 1];
                d[ox] = a > b ? a : b;
            }
            for (int ox = last + 1; ox < outw; ox++)
                d[ox] = window_max(ox, oy);
        }
    });
    return 0;
}

}  // namespace ncnn
