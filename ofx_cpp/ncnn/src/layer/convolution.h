// Convolution: num_output filters over all input channels, with stride, dilation, padding,
// optional bias and a fused activation. Weights are [num_output][channels][kernel_h][kernel_w].
#pragma once

#include "convolution_common.h"

namespace ncnn {

class Convolution : public Layer {
public:
    Convolution();
    int load_param(const ParamDict& pd) override;
    int load_model(const ModelBin& mb) override;
    int forward(const Mat& bottom_blob, Mat& top_blob, const Option& opt) const override;

    ConvolutionParams p;
    Mat weight_data;
    Mat bias_data;
};

}  // namespace ncnn
