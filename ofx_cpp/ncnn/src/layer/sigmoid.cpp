/*
 * Maps each value into the range 0 to 1, overwriting the blob.
 */
#include "sigmoid.h"

#include <cmath>

namespace ncnn {

Sigmoid::Sigmoid()
{
    one_blob_only = true;
    support_inplace = true;
}

int Sigmoid::forward_inplace(Mat& m, const Option&) const
{
    if (m.empty())
        return -1;
    const size_t plane = static_cast<size_t>(m.w) * m.h;
    for (int q = 0; q < m.c; q++) {
        float* p = static_cast<float*>(m.data) + m.cstep * q;
        // For large negative inputs exp overflows to infinity and the result is 0.
        for (size_t i = 0; i < plane; i++)
            p[i] = 1.f / (1.f + std::exp(-p[i]));
    }
    return 0;
}

}  // namespace ncnn
