// Each layer on small hand-made tensors, against plain loops or values worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "cpu.h"
#include "kernels.h"
#include "layer.h"
#include "mat.h"

namespace {

// Values lie between -1 and 1 and repeat for the same seed. Writing through channel(q) avoids
// assuming that channels lie back to back in memory.
ncnn::Mat random_mat(int w, int h, int c, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.f, 1.f);
    ncnn::Mat m(w, h, c);
    for (int q = 0; q < c; q++)
        for (int i = 0; i < w * h; i++)
            m.channel(q)[i] = dist(rng);
    return m;
}

// Makes the flat arrays used as weights and biases.
ncnn::Mat random_vec(int n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.f, 1.f);
    ncnn::Mat m(n);
    for (int i = 0; i < n; i++)
        m[i] = dist(rng);
    return m;
}

// One convolution setup. Kernel, stride, padding and dilation are the same in both directions; pad
// -233 selects the same-size rule, and act 1 is ReLU, 0 none.
struct ConvCase {
    int w, h, cin, cout, k, stride, pad, dilation, group, bias, act;
};

// Direct evaluation of a grouped convolution with constant padding.
ncnn::Mat reference_conv(const ConvCase& c, const ncnn::Mat& in, const ncnn::Mat& weights, const ncnn::Mat& bias)
{
    // The span a dilated kernel covers: size 3 with dilation 2 reaches over 5 pixels.
    const int extent = c.dilation * (c.k - 1) + 1;
    int pl = c.pad, pr = c.pad;
    if (c.pad == -233) {
        // Pads so that the output has one pixel per started stride, with the odd pixel after. For
        // width 5, kernel 3, stride 2 the total is 3 + 4 - 5 = 2, one on each side; for height 4
        // it is 3 + 2 - 4 = 1, so none above and one below.
        const int total = extent + (c.w - 1) / c.stride * c.stride - c.w;
        pl = total > 0 ? total / 2 : 0;
        pr = total > 0 ? total - pl : 0;
    }
    int pt = pl, pb = pr;
    if (c.pad == -233) {
        const int total = extent + (c.h - 1) / c.stride * c.stride - c.h;
        pt = total > 0 ? total / 2 : 0;
        pb = total > 0 ? total - pt : 0;
    }
    // Windows that do not fit fully are dropped by the integer division: width 7, padding 1,
    // kernel 3, stride 2 gives (7 + 2 - 3) / 2 + 1 = 4.
    const int outw = (c.w + pl + pr - extent) / c.stride + 1;
    const int outh = (c.h + pt + pb - extent) / c.stride + 1;
    ncnn::Mat out(outw, outh, c.cout);
    const int ipg = c.cin / c.group;
    const int opg = c.cout / c.group;
    for (int oc = 0; oc < c.cout; oc++) {
        // Each group reads only its own input channels. With 4 inputs, 6 outputs and 2 groups,
        // output 4 is in group 1 and reads inputs 2 and 3.
        const int g = oc / opg;
        for (int oy = 0; oy < outh; oy++) {
            for (int ox = 0; ox < outw; ox++) {
                // The sum is kept in double so that the reference adds little rounding error of
                // its own. The bias array is read only when the case has one.
                double s = c.bias ? bias[oc] : 0.0;
                for (int i = 0; i < ipg; i++) {
                    for (int ky = 0; ky < c.k; ky++) {
                        for (int kx = 0; kx < c.k; kx++) {
                            const int y = oy * c.stride + ky * c.dilation - pt;
                            const int x = ox * c.stride + kx * c.dilation - pl;
                            // Padding is zero, so positions outside the input add nothing and can
                            // be skipped.
                            if (x < 0 || y < 0 || x >= c.w || y >= c.h)
                                continue;
                            // Weights are ordered by output channel, input channel within the
                            // group, kernel row, kernel column. With 2 inputs per group and a 3x3
                            // kernel, output 1 starts at 1 * 2 * 9 = 18.
                            const float wv = weights[((static_cast<size_t>(oc) * ipg + i) * c.k + ky) * c.k + kx];
                            s += wv * in.channel(g * ipg + i).row(y)[x];
                        }
                    }
                }
                float v = static_cast<float>(s);
                if (c.act == 1 && v < 0.f)
                    v = 0.f;
                out.channel(oc).row(oy)[ox] = v;
            }
        }
    }
    return out;
}

