/*
 * Turns a convolution into matrix products: the weights are an M x K matrix, with one row per
 * output channel, and the right-hand side has one row per kernel tap and one column per output
 * pixel. forward checks sizes, pads the input, then chooses how to supply those tap rows: the
 * input planes themselves, pointers into input rows, or gathered copies. Tasks write separate
 * pixel ranges of the output, and activations other than ReLU run after they finish. Parameters
 * and weights must be loaded before forward.
 */
#include "convolution.h"

#include <vector>

#include "../kernels.h"
#include "../thread_pool.h"

namespace ncnn {

Convolution::Convolution() { one_blob_only = true; }

int Convolution::load_param(const ParamDict& pd) { return load_convolution_params(pd, p, false); }

int Convolution::load_model(const ModelBin& mb) { return load_convolution_weights(mb, p, weight_data, bias_data); }

namespace {

// Output pixels per task: enough work to be worth a hand-off, few enough tasks to balance.
int pixels_per_task(int n, int work_per_pixel, int threads)
{
    // Aims at four tasks per thread, with a floor that rises as the work per pixel falls. For
    // n=10000, 4 threads and work 1000, the chunk is 625, above the floor of 264, and rounds up to
    // 640, giving 16 tasks.
    int chunk = n / (threads * 4);
    const int min_chunk = 64 + 200000 / (work_per_pixel > 0 ? work_per_pixel : 1);
    if (chunk < min_chunk)
        chunk = min_chunk;
    chunk = (chunk + 15) / 16 * 16;
    return chunk;
}

}  // namespace

int Convolution::forward(const Mat& in, Mat& out, const Option& opt) const
{
    if (in.empty() || weight_data.empty() || (p.bias_term && bias_data.empty()))
        return -1;
    const int channels = in.dims == 3 ? in.c : 1;
    const long long K = static_cast<long long>(channels) * p.kernel_w * p.kernel_h;
    // The channel count is known only once an input arrives, so this is where the weights are
    // matched to it. The kernel would otherwise read outside the weight matrix or ignore part of
    // it.
    if (K * p.num_output != p.weight_data_size)
        return -1;
    const Mat padded = pad_convolution_input(p, in, opt);
    if (padded.empty())
        return -100;
    // Must precede the size formulas: a dilated kernel larger than the padded input has no valid
    // position.
    if (padded.w < p.extent_w() || padded.h < p.extent_h())
        return -1;
    const int outw = (padded.w - p.extent_w()) / p.stride_w + 1;
    const int outh = (padded.h - p.extent_h()) / p.stride_h + 1;
    out.create(outw, outh, p.num_output, 4u, opt.blob_allocator);
    if (out.empty())
        return -100;

    // Settings shared by the tasks. Each task copies g and fills in its own column range and,
    // where needed, its own rows and output pointer, so g isn't modified while tasks run.
    kernel::GemmArgs g;
    g.a = weight_data;
    g.M = p.num_output;
    g.K = static_cast<int>(K);
    g.bias = p.bias_term ? static_cast<const float*>(bias_data) : nullptr;
    // Output channels are cstep apart, so a task can start at any pixel offset and still reach the
    // same pixel in each channel.
    g.ldc = out.cstep;
    g.relu = p.activation_type == 1;
    const int threads = opt.num_threads > 0 ? opt.num_threads : 1;
    const size_t in_step = padded.dims == 3 ? padded.cstep : static_cast<size_t>(padded.w) * padded.h;
    const float* in_data = padded;
    const int pw = padded.w;

    const bool pointwise = p.kernel_w == 1 && p.kernel_h == 1 && p.stride_w == 1 && p.stride_h == 1;
    if (pointwise) {
        // The input planes are the right-hand rows as they are.
        const int n = outw * outh;
        const int chunk = pixels_per_task(n, p.num_output * g.K, threads);
        const int tasks = (n + chunk - 1) / chunk;
        // One row per channel, since a 1x1 kernel has one tap per channel. The tasks share this
        // array through g.b_rows, so it has to outlive them.
        std::vector<const float*> rows(static_cast<size_t>(channels));
        for (int q = 0; q < channels; q++)
            rows[q] = in_data + in_step * q;
        g.b_rows = rows.data();
        g.c = out;
        parallel_for(tasks, threads, [&](int t) {
            kernel::GemmArgs tg = g;
            tg.n0 = t * chunk;
            // The last task is cut at n: with n=10000 and chunk=640, it covers 9600 to 10000.
            tg.n1 = tg.n0 + chunk < n ? tg.n0 + chunk : n;
            kernel::gemm(tg);
        });
    } else if (p.stride_w <= 2) {
        // One output row at a time, its right-hand rows pointing straight into the input. With
        // stride 2 each input row is first split into its even and odd columns, so that every
        // tap again reads a contiguous run.
        const int rows_in_band = 4;
        const int tasks = (outh + rows_in_band - 1) / rows_in_band;
        // Rounded up so that an odd width fits its extra even column: width 7 has 4 even and 3 odd
        // columns.
        const int half_w = (pw + 1) / 2;
        parallel_for(tasks, threads, [&](int t) {
            const int y0 = t * rows_in_band;
            const int y1 = y0 + rows_in_band < outh ? y0 + rows_in_band : outh;
            const int first_row = y0 * p.stride_h;
            // Input rows spanned by this band, including the kernel overlap below its last output
            // row. With y0=4, y1=8, stride 2 and extent 3, it starts at row 8 and spans 9 rows, 8
            // to 16.
            const int row_count = (y1 - 1) * p.stride_h + p.extent_h() - first_row;
            // Kept per thread so that its storage is reused between tasks. Contents from an
            // earlier task are overwritten below before being read.
            thread_local std::vector<float> split;
            if (p.stride_w == 2) {
                split.resize(static_cast<size_t>(channels) * row_count * 2 * half_w);
                for (int q = 0; q < channels; q++) {
                    for (int r = 0; r < row_count; r++) {
                        const float* src = in_data + in_step * q + static_cast<size_t>(first_row + r) * pw;
                        float* even = split.data() + (static_cast<size_t>(q) * row_count + r) * 2 * half_w;
                        float* odd = even + half_w;
                        for (int x = 0; x + 1 < pw; x += 2) {
                            even[x / 2] = src[x];
                            odd[x / 2] = src[x + 1];
                        }
                        // The pair loop stops before an unpaired last column, which has an even
                        // index and belongs to the even half.
                        if (pw % 2)
                            even[pw / 2] = src[pw - 1];
                    }
                }
            }
            thread_local std::vector<const float*> rows;
            rows.resize(static_cast<size_t>(K));
            for (int y = y0; y < y1; y++) {
                // Taps are listed by channel, kernel row, then kernel column. This must match the
                // weight layout, as row k is multiplied by weight column k.
                size_t k = 0;
                for (int q = 0; q < channels; q++) {
                    for (int ky = 0; ky < p.kernel_h; ky++) {
                        const int r = y * p.stride_h + ky * p.dilation_h;
                        for (int kx = 0; kx < p.kernel_w; kx++) {
                            const int off = kx * p.dilation_w;
                            if (p.stride_w == 1) {
                                rows[k++] = in_data + in_step * q + static_cast<size_t>(r) * pw + off;
                            } else {
                                const float* even =
                                    split.data() + (static_cast<size_t>(q) * row_count + (r - first_row)) * 2 * half_w;
                                // The parity of the tap offset picks the half. Offset 3 starts at
                                // odd[1] and so reads source columns 3, 5, 7; offset 2 starts at
                                // even[1] and reads 2, 4, 6.
                                rows[k++] = off % 2 ? even + half_w + off / 2 : even + off / 2;
                            }
                        }
                    }
                }
                kernel::GemmArgs tg = g;
                tg.b_rows = rows.data();
                // Rows of a channel are contiguous, so the offset is y * outw; the kernel reaches
                // the other channels through ldc.
                tg.c = static_cast<float*>(out.data) + static_cast<size_t>(y) * outw;
                tg.n0 = 0;
                tg.n1 = outw;
                kernel::gemm(tg);
            }
        });
    } else {
        // Larger strides: unroll each band's input windows into columns, then multiply.
        long long band_rows = 65536 / (K * outw);
        if (band_rows < 1)
            band_rows = 1;
        const int band = static_cast<int>(band_rows < outh ? band_rows : outh);
        const int tasks = (outh + band - 1) / band;
        parallel_for(tasks, threads, [&](int t) {
            const int y0 = t * band;
            const int y1 = y0 + band < outh ? y0 + band : outh;
            const int n = (y1 - y0) * outw;
            thread_local std::vector<float> cols;
            thread_local std::vector<const float*> rows;
            cols.resize(static_cast<size_t>(K) * n);
            rows.resize(static_cast<size_t>(K));
            float* col = cols.data();
            size_t k = 0;
            for (int q = 0; q < channels; q++) {
                const float* plane = in_data + in_step * q;
                for (int ky = 0; ky < p.kernel_h; ky++) {
                    for (int kx = 0; kx < p.kernel_w; kx++) {
                        // Each tap's row holds that tap's input value for all n pixels of the
                        // band, in output order. col runs on without gaps, ending after K * n
                        // values.
                        rows[k++] = col;
                        for (int y = y0; y < y1; y++) {
                            const float* src =
                                plane + static_cast<size_t>(y * p.stride_h + ky * p.dilation_h) * pw + kx * p.dilation_w;
                            for (int x = 0; x < outw; x++)
                                *col++ = src[x * p.stride_w];
                        }
                    }
                }
            }
            kernel::GemmArgs tg = g;
            tg.b_rows = rows.data();
            tg.c = static_cast<float*>(out.data) + static_cast<size_t>(y0) * outw;
            tg.n0 = 0;
            tg.n1 = n;
            kernel::gemm(tg);
        });
    }
    // Has to follow the products, since it rewrites finished output values; ReLU was already
    // requested through g.relu.
    apply_activation(p, out);
    return 0;
}

}  // namespace ncnn
