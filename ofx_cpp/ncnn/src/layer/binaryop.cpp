/*
 * Computes one arithmetic operation per element, chosen by a code read at load time. With a
 * constant operand, the base class clones the input and forward_inplace rewrites the clone. With
 * two blobs, each becomes a View of sizes and steps, the sizes are merged into the output shape,
 * and one loop walks both through their steps. Setting a step to 0 is what broadcasts, so no
 * operand is expanded in memory.
 */
#include "binaryop.h"

#include <cmath>

namespace ncnn {

namespace {

float apply(int op, float a, float b)
{
    switch (op) {
    case BinaryOp::Operation_ADD: return a + b;
    case BinaryOp::Operation_SUB: return a - b;
    case BinaryOp::Operation_MUL: return a * b;
    case BinaryOp::Operation_DIV: return a / b;
    case BinaryOp::Operation_MAX: return a > b ? a : b;
    case BinaryOp::Operation_MIN: return a < b ? a : b;
    case BinaryOp::Operation_POW: return std::pow(a, b);
    case BinaryOp::Operation_RSUB: return b - a;
    case BinaryOp::Operation_RDIV: return b / a;
    // Operation_RPOW lands here; load_param returns -1 for codes outside 0 to 9.
    default: return std::pow(b, a);
    }
}

// A blob seen as (c, h, w) with the element steps along each axis; a step of 0 repeats the value.
struct View {
    int size[3];  // c, h, w
    size_t step[3];
    const float* data;
};

View view_of(const Mat& m)
{
    View v;
    v.data = m;
    if (m.dims == 1) {
        v.size[0] = 1, v.size[1] = 1, v.size[2] = m.w;
    } else if (m.dims == 2) {
        v.size[0] = 1, v.size[1] = m.h, v.size[2] = m.w;
    } else {
        v.size[0] = m.c, v.size[1] = m.h, v.size[2] = m.w;
    }
    // Channels lie cstep apart, which may exceed w * h because of alignment, so the step can't be
    // computed from the sizes. Blobs below 3-D have one channel here and never advance on this
    // axis.
    v.step[0] = m.dims == 3 ? m.cstep : 0;
    v.step[1] = static_cast<size_t>(m.w);
    v.step[2] = 1;
    return v;
}

// A 1-D blob whose length matches the other blob's outermost axis applies per channel (or per
// row of a 2-D blob); otherwise axes line up from the innermost one.
View align_1d(const Mat& one, const Mat& other)
{
    View v = view_of(one);
    if (one.dims == 1 && other.dims >= 2 && one.w != 1) {
        const int outer = other.dims == 3 ? other.c : other.h;
        // This match wins even if the length also equals the other blob's width. For a 1-D blob of
        // 3 against c=3, h=4, w=5, the view becomes sizes (3, 1, 1) with steps (1, 0, 0), so
        // channel 2 reads element 2 throughout.
        if (one.w == outer) {
            const int axis = other.dims == 3 ? 0 : 1;
            v.size[0] = v.size[1] = v.size[2] = 1;
            v.step[0] = v.step[1] = v.step[2] = 0;
            v.size[axis] = one.w;
            v.step[axis] = 1;
        }
    }
    return v;
}

}  // namespace

BinaryOp::BinaryOp() = default;

int BinaryOp::load_param(const ParamDict& pd)
{
    op_type = pd.get(0, 0);
    with_scalar = pd.get(1, 0);
    b = pd.get(2, 0.f);
    // Both flags are needed for the constant case: one lets the base list version accept a single
    // blob, the other lets it clone and work in place.
    one_blob_only = with_scalar != 0;
    support_inplace = with_scalar != 0;
    return op_type >= 0 && op_type <= Operation_RPOW ? 0 : -1;
}

int BinaryOp::forward_inplace(Mat& m, const Option&) const
{
    if (m.empty())
        return -1;
    const size_t plane = static_cast<size_t>(m.w) * m.h;
    for (int q = 0; q < m.c; q++) {
        float* p = static_cast<float*>(m.data) + m.cstep * q;
        for (size_t i = 0; i < plane; i++)
            p[i] = apply(op_type, p[i], b);
    }
    return 0;
}

int BinaryOp::forward(const std::vector<Mat>& bottoms, std::vector<Mat>& tops, const Option& opt) const
{
    if (with_scalar)
        return Layer::forward(bottoms, tops, opt);
    if (bottoms.size() != 2 || tops.size() != 1 || bottoms[0].empty() || bottoms[1].empty())
        return -1;
    const Mat& A = bottoms[0];
    const Mat& B = bottoms[1];
    View a = align_1d(A, B);
    View bv = align_1d(B, A);
    int size[3];
    // Merge the axes: equal sizes stay, a size of 1 stretches to the other, and anything else
    // fails. Sizes (3, 4, 5) and (3, 1, 1) give (3, 4, 5).
    for (int i = 0; i < 3; i++) {
        if (a.size[i] == bv.size[i])
            size[i] = a.size[i];
        else if (a.size[i] == 1)
            size[i] = bv.size[i];
        else if (bv.size[i] == 1)
            size[i] = a.size[i];
        else
            return -1;
        // view_of gives nonzero steps even to axes of size 1; without this reset a stretched axis
        // would read past its single element.
        if (a.size[i] == 1)
            a.step[i] = 0;
        if (bv.size[i] == 1)
            bv.step[i] = 0;
    }
    const int dims = A.dims > B.dims ? A.dims : B.dims;
    Mat& out = tops[0];
    if (dims == 1)
        out.create(size[2], 4u, opt.blob_allocator);
    else if (dims == 2)
        out.create(size[2], size[1], 4u, opt.blob_allocator);
    else
        out.create(size[2], size[1], size[0], 4u, opt.blob_allocator);
    if (out.empty())
        return -100;
    for (int q = 0; q < size[0]; q++) {
        float* o = static_cast<float*>(out.data) + out.cstep * q;
        for (int y = 0; y < size[1]; y++) {
            const float* pa = a.data + a.step[0] * q + a.step[1] * y;
            const float* pb = bv.data + bv.step[0] * q + bv.step[1] * y;
            // Addition of two contiguous rows skips the per-element switch. A stretched width has
            // step 0 and must take the general loop.
            if (a.step[2] == 1 && bv.step[2] == 1 && op_type == Operation_ADD) {
                for (int x = 0; x < size[2]; x++)
                    o[x] = pa[x] + pb[x];
            } else {
                for (int x = 0; x < size[2]; x++)
                    o[x] = apply(op_type, pa[a.step[2] * x], pb[bv.step[2] * x]);
            }
            o += size[2];
        }
    }
    return 0;
}

}  // namespace ncnn
