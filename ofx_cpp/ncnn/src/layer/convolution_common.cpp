/*
 * Holds the steps that surround the convolution itself: reading and checking parameters, loading
 * weights, adding the border and applying activations. The later steps trust the checks made at
 * load time, such as nonzero strides and enough activation parameters, so load_convolution_params
 * must succeed first. Automatic padding is resolved per input, as it depends on the input's size.
 */
#include "convolution_common.h"

#include <cmath>

namespace ncnn {

int load_convolution_params(const ParamDict& pd, ConvolutionParams& p, bool depthwise)
{
    // Vertical settings default to their horizontal counterparts, and the right and bottom pads to
    // the left and top ones. Each source value must therefore be read before the values that fall
    // back on it.
    p.num_output = pd.get(0, 0);
    p.kernel_w = pd.get(1, 0);
    p.kernel_h = pd.get(11, p.kernel_w);
    p.dilation_w = pd.get(2, 1);
    p.dilation_h = pd.get(12, p.dilation_w);
    p.stride_w = pd.get(3, 1);
    p.stride_h = pd.get(13, p.stride_w);
    p.pad_left = pd.get(4, 0);
    p.pad_right = pd.get(15, p.pad_left);
    p.pad_top = pd.get(14, p.pad_left);
    p.pad_bottom = pd.get(16, p.pad_top);
    p.pad_value = pd.get(18, 0.f);
    p.bias_term = pd.get(5, 0);
    p.weight_data_size = pd.get(6, 0);
    p.group = depthwise ? pd.get(7, 1) : 1;
    p.activation_type = pd.get(9, 0);
    p.activation_params = pd.get(10, Mat());

    // quantized and run-time weights are not provided
    if (pd.get(8, 0) != 0 || pd.get(19, 0) != 0)
        return -1;
    if (p.num_output <= 0 || p.kernel_w <= 0 || p.kernel_h <= 0 || p.dilation_w <= 0 || p.dilation_h <= 0 ||
        p.stride_w <= 0 || p.stride_h <= 0 || p.weight_data_size <= 0 || p.group <= 0)
        return -1;
    if (p.kernel_w > 1024 || p.kernel_h > 1024 || p.dilation_w > 1024 || p.dilation_h > 1024)
        return -1;
    const int pads[4] = {p.pad_left, p.pad_right, p.pad_top, p.pad_bottom};
    // An automatic code must appear in all four pads, because pad_convolution_input looks at
    // pad_left alone to detect it.
    if (p.pad_left == -233 || p.pad_left == -234) {
        for (int v : pads)
            if (v != p.pad_left)
                return -1;
    } else {
        for (int v : pads)
            if (v < 0)
                return -1;
    }
    if (p.num_output % p.group != 0)
        return -1;
    // Weights needed per input channel. For 64 outputs, one group and a 3x3 kernel this is 576, so
    // 1728 weights imply 3 input channels. The actual channel count is compared in forward.
    const long long per_input = static_cast<long long>(p.num_output) / p.group * p.kernel_w * p.kernel_h;
    if (p.weight_data_size % per_input != 0)
        return -1;
    if (p.activation_type < 0 || p.activation_type > 4)
        return -1;
    const int need = p.activation_type == 2 ? 1 : (p.activation_type == 3 ? 2 : 0);
    if (need > 0 && (p.activation_params.empty() || p.activation_params.w < need))
        return -1;
    return 0;
}

int load_convolution_weights(const ModelBin& mb, const ConvolutionParams& p, Mat& weight_data, Mat& bias_data)
{
    weight_data = mb.load(p.weight_data_size, 0);
    if (weight_data.empty())
        return -100;
    if (p.bias_term) {
        // The biases follow the weights in the model data, so the two loads can't be swapped.
        bias_data = mb.load(p.num_output, 1);
        if (bias_data.empty())
            return -100;
    }
    return 0;
}

Mat pad_convolution_input(const ConvolutionParams& p, const Mat& in, const Option& opt)
{
    int l = p.pad_left, r = p.pad_right, t = p.pad_top, b = p.pad_bottom;
    if (p.pad_left == -233 || p.pad_left == -234) {
        // Padding that makes the output ceil(in / stride). For width 224, extent 3 and stride 2,
        // it is 3 + 222 - 224 = 1, and the output is (225 - 3) / 2 + 1 = 112. A negative result,
        // as with a 1x1 kernel at stride 2, becomes 0.
        const long long wpad = p.extent_w() + static_cast<long long>(in.w - 1) / p.stride_w * p.stride_w - in.w;
        const long long hpad = p.extent_h() + static_cast<long long>(in.h - 1) / p.stride_h * p.stride_h - in.h;
        const int wp = wpad > 0 ? static_cast<int>(wpad) : 0;
        const int hp = hpad > 0 ? static_cast<int>(hpad) : 0;
        l = p.pad_left == -233 ? wp / 2 : wp - wp / 2;
        r = wp - l;
        t = p.pad_left == -233 ? hp / 2 : hp - hp / 2;
        b = hp - t;
    }
    if (l == 0 && r == 0 && t == 0 && b == 0)
        return in;
    Option o = opt;
    // The padded copy is scratch data for one forward call, so it comes from the workspace
    // allocator instead of the one used for outputs.
    o.blob_allocator = opt.workspace_allocator;
    Mat out;
    copy_make_border(in, out, t, b, l, r, BORDER_CONSTANT, p.pad_value, o);
    return out;
}

void apply_activation(const ConvolutionParams& p, Mat& m)
{
    // Rewrites the blob in place, channel by channel to step over any gap between planes. The last
    // branch can assume sigmoid because loading rejects types above 4.
    if (p.activation_type < 2)
        return;
    const float* ap = p.activation_params;
    const size_t plane = static_cast<size_t>(m.w) * m.h;
    for (int q = 0; q < m.c; q++) {
        float* v = static_cast<float*>(m.data) + m.cstep * q;
        for (size_t i = 0; i < plane; i++) {
            if (p.activation_type == 2) {
                if (v[i] < 0.f)
                    v[i] *= ap[0];
            } else if (p.activation_type == 3) {
                if (v[i] < ap[0])
                    v[i] = ap[0];
                if (v[i] > ap[1])
                    v[i] = ap[1];
            } else {
                v[i] = 1.f / (1.f + std::exp(-v[i]));
            }
        }
    }
}

}  // namespace ncnn