// The shape is compared first so that the element loop stays inside both Mats. A failed assertion
// leaves only this helper; the calling test goes on to its next case.
void expect_near_mat(const ncnn::Mat& got, const ncnn::Mat& want, float tol)
{
    ASSERT_EQ(got.w, want.w);
    ASSERT_EQ(got.h, want.h);
    ASSERT_EQ(got.c, want.c);
    for (int q = 0; q < want.c; q++)
        for (int i = 0; i < want.w * want.h; i++)
            ASSERT_NEAR(got.channel(q)[i], want.channel(q)[i], tol) << "channel " << q << " element " << i;
}

// Takes a layer through its required order: create, load_param, load_model, forward. A failure at
// any stage returns that stage's code, and -1000 stands for an unknown type. weights points to an
// array passed without a length, so it must hold as many Mats as the layer reads; null skips
// load_model.
int run_layer(const char* type, const ncnn::ParamDict& pd, const ncnn::Mat* weights, const ncnn::Mat& in,
              ncnn::Mat& out, int threads = 1)
{
    std::unique_ptr<ncnn::Layer> layer = ncnn::create_layer(type);
    if (!layer)
        return -1000;
    int ret = layer->load_param(pd);
    if (ret != 0)
        return ret;
    if (weights) {
        ncnn::ModelBinFromMatArray mb(weights);
        ret = layer->load_model(mb);
        if (ret != 0)
            return ret;
    }
    ncnn::Option opt;
    opt.num_threads = threads;
    // The same choice forward_blob makes. The in-place form overwrites its argument, so it gets a
    // clone and callers can reuse their input.
    if (layer->support_inplace && layer->one_blob_only) {
        out = in.clone();
        return layer->forward_inplace(out, opt);
    }
    return layer->forward(in, out, opt);
}

}  // namespace

TEST(NcnnLayers, ConvolutionAgainstDirectLoops)
{
    const ConvCase cases[] = {
        // w   h  cin cout k stride pad dil group bias act
        {5, 4, 2, 3, 3, 1, 1, 1, 1, 1, 0},       // padding keeps the size
        {7, 5, 3, 4, 3, 2, 1, 1, 1, 1, 1},       // stride 2 over odd sizes, ReLU
        {9, 9, 3, 16, 3, 2, 1, 1, 1, 1, 1},      // the first layer's shape in small
        {6, 6, 2, 2, 3, 1, 0, 2, 1, 0, 0},       // dilation, no padding
        {33, 3, 5, 7, 1, 1, 0, 1, 1, 1, 0},      // 1x1: the plain matrix product, odd column tail
        {20, 20, 64, 13, 1, 1, 0, 1, 1, 1, 1},   // wider product, row-block tails
        {4, 6, 2, 1, 3, 1, 1, 1, 1, 1, 0},       // one output channel (the heads)
        {5, 4, 1, 2, 3, 2, -233, 1, 1, 0, 0},    // same-size padding rule
        {3, 3, 1, 1, 5, 1, 2, 1, 1, 0, 0},       // kernel larger than the input, padded
        {10, 8, 2, 3, 3, 2, 2, 2, 1, 1, 0},      // stride 2 with dilation 2
        {12, 11, 2, 5, 3, 3, 1, 1, 1, 1, 1},     // stride 3: windows unrolled into columns
        {8, 7, 3, 2, 2, 2, 0, 1, 1, 0, 0},       // even kernel, stride 2, odd input height
    };
    // Each case draws three seeds, for input, weights and bias: 1, 2, 3 for the first. Inserting a
    // case therefore changes the data of those after it.
    unsigned seed = 1;
    for (const ConvCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "x" << c.cin << " -> " << c.cout << " k" << c.k
                                        << " s" << c.stride << " p" << c.pad << " d" << c.dilation);
        const ncnn::Mat in = random_mat(c.w, c.h, c.cin, seed++);
        // A bias vector is made even for cases without bias; reference_conv then does not read it.
        const ncnn::Mat weights[2] = {random_vec(c.cout * c.cin * c.k * c.k, seed++), random_vec(c.cout, seed++)};
        ncnn::ParamDict pd;
        pd.set(0, c.cout);
        pd.set(1, c.k);
        pd.set(2, c.dilation);
        pd.set(3, c.stride);
        pd.set(4, c.pad);
        pd.set(5, c.bias);
        // The total number of weights, from which the input channel count follows: the first case
        // has 3 * 2 * 3 * 3 = 54.
        pd.set(6, c.cout * c.cin * c.k * c.k);
        pd.set(9, c.act);
        // Both thread counts are held to the same reference, so splitting the work must not change
        // the result.
        for (int threads : {1, 4}) {
            ncnn::Mat out;
            ASSERT_EQ(run_layer("Convolution", pd, weights, in, out, threads), 0);
            expect_near_mat(out, reference_conv(c, in, weights[0], weights[1]), 1e-4f);
        }
    }
}

