// Input: marks a blob that the caller fills through Extractor::input.
#pragma once

#include "layer.h"

namespace ncnn {

class Input : public Layer {
public:
    Input();
    int load_param(const ParamDict& pd) override;
    int forward_inplace(Mat& bottom_top_blob, const Option& opt) const override;

    int w = 0;
    int h = 0;
    int c = 0;
};

}  // namespace ncnn
