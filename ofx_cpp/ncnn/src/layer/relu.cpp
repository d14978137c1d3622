/*
 * Clamps or scales the negative values of a blob in place, channel by channel.
 */
#include "relu.h"

namespace ncnn {

ReLU::ReLU()
{
    one_blob_only = true;
    support_inplace = true;
}

int ReLU::load_param(const ParamDict& pd)
{
    slope = pd.get(0, 0.f);
    return 0;
}

int ReLU::forward_inplace(Mat& m, const Option&) const
{
    if (m.empty())
        return -1;
    const size_t plane = static_cast<size_t>(m.w) * m.h;
    for (int q = 0; q < m.c; q++) {
        float* p = static_cast<float*>(m.data) + m.cstep * q;
        // Zero is written directly, since multiplying would give -0, or NaN for minus infinity.
        for (size_t i = 0; i < plane; i++)
            if (p[i] < 0.f)
                p[i] = slope == 0.f ? 0.f : p[i] * slope;
    }
    return 0;
}

}  // namespace ncnn