// Two inputs that cannot work must give an error code. run_layer does not say which stage refused,
// so the test accepts a refusal while loading as well as in forward.
TEST(NcnnLayers, ConvolutionRefusesAMismatchedInput)
{
    ncnn::ParamDict pd;
    pd.set(0, 2);
    pd.set(1, 1);
    pd.set(6, 6);  // expects 3 input channels
    const ncnn::Mat weights[1] = {random_vec(6, 3)};
    ncnn::Mat out;
    EXPECT_NE(run_layer("Convolution", pd, weights, random_mat(4, 4, 2, 1), out), 0);
    // Now the channels match, with 150 weights for 2 outputs, 3 inputs and 25 kernel cells, so the
    // size is what has to be refused: a 5x5 kernel on an unpadded 4x4 plane.
    pd.set(1, 5);
    pd.set(6, 2 * 3 * 25);
    const ncnn::Mat big[1] = {random_vec(2 * 3 * 25, 3)};
    EXPECT_NE(run_layer("Convolution", pd, big, random_mat(4, 4, 3, 1), out), 0) << "kernel larger than input";
}

// Uses the same reference loops as the plain convolution test, with the group count passed as
// parameter 7. Dilation is left at the layer's default, so the table must keep it at 1.
TEST(NcnnLayers, DepthwiseAndGroupedConvolution)
{
    const ConvCase cases[] = {
        // w   h  cin cout k stride pad dil group bias act
        {9, 7, 4, 4, 3, 1, 1, 1, 4, 1, 1},       // the model's depthwise 3x3 with ReLU
        {1, 1, 3, 3, 3, 1, 1, 1, 3, 1, 0},       // a single pixel
        {17, 3, 2, 2, 3, 1, 1, 1, 2, 0, 0},      // vector body plus tail
        {8, 8, 3, 3, 3, 2, 1, 1, 3, 1, 0},       // stride 2 takes the general path
        {6, 5, 4, 6, 3, 1, 1, 1, 2, 1, 1},       // two channels per group, three outputs per group
    };
    unsigned seed = 100;
    for (const ConvCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "x" << c.cin << " group " << c.group);
        const ncnn::Mat in = random_mat(c.w, c.h, c.cin, seed++);
        // Each output has weights only for the inputs of its group: the last case needs 6 * (4 /
        // 2) * 9 = 108.
        const int wsize = c.cout * (c.cin / c.group) * c.k * c.k;
        const ncnn::Mat weights[2] = {random_vec(wsize, seed++), random_vec(c.cout, seed++)};
        ncnn::ParamDict pd;
        pd.set(0, c.cout);
        pd.set(1, c.k);
        pd.set(3, c.stride);
        pd.set(4, c.pad);
        pd.set(5, c.bias);
        pd.set(6, wsize);
        pd.set(7, c.group);
        pd.set(9, c.act);
        ncnn::Mat out;
        // Three threads do not divide the four or two channels of some cases evenly.
        ASSERT_EQ(run_layer("ConvolutionDepthWise", pd, weights, in, out, 3), 0);
        expect_near_mat(out, reference_conv(c, in, weights[0], weights[1]), 1e-5f);
    }
}

