/*
 * Gives a blob new sizes without changing its element count. load_param fixes the number of
 * dimensions, and forward resolves the 0 and -1 sizes before calling Mat::reshape.
 */
#include "reshape.h"

namespace ncnn {

Reshape::Reshape() { one_blob_only = true; }

int Reshape::load_param(const ParamDict& pd)
{
    w = pd.get(0, -233);
    h = pd.get(1, -233);
    c = pd.get(2, -233);
    // depth and the channel-last order are not provided
    if (pd.get(11, -233) != -233 || pd.get(3, 0) != 0)
        return -1;
    // -233 marks an absent size; the first absent one of h and c sets the dimension count.
    ndim = h == -233 ? 1 : (c == -233 ? 2 : 3);
    const int sizes[3] = {w, h, c};
    int inferred = 0;
    for (int i = 0; i < ndim; i++) {
        if (sizes[i] < -1)
            return -1;
        if (sizes[i] == -1)
            inferred++;
    }
    return inferred <= 1 ? 0 : -1;
}

int Reshape::forward(const Mat& in, Mat& out, const Option& opt) const
{
    if (in.empty())
        return -1;
    const long long total = static_cast<long long>(in.w) * in.h * in.c;
    long long ow = w == 0 ? in.w : w;
    long long oh = ndim >= 2 ? (h == 0 ? in.h : h) : 1;
    long long oc = ndim >= 3 ? (c == 0 ? in.c : c) : 1;
    // At most one size is -1, so the others are known here: 24 elements with oh 3 and oc 2 give ow
    // 4.
    if (ow == -1)
        ow = oh * oc > 0 ? total / (oh * oc) : 0;
    if (oh == -1)
        oh = ow * oc > 0 ? total / (ow * oc) : 0;
    if (oc == -1)
        oc = ow * oh > 0 ? total / (ow * oh) : 0;
    // The product check catches inexact divisions: 24 / 5 gives 4, but 5 * 4 is 20.
    if (ow <= 0 || oh <= 0 || oc <= 0 || ow * oh * oc != total)
        return -1;
    if (ndim == 1)
        out = in.reshape(static_cast<int>(ow), opt.blob_allocator);
    else if (ndim == 2)
        out = in.reshape(static_cast<int>(ow), static_cast<int>(oh), opt.blob_allocator);
    else
        out = in.reshape(static_cast<int>(ow), static_cast<int>(oh), static_cast<int>(oc), opt.blob_allocator);
    return out.empty() ? -100 : 0;
}

}  // namespace ncnn
