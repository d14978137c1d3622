// Sigmoid: 1 / (1 + exp(-x)), element by element.
#pragma once

#include "layer.h"

namespace ncnn {

class Sigmoid : public Layer {
public:
    Sigmoid();
    int forward_inplace(Mat& bottom_top_blob, const Option& opt) const override;
};

}  // namespace ncnn