TEST(NcnnLayers, MaxPoolingPaddingModes)
{
    // 5x5 ramp: value = 10 * y + x
    ncnn::Mat in(5, 5, 1);
    // No two pixels are equal, and values grow to the right and downwards, so each maximum names
    // the last pixel its window reached.
    for (int y = 0; y < 5; y++)
        for (int x = 0; x < 5; x++)
            in.row(y)[x] = static_cast<float>(10 * y + x);
    struct Case {
        int pad_mode;
        int outw;
        std::vector<float> values;
    };
    // The window is 2x2 with stride 2. In mode 1 the first window holds 0, 1, 10 and 11 and gives
    // 11. In mode 3 the padding comes first, so the first window sees only pixel 0, and the next
    // one across covers columns 1 and 2 and gives 2.
    const Case cases[] = {
        {1, 2, {11, 13, 31, 33}},                        // valid: the last row and column are dropped
        {0, 3, {11, 13, 14, 31, 33, 34, 41, 43, 44}},    // full: extended so every pixel is covered
        {2, 3, {11, 13, 14, 31, 33, 34, 41, 43, 44}},    // same size, odd pad after
        {3, 3, {0, 2, 4, 20, 22, 24, 40, 42, 44}},       // same size, odd pad before
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pad_mode);
        ncnn::ParamDict pd;
        pd.set(0, 0);
        pd.set(1, 2);
        pd.set(2, 2);
        pd.set(5, c.pad_mode);
        ncnn::Mat out;
        ASSERT_EQ(run_layer("Pooling", pd, nullptr, in, out), 0);
        ASSERT_EQ(out.w, c.outw);
        ASSERT_EQ(out.h, c.outw);
        for (int i = 0; i < c.outw * c.outw; i++)
            EXPECT_EQ(out[i], c.values[i]) << i;
    }
    // The model's pooling of an even plane, over several channels.
    const ncnn::Mat many = random_mat(6, 4, 3, 9);
    // Parameter 0 is left out here, so this part also relies on maximum pooling being the default.
    ncnn::ParamDict pd;
    pd.set(1, 2);
    pd.set(2, 2);
    pd.set(5, 1);
    ncnn::Mat out;
    ASSERT_EQ(run_layer("Pooling", pd, nullptr, many, out, 2), 0);
    ASSERT_EQ(out.w, 3);
    ASSERT_EQ(out.h, 2);
    // Output pixel (1, 1) covers columns 2 and 3 of rows 2 and 3. The last channel is checked
    // because an error in stepping from channel to channel would show there.
    const float* s = many.channel(2).row(2);
    const float* s2 = many.channel(2).row(3);
    EXPECT_EQ(out.channel(2).row(1)[1], std::max(std::max(s[2], s[3]), std::max(s2[2], s2[3])));
}

TEST(NcnnLayers, NearestUpsampling)
{
    // The channels hold 1 to 4 and 0 to -3, so a result taken from the wrong channel cannot pass
    // the corner check below.
    ncnn::Mat in(2, 2, 2);
    for (int i = 0; i < 4; i++) {
        in.channel(0)[i] = static_cast<float>(i + 1);
        in.channel(1)[i] = static_cast<float>(-i);
    }
    ncnn::ParamDict pd;
    pd.set(0, 1);
    pd.set(1, 2.f);
    pd.set(2, 2.f);
    ncnn::Mat out;
    ASSERT_EQ(run_layer("Interp", pd, nullptr, in, out), 0);
    ASSERT_EQ(out.w, 4);
    ASSERT_EQ(out.h, 4);
    ASSERT_EQ(out.c, 2);
    const float expect[4][4] = {{1, 1, 2, 2}, {1, 1, 2, 2}, {3, 3, 4, 4}, {3, 3, 4, 4}};
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            EXPECT_EQ(out.channel(0).row(y)[x], expect[y][x]);
    EXPECT_EQ(out.channel(1).row(3)[3], -3.f);
}

