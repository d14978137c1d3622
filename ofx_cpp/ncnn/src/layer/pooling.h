// Pooling: maximum over a window (global, or with kernel, stride and one of four padding modes:
// 0 full, extending the right and bottom so the last window fits; 1 valid, the given pads only;
// 2 and 3 same-size, the odd pad after or before).
#pragma once

#include "layer.h"

namespace ncnn {

class Pooling : public Layer {
public:
    Pooling();
    int load_param(const ParamDict& pd) override;
    int forward(const Mat& bottom_blob, Mat& top_blob, const Option& opt) const override;

    int pooling_type = 0;
    int kernel_w = 0;
    int kernel_h = 0;
    int stride_w = 1;
    int stride_h = 1;
    int pad_left = 0;
    int pad_right = 0;
    int pad_top = 0;
    int pad_bottom = 0;
    int global_pooling = 0;
    int pad_mode = 0;
};

}  // namespace ncnn
