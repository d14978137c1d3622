/*
 * Supplies the fallback behaviour of a layer: loading succeeds without reading anything, and a
 * forward call passes from blob lists to a single blob, then to a clone that forward_inplace
 * edits. Two flags open those steps; unsupported calls return -1, a failed clone -100.
 */
#include "layer.h"

namespace ncnn {

Layer::Layer() : one_blob_only(false), support_inplace(false) {}

Layer::~Layer() = default;

int Layer::load_param(const ParamDict&) { return 0; }

int Layer::load_model(const ModelBin&) { return 0; }

int Layer::forward(const std::vector<Mat>& bottom_blobs, std::vector<Mat>& top_blobs, const Option& opt) const
{
    if (!one_blob_only || bottom_blobs.size() != 1 || top_blobs.size() != 1)
        return -1;
    return forward(bottom_blobs[0], top_blobs[0], opt);
}

int Layer::forward(const Mat& bottom_blob, Mat& top_blob, const Option& opt) const
{
    if (!support_inplace)
        return -1;
    top_blob = bottom_blob.clone(opt.blob_allocator);
    if (top_blob.empty())
        return -100;
    return forward_inplace(top_blob, opt);
}

int Layer::forward_inplace(Mat&, const Option&) const { return -1; }

}  // namespace ncnn