// Adds operands of several shapes to a 3x2x4 Mat and works out the expected second operand for
// each element by hand. The list form of forward is used because there are two inputs.
TEST(NcnnLayers, BinaryAddWithBroadcasting)
{
    std::unique_ptr<ncnn::Layer> add = ncnn::create_layer("BinaryOp");
    ncnn::ParamDict pd;
    pd.set(0, 0);
    ASSERT_EQ(add->load_param(pd), 0);
    const ncnn::Option opt;
    const ncnn::Mat a = random_mat(3, 2, 4, 5);

    struct Case {
        const char* what;
        ncnn::Mat b;
    };
    // The 1-D lengths 4 and 3 each match just one of the sizes 3, 2 and 4, so it is clear whether
    // a vector runs over channels or along the row.
    ncnn::Mat per_channel(4);
    ncnn::Mat per_column(3);
    ncnn::Mat plane(3, 2);
    ncnn::Mat channel_pixels(1, 1, 4);
    for (int i = 0; i < 4; i++) {
        per_channel[i] = 100.f * (i + 1);
        channel_pixels.channel(i)[0] = 100.f * (i + 1);
    }
    for (int i = 0; i < 3; i++)
        per_column[i] = 10.f * (i + 1);
    for (int i = 0; i < 6; i++)
        plane[i] = static_cast<float>(i);
    const ncnn::Mat same = random_mat(3, 2, 4, 6);
    const Case cases[] = {
        {"same shape", same},
        {"1-D per channel", per_channel},
        {"1-D along the row", per_column},
        {"2-D plane for every channel", plane},
        {"1x1 per channel", channel_pixels},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ncnn::Mat> tops(1);
        ASSERT_EQ(add->forward({a, c.b}, tops, opt), 0);
        const ncnn::Mat& o = tops[0];
        ASSERT_EQ(o.w, 3);
        ASSERT_EQ(o.h, 2);
        ASSERT_EQ(o.c, 4);
        for (int q = 0; q < 4; q++) {
            for (int y = 0; y < 2; y++) {
                for (int x = 0; x < 3; x++) {
                    float bv = 0.f;
                    // The case is recognised by address, which works only because the loop takes c
                    // by reference; a copy would match none of them.
                    if (&c.b == &cases[0].b)
                        bv = same.channel(q).row(y)[x];
                    else if (&c.b == &cases[1].b)
                        bv = 100.f * (q + 1);
                    else if (&c.b == &cases[2].b)
                        bv = 10.f * (x + 1);
                    else if (&c.b == &cases[3].b)
                        bv = static_cast<float>(y * 3 + x);
                    else
                        bv = 100.f * (q + 1);
                    // Exact equality is right here, as each element is the result of a single
                    // float addition.
                    EXPECT_EQ(o.channel(q).row(y)[x], a.channel(q).row(y)[x] + bv);
                }
            }
        }
        // The order of the operands does not matter for an addition.
        std::vector<ncnn::Mat> swapped(1);
        ASSERT_EQ(add->forward({c.b, a}, swapped, opt), 0);
        EXPECT_EQ(swapped[0].channel(3).row(1)[2], o.channel(3).row(1)[2]);
    }
    // Only a size of 1 could be stretched; widths 3 and 2 must be refused.
    std::vector<ncnn::Mat> tops(1);
    EXPECT_NE(add->forward({a, random_mat(2, 2, 4, 7)}, tops, opt), 0) << "sizes 3 and 2 do not broadcast";
}

