// BinaryOp: element-wise arithmetic of two blobs (broadcast where a size is 1, or a 1-D blob
// per channel), or of one blob and a constant.
#pragma once

#include "layer.h"

namespace ncnn {

class BinaryOp : public Layer {
public:
    enum OperationType {
        Operation_ADD = 0,
        Operation_SUB = 1,
        Operation_MUL = 2,
        Operation_DIV = 3,
        Operation_MAX = 4,
        Operation_MIN = 5,
        Operation_POW = 6,
        Operation_RSUB = 7,
        Operation_RDIV = 8,
        Operation_RPOW = 9,
    };

    BinaryOp();
    int load_param(const ParamDict& pd) override;
    int forward(const std::vector<Mat>& bottom_blobs, std::vector<Mat>& top_blobs, const Option& opt) const override;
    int forward_inplace(Mat& bottom_top_blob, const Option& opt) const override;

    int op_type = 0;
    int with_scalar = 0;
    float b = 0.f;
};

}  // namespace ncnn
