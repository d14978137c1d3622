// ReLU: max(x, 0), or x * slope for negative x when a slope is given.
#pragma once

#include "layer.h"

namespace ncnn {

class ReLU : public Layer {
public:
    ReLU();
    int load_param(const ParamDict& pd) override;
    int forward_inplace(Mat& bottom_top_blob, const Option& opt) const override;

    float slope = 0.f;
};

}  // namespace ncnn
