/*
 * Convolves groups of channels separately, in one of two ways. A plain 3x3 filter per channel with
 * a zero border of 1 goes to a dedicated kernel that reads the unpadded input, with work split by
 * channel and sometimes by row. Other shapes are padded and computed by direct nested loops, one
 * task per output channel. Both paths clamp for ReLU as they write and leave the remaining
 * activations to apply_activation.
 */
#include "convolutiondepthwise.h"

#include <vector>

#include "../kernels.h"
#include "../thread_pool.h"

namespace ncnn {

ConvolutionDepthWise::ConvolutionDepthWise() { one_blob_only = true; }

int ConvolutionDepthWise::load_param(const ParamDict& pd) { return load_convolution_params(pd, p, true); }

int ConvolutionDepthWise::load_model(const ModelBin& mb) { return load_convolution_weights(mb, p, weight_data, bias_data); }

int ConvolutionDepthWise::forward(const Mat& in, Mat& out, const Option& opt) const
{
    if (in.empty() || weight_data.empty() || (p.bias_term && bias_data.empty()))
        return -1;
    const int channels = in.dims == 3 ? in.c : 1;
    if (channels % p.group != 0)
        return -1;
    const int in_per_group = channels / p.group;
    const int out_per_group = p.num_output / p.group;
    const long long ksize = static_cast<long long>(p.kernel_w) * p.kernel_h;
    // With 6 channels, 4 outputs and 2 groups, each output sees 3 inputs, so a 3x3 kernel needs 4
    // * 3 * 9 = 108 weights.
    if (static_cast<long long>(p.num_output) * in_per_group * ksize != p.weight_data_size)
        return -1;
    const float* weights = weight_data;
    const float* bias = p.bias_term ? static_cast<const float*>(bias_data) : nullptr;
    const bool relu = p.activation_type == 1;
    const int threads = opt.num_threads > 0 ? opt.num_threads : 1;

    // The output size equals the input size under exactly these settings, which is why this path
    // can create the output from in.w and in.h. Automatic pad codes don't match and take the
    // general path.
    const bool fast = p.group == channels && p.num_output == channels && p.kernel_w == 3 && p.kernel_h == 3 &&
                      p.stride_w == 1 && p.stride_h == 1 && p.dilation_w == 1 && p.dilation_h == 1 &&
                      p.pad_left == 1 && p.pad_right == 1 && p.pad_top == 1 && p.pad_bottom == 1 && p.pad_value == 0.f;
    if (fast) {
        out.create(in.w, in.h, channels, 4u, opt.blob_allocator);
        if (out.empty())
            return -100;
        const int w = in.w;
        const int h = in.h;
        const size_t in_step = in.dims == 3 ? in.cstep : static_cast<size_t>(w) * h;
        // Rows split into bands as well when there are few channels for the threads.
        const int bands = channels >= threads * 2 || h < 32 ? 1 : (threads * 2 + channels - 1) / channels;
        const int band_rows = (h + bands - 1) / bands;
        parallel_for(channels * bands, threads, [&](int t) {
            const int q = t / bands;
            const int y0 = (t % bands) * band_rows;
            const int y1 = y0 + band_rows < h ? y0 + band_rows : h;
            // Rounding band_rows up can leave trailing bands empty: 33 rows in 32 bands of 2 are
            // used up after 17 bands.
            if (y0 >= y1)
                return;
            // A row of zeros for the kernel, at least w long and reused between tasks. It is
            // refilled only when it grows, so the kernel must leave it unchanged.
            thread_local std::vector<float> zeros;
            if (zeros.size() < static_cast<size_t>(w))
                zeros.assign(static_cast<size_t>(w), 0.f);
            kernel::Depthwise3x3Args d;
            d.in = static_cast<const float*>(in.data) + in_step * q;
            d.w = w;
            d.h = h;
            // One 3x3 filter of 9 weights per channel.
            d.k = weights + 9 * q;
            d.bias = bias ? bias[q] : 0.f;
            d.out = static_cast<float*>(out.data) + out.cstep * q;
            d.y0 = y0;
            d.y1 = y1;
            d.relu = relu;
            d.zeros = zeros.data();
            kernel::depthwise3x3(d);
        });
        apply_activation(p, out);
        return 0;
    }

    // From here on, sizes and steps must come from the padded blob, whose width and channel step
    // can differ from the input's.
    const Mat padded = pad_convolution_input(p, in, opt);
    if (padded.empty())
        return -100;
    if (padded.w < p.extent_w() || padded.h < p.extent_h())
        return -1;
    const int outw = (padded.w - p.extent_w()) / p.stride_w + 1;
    const int outh = (padded.h - p.extent_h()) / p.stride_h + 1;
    out.create(outw, outh, p.num_output, 4u, opt.blob_allocator);
    if (out.empty())
        return -100;
    const size_t in_step = padded.dims == 3 ? padded.cstep : static_cast<size_t>(padded.w) * padded.h;
    parallel_for(p.num_output, threads, [&](int oc) {
        // Consecutive outputs share a group. With 6 channels, 4 outputs and 2 groups, output 3
        // belongs to group 1 and reads input channels 3 to 5.
        const int g = oc / out_per_group;
        const float* kern = weights + static_cast<size_t>(oc) * in_per_group * ksize;
        float* dst = static_cast<float*>(out.data) + out.cstep * oc;
        for (int oy = 0; oy < outh; oy++) {
            for (int ox = 0; ox < outw; ox++) {
                float s = bias ? bias[oc] : 0.f;
                for (int i = 0; i < in_per_group; i++) {
                    const float* plane = static_cast<const float*>(padded.data) + in_step * (g * in_per_group + i);
                    const float* kq = kern + i * ksize;
                    for (int ky = 0; ky < p.kernel_h; ky++) {
                        const float* row = plane + static_cast<size_t>(oy * p.stride_h + ky * p.dilation_h) * padded.w +
                                           ox * p.stride_w;
                        // Dilation spaces out the input samples while the weights stay dense: with
                        // dilation 2, a kernel row of 3 reads offsets 0, 2 and 4.
                        for (int kx = 0; kx < p.kernel_w; kx++)
                            s += kq[ky * p.kernel_w + kx] * row[kx * p.dilation_w];
                    }
                }
                // The clamp comes after the bias and all group inputs are summed; clamping partial
                // sums would change the result.
                dst[static_cast<size_t>(oy) * outw + ox] = relu && s < 0.f ? 0.f : s;
            }
        }
    });
    apply_activation(p, out);
    return 0;
}

}  // namespace ncnn