// Checks the six axis orders, then the permute and reshape pair that turns a map into one row per
// cell.
TEST(NcnnLayers, PermuteOrdersAndReshape)
{
    const int w = 4, h = 3, c = 2;
    ncnn::Mat in(w, h, c);
    // Each value spells its own position: 123 is channel 1, row 2, column 3. A wrong axis order
    // shows directly in the number.
    for (int q = 0; q < c; q++)
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                in.channel(q).row(y)[x] = static_cast<float>(100 * q + 10 * y + x);
    // For each order: the output's (w, h, c) as input axes 0 = x, 1 = y, 2 = channel.
    const int axes[6][3] = {{0, 1, 2}, {1, 0, 2}, {0, 2, 1}, {2, 0, 1}, {1, 2, 0}, {2, 1, 0}};
    const int size[3] = {w, h, c};
    for (int order = 0; order < 6; order++) {
        SCOPED_TRACE(order);
        ncnn::ParamDict pd;
        pd.set(0, order);
        ncnn::Mat out;
        ASSERT_EQ(run_layer("Permute", pd, nullptr, in, out), 0);
        ASSERT_EQ(out.w, size[axes[order][0]]);
        ASSERT_EQ(out.h, size[axes[order][1]]);
        ASSERT_EQ(out.c, size[axes[order][2]]);
        for (int q = 0; q < out.c; q++) {
            for (int i = 0; i < out.h; i++) {
                for (int j = 0; j < out.w; j++) {
                    // Maps an output position back to the input. For order 3, axes {2, 0, 1}, the
                    // output is 2 wide, 4 high and 3 deep: j is the channel, i the column and q
                    // the row.
                    int coord[3];
                    coord[axes[order][0]] = j;
                    coord[axes[order][1]] = i;
                    coord[axes[order][2]] = q;
                    EXPECT_EQ(out.channel(q).row(i)[j], 100.f * coord[2] + 10.f * coord[1] + coord[0]);
                }
            }
        }
    }

    // The heads: a c x (h x w) map permuted channel-last and flattened to one row per cell.
    ncnn::ParamDict perm;
    perm.set(0, 3);
    ncnn::Mat permuted;
    ASSERT_EQ(run_layer("Permute", perm, nullptr, in, permuted), 0);
    struct ReshapeCase {
        int w, h, c;
        int outw, outh, outc, dims;
    };
    // The permuted Mat is 2x4x3, so each reshape must hold 24 elements. -233 marks a dimension
    // that is absent and lowers dims; for {0, -1} the width stays 2 and the height becomes 24 / 2
    // = 12.
    const ReshapeCase reshapes[] = {
        {2, 12, -233, 2, 12, 1, 2},    // fixed sizes as the model writes them
        {0, -1, -233, 2, 12, 1, 2},    // 0 keeps the width, -1 infers the rest
        {-1, -233, -233, 24, 1, 1, 1}, // flat
        {4, 3, 2, 4, 3, 2, 3},
    };
    for (const ReshapeCase& r : reshapes) {
        ncnn::ParamDict pd;
        pd.set(0, r.w);
        pd.set(1, r.h);
        pd.set(2, r.c);
        ncnn::Mat out;
        ASSERT_EQ(run_layer("Reshape", pd, nullptr, permuted, out), 0);
        EXPECT_EQ(out.dims, r.dims);
        EXPECT_EQ(out.w, r.outw);
        EXPECT_EQ(out.h, r.outh);
        EXPECT_EQ(out.c, r.outc);
        // Row 2 * 4 + 3 = 11 is the last cell, column 3 of row 2, whose two channels hold 23 and
        // 123.
        if (r.dims == 2) {
            // row y * w + x holds the channels of pixel (x, y)
            EXPECT_EQ(out.row(2 * 4 + 3)[0], 23.f);
            EXPECT_EQ(out.row(2 * 4 + 3)[1], 123.f);
        }
    }
    // 5 * 5 = 25 does not match the 24 elements, so the layer must refuse.
    ncnn::ParamDict bad;
    bad.set(0, 5);
    bad.set(1, 5);
    ncnn::Mat out;
    EXPECT_NE(run_layer("Reshape", bad, nullptr, permuted, out), 0);
}

