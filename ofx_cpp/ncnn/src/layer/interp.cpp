/*
 * Resizes by copying, for each output pixel, the source pixel at its scaled-down, truncated
 * position. load_param settles whether the settings are usable; forward derives the output size,
 * builds a column table once and reuses it for each row of each channel.
 */
#include "interp.h"

#include <vector>

namespace ncnn {

Interp::Interp() { one_blob_only = true; }

int Interp::load_param(const ParamDict& pd)
{
    resize_type = pd.get(0, 0);
    height_scale = pd.get(1, 1.f);
    width_scale = pd.get(2, 1.f);
    output_height = pd.get(3, 0);
    output_width = pd.get(4, 0);
    // only nearest neighbour, without a size taken from a second input
    if (resize_type != 1 || pd.get(5, 0) != 0)
        return -1;
    if (output_width < 0 || output_height < 0)
        return -1;
    if ((output_width == 0 || output_height == 0) && !(width_scale > 0.f && height_scale > 0.f))
        return -1;
    return 0;
}

int Interp::forward(const Mat& in, Mat& out, const Option& opt) const
{
    if (in.empty() || in.dims != 3)
        return -1;
    // Both sizes must be set to take effect; if either is 0, both axes use the scale factors.
    const bool fixed = output_width != 0 && output_height != 0;
    int outw = output_width;
    int outh = output_height;
    if (!fixed) {
        const float fw = in.w * width_scale;
        const float fh = in.h * height_scale;
        // Written as a negated range so that NaN fails too. The limits keep the casts to int in
        // range and the output at least one pixel wide and high.
        if (!(fw >= 1.f && fw < 1073741824.f && fh >= 1.f && fh < 1073741824.f))
            return -1;
        outw = static_cast<int>(fw);
        outh = static_cast<int>(fh);
    }
    if (outw == in.w && outh == in.h) {
        out = in;
        return 0;
    }
    out.create(outw, outh, in.c, 4u, opt.blob_allocator);
    if (out.empty())
        return -100;
    const float ws = fixed ? in.w / static_cast<float>(outw) : 1.f / width_scale;
    const float hs = fixed ? in.h / static_cast<float>(outh) : 1.f / height_scale;
    std::vector<int> xs(outw);
    for (int x = 0; x < outw; x++) {
        const int sx = static_cast<int>(x * ws);
        // Truncation gives a width of 3 doubled to 6 the columns 0, 0, 1, 1, 2, 2. The clamp stops
        // rounding in the scale from reaching past the last column.
        xs[x] = sx < in.w - 1 ? sx : in.w - 1;
    }
    for (int q = 0; q < in.c; q++) {
        const Mat src = in.channel(q);
        Mat dst = out.channel(q);
        for (int y = 0; y < outh; y++) {
            int sy = static_cast<int>(y * hs);
            sy = sy < in.h - 1 ? sy : in.h - 1;
            const float* s = src.row(sy);
            float* d = dst.row(y);
            for (int x = 0; x < outw; x++)
                d[x] = s[xs[x]];
        }
    }
    return 0;
}

}  // namespace ncnn
