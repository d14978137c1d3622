/*
 * Stores three size parameters and leaves the blob unchanged in forward, reporting success.
 */
#include "input.h"

namespace ncnn {

Input::Input()
{
    one_blob_only = true;
    support_inplace = true;
}

int Input::load_param(const ParamDict& pd)
{
    w = pd.get(0, 0);
    h = pd.get(1, 0);
    c = pd.get(2, 0);
    return 0;
}

int Input::forward_inplace(Mat&, const Option&) const { return 0; }

}  // namespace ncnn