TEST(NcnnLayers, ElementwiseActivationsAndSplit)
{
    ncnn::Mat in(3, 1, 1);
    in[0] = -2.f;
    in[1] = 0.f;
    in[2] = 3.f;
    ncnn::Mat out;
    // An empty ParamDict makes the layers run on their defaults. The same input serves all three
    // calls because run_layer clones it for in-place layers.
    ASSERT_EQ(run_layer("Sigmoid", ncnn::ParamDict(), nullptr, in, out), 0);
    EXPECT_NEAR(out[0], 1.f / (1.f + std::exp(2.f)), 1e-7f);
    EXPECT_EQ(out[1], 0.5f);
    ASSERT_EQ(run_layer("ReLU", ncnn::ParamDict(), nullptr, in, out), 0);
    EXPECT_EQ(out[0], 0.f);
    EXPECT_EQ(out[2], 3.f);
    ncnn::ParamDict leaky;
    // Parameter 0 is the slope for negative values: 0.1 * -2 = -0.2. The slope has no exact float
    // form, so the comparison allows for rounding.
    leaky.set(0, 0.1f);
    ASSERT_EQ(run_layer("ReLU", leaky, nullptr, in, out), 0);
    EXPECT_FLOAT_EQ(out[0], -0.2f);

    std::unique_ptr<ncnn::Layer> split = ncnn::create_layer("Split");
    std::vector<ncnn::Mat> tops(3);
    // The outputs must share the input's data, not copy it. This sharing is one reason why
    // forward_blob looks at the use count before letting a layer write in place.
    ASSERT_EQ(split->forward({in}, tops, ncnn::Option()), 0);
    for (const ncnn::Mat& t : tops)
        EXPECT_EQ(t.data, in.data);
    EXPECT_EQ(ncnn::create_layer("NoSuchLayer"), nullptr);
}

// Runs the generic and the AVX2 kernels on the same random data and compares every output element.
TEST(NcnnKernels, VectorFormsMatchThePortableForms)
{
    // Running AVX2 instructions on a processor without them would crash the whole test program, so
    // the check has to come before any kernel call.
    if (!ncnn::cpu_support_x86_avx2_fma())
        GTEST_SKIP() << "no AVX2/FMA on this processor";
#if defined(NCNN_KERNEL_AVX2)
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> dist(-1.f, 1.f);
    for (int M : {1, 5, 6, 7, 13}) {
        for (int K : {1, 3, 27, 64}) {
            const int N = 61;
            // Both outputs start out filled with 9, so an element that just one of the two forms
            // writes shows up as a difference.
            std::vector<float> a(M * K), b(K * N + 8), bias(M), c1(M * N, 9.f), c2(M * N, 9.f);
            for (float& v : a)
                v = dist(rng);
            for (float& v : b)
                v = dist(rng);
            for (float& v : bias)
                v = dist(rng);
            // The second matrix is passed as one pointer per row, with row k starting k * 61
            // floats into b.
            std::vector<const float*> rows(K);
            for (int k = 0; k < K; k++)
                rows[k] = b.data() + static_cast<size_t>(k) * N;
            ncnn::kernel::GemmArgs g{a.data(), M, K, rows.data(), bias.data(), c1.data(), static_cast<size_t>(N), 3, 58, true};
            ncnn::kernel::gemm_generic(g);
            // Only the output pointer changes between the two calls, so both kernels get identical
            // arguments otherwise.
            g.c = c2.data();
            ncnn::kernel::gemm_avx2(g);
            // Fused multiply-add rounds once where separate steps round twice, so the two forms
            // may differ in the last bits and are not compared exactly.
            for (int i = 0; i < M * N; i++)
                ASSERT_NEAR(c1[i], c2[i], 1e-5f) << "M " << M << " K " << K << " at " << i;
        }
    }
    // Widths lie on both sides of the 8 floats that fit one AVX register, down to images narrower
    // than the 3x3 kernel; 23 takes two full registers and leaves 7 over. Height 1 has no row
    // above or below.
    for (int w : {1, 2, 3, 8, 9, 10, 11, 23}) {
        for (int h : {1, 2, 5}) {
            std::vector<float> in(w * h), k(9), o1(w * h), o2(w * h), zeros(w, 0.f);
            for (float& v : in)
                v = dist(rng);
            for (float& v : k)
                v = dist(rng);
            ncnn::kernel::Depthwise3x3Args d{in.data(), w, h, k.data(), 0.25f, o1.data(), 0, h, true, zeros.data()};
            ncnn::kernel::depthwise3x3_generic(d);
            d.out = o2.data();
            ncnn::kernel::depthwise3x3_avx2(d);
            for (int i = 0; i < w * h; i++)
                ASSERT_NEAR(o1[i], o2[i], 1e-5f) << "w " << w << " h " << h << " at " << i;
        }
    }
#endif
}
