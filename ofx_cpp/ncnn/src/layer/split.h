// Split: every output is the input itself (shared, not copied).
#pragma once

#include "layer.h"

namespace ncnn {

class Split : public Layer {
public:
    Split();
    int forward(const std::vector<Mat>& bottom_blobs, std::vector<Mat>& top_blobs, const Option& opt) const override;
};

}  // namespace ncnn
