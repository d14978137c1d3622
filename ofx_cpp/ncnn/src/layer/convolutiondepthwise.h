// ConvolutionDepthWise: a grouped convolution; with one group per channel each channel is
// filtered on its own. Weights are [num_output][channels / group][kernel_h][kernel_w].
#pragma once

#include "convolution_common.h"

namespace ncnn {

class ConvolutionDepthWise : public Layer {
public:
    ConvolutionDepthWise();
    int load_param(const ParamDict& pd) override;
    int load_model(const ModelBin& mb) override;
    int forward(const Mat& bottom_blob, Mat& top_blob, const Option& opt) const override;

    ConvolutionParams p;
    Mat weight_data;
    Mat bias_data;
};

}  // namespace ncnn
