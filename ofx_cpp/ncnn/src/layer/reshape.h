// Reshape: the same elements under fixed sizes; 0 keeps the input's size on that axis, -1 infers it.
#pragma once

#include "layer.h"

namespace ncnn {

class Reshape : public Layer {
public:
    Reshape();
    int load_param(const ParamDict& pd) override;
    int forward(const Mat& bottom_blob, Mat& top_blob, const Option& opt) const override;

    int w = -233;
    int h = -233;
    int c = -233;
    int ndim = 1;
};

}  // namespace ncnn
