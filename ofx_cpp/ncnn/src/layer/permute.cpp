/*
 * Copies a blob into a new axis order. load_param checks the order code, and forward then hands
 * the input straight on, transposes a 2-D blob, or walks a 3-D one using one stride per axis.
 */
#include "permute.h"

namespace ncnn {

Permute::Permute() { one_blob_only = true; }

int Permute::load_param(const ParamDict& pd)
{
    order_type = pd.get(0, 0);
    return order_type >= 0 && order_type <= 5 ? 0 : -1;
}

int Permute::forward(const Mat& in, Mat& out, const Option& opt) const
{
    if (in.empty())
        return -1;
    if (in.dims == 1 || (in.dims == 2 && order_type == 0) || (in.dims == 3 && order_type == 0)) {
        out = in;
        return 0;
    }
    if (in.dims == 2) {
        if (order_type != 1)
            return -1;
        out.create(in.h, in.w, 4u, opt.blob_allocator);
        if (out.empty())
            return -100;
        for (int y = 0; y < in.h; y++)
            for (int x = 0; x < in.w; x++)
                out.row(x)[y] = in.row(y)[x];
        return 0;
    }
    // Input axis (0 w, 1 h, 2 c) that becomes the output's w, h and c.
    static const int kAxes[6][3] = {{0, 1, 2}, {1, 0, 2}, {0, 2, 1}, {2, 0, 1}, {1, 2, 0}, {2, 1, 0}};
    const int* axes = kAxes[order_type];
    const int size[3] = {in.w, in.h, in.c};
    // Strides count floats. The channel stride is cstep, not w * h, because planes may be padded
    // at the end.
    const size_t stride[3] = {1, static_cast<size_t>(in.w), in.cstep};
    out.create(size[axes[0]], size[axes[1]], size[axes[2]], 4u, opt.blob_allocator);
    if (out.empty())
        return -100;
    const float* src = in;
    for (int q = 0; q < out.c; q++) {
        float* dst = static_cast<float*>(out.data) + out.cstep * q;
        for (int i = 0; i < out.h; i++) {
            // With order_type 3 the axes are {2, 0, 1}, so s starts at in.w * q + i and the inner
            // loop steps by cstep, gathering one pixel across all channels.
            const float* s = src + stride[axes[2]] * q + stride[axes[1]] * i;
            for (int j = 0; j < out.w; j++)
                *dst++ = s[stride[axes[0]] * j];
        }
    }
    return 0;
}

}  // namespace ncnn
