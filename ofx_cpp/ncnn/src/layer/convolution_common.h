// What both convolution layers share: their parameters, the padding rule and the activations.
#pragma once

#include "layer.h"

namespace ncnn {

struct ConvolutionParams {
    int num_output = 0;
    int kernel_w = 0;
    int kernel_h = 0;
    int dilation_w = 1;
    int dilation_h = 1;
    int stride_w = 1;
    int stride_h = 1;
    // -233: pad to keep the size, odd pad after; -234: the same, odd pad before
    int pad_left = 0;
    int pad_right = 0;
    int pad_top = 0;
    int pad_bottom = 0;
    float pad_value = 0.f;
    int bias_term = 0;
    int weight_data_size = 0;
    int group = 1;
    // 0 none, 1 ReLU, 2 leaky ReLU (slope), 3 clip (min, max), 4 sigmoid
    int activation_type = 0;
    Mat activation_params;

    int extent_w() const { return dilation_w * (kernel_w - 1) + 1; }
    int extent_h() const { return dilation_h * (kernel_h - 1) + 1; }
};

// Reads and checks the parameters; non-zero when they are inconsistent or not provided here.
int load_convolution_params(const ParamDict& pd, ConvolutionParams& p, bool depthwise);

// Reads the weights and, when the layer has them, the biases; non-zero when the file runs short.
int load_convolution_weights(const ModelBin& mb, const ConvolutionParams& p, Mat& weight_data, Mat& bias_data);

// The input with its border added (the input itself when there is none); empty on failure.
Mat pad_convolution_input(const ConvolutionParams& p, const Mat& in, const Option& opt);

// The activations that the kernels do not apply themselves (all but none and ReLU).
void apply_activation(const ConvolutionParams& p, Mat& m);

}  // namespace ncnn
