// Permute: reorders the axes. For 3-D blobs order_type 0..5 gives the output's (w, h, c) as
// (w,h,c), (h,w,c), (w,c,h), (c,w,h), (h,c,w), (c,h,w) of the input; for 2-D, 1 transposes.
#pragma once

#include "layer.h"

namespace ncnn {

class Permute : public Layer {
public:
    Permute();
    int load_param(const ParamDict& pd) override;
    int forward(const Mat& bottom_blob, Mat& top_blob, const Option& opt) const override;

    int order_type = 0;
};

}  // namespace ncnn
