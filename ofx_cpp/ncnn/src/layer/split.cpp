/*
 * Hands one non-empty input to however many outputs the caller has already sized in top_blobs.
 */
#include "split.h"

namespace ncnn {

Split::Split() = default;

int Split::forward(const std::vector<Mat>& bottom_blobs, std::vector<Mat>& top_blobs, const Option&) const
{
    if (bottom_blobs.size() != 1 || bottom_blobs[0].empty())
        return -1;
    for (Mat& top : top_blobs)
        top = bottom_blobs[0];
    return 0;
}

}  // namespace ncnn
