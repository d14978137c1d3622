// A network operator: reads its parameters and weights, then computes top blobs from bottom blobs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mat.h"
#include "modelbin.h"
#include "option.h"
#include "paramdict.h"

namespace ncnn {

class Layer {
public:
    Layer();
    virtual ~Layer();

    // Non-zero when the parameters or weights are invalid or not supported by this build.
    virtual int load_param(const ParamDict& pd);
    virtual int load_model(const ModelBin& mb);

    // Layers with one input and one output set one_blob_only; those that may overwrite
    // their input set support_inplace and implement forward_inplace.
    bool one_blob_only;
    bool support_inplace;

    virtual int forward(const std::vector<Mat>& bottom_blobs, std::vector<Mat>& top_blobs, const Option& opt) const;
    virtual int forward(const Mat& bottom_blob, Mat& top_blob, const Option& opt) const;
    virtual int forward_inplace(Mat& bottom_top_blob, const Option& opt) const;

    std::string type;
    std::string name;
    std::vector<int> bottoms;
    std::vector<int> tops;
};

// The registry of layer types: a new layer of the named type, or null for an unknown type.
std::unique_ptr<Layer> create_layer(const char* type);

}  // namespace ncnn
