// Interp: nearest-neighbour resize of each channel by scale factors or to a fixed size.
#pragma once

#include "layer.h"

namespace ncnn {

class Interp : public Layer {
public:
    Interp();
    int load_param(const ParamDict& pd) override;
    int forward(const Mat& bottom_blob, Mat& top_blob, const Option& opt) const override;

    int resize_type = 0;
    float height_scale = 1.f;
    float width_scale = 1.f;
    int output_height = 0;
    int output_width = 0;
};

}  // namespace ncnn
