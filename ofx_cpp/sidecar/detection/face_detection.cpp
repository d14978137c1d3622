// Face detection: the frame reduced to an 8-bit BGR detection image, letterboxed to 640 x 640,
// run through YuNet, decoded per stride, sorted, de-duplicated and scaled back to the frame.
#include "face_detection.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "face_detection_steps.h"
#include "mat.h"
#include "net.h"
#include "planar_resize.h"
#include "srgb.h"

namespace vantorelle::sidecar {

namespace {

// Needs to divide evenly by the strides below, since kInputSize / stride is the side of each grid:
// 80, 40 and 20 cells.
const int kInputSize = 640;
const int kMaxDetectionWidth = 960;
const float kScoreThreshold = 0.52f;
// Counted in detection-image pixels after clipping; for a 1920-wide frame, reduced to 960, it
// means 20 frame pixels.
const float kMinBoxSize = 10.0f;
const float kNmsThreshold = 0.35f;

struct StrideOutputs {
    int stride;
    const char* cls;
    const char* obj;
    const char* box;
};
// Slot i of NetworkOutputs belongs to row i here: run_network fills it by these names and
// decode_faces takes the stride from the same row.
const StrideOutputs kStrides[3] = {
    {8, "out0", "out3", "out6"},
    {16, "out1", "out4", "out7"},
    {32, "out2", "out5", "out8"},
};

// Below lo gives lo, above hi gives hi; a NaN passes through.
float clamp_to(float v, float lo, float hi)
{
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

// Values readable as one flat run from the start of a matrix of plain floats.
std::size_t flat_count(const ncnn::Mat& m)
{
    if (m.empty() || m.elemsize != 4u || m.elempack != 1) return 0;
    const std::size_t plane = static_cast<std::size_t>(m.w) * static_cast<std::size_t>(m.h);
    // ncnn may pad each channel to cstep values. With such gaps only the first channel is one
    // unbroken run, so only its plane is counted.
    if (m.dims <= 2 || m.c == 1 || m.cstep == plane) return plane * static_cast<std::size_t>(m.c);
    return plane;
}

}  // namespace

// W is a divisor and must be above zero. Only the width is capped: 1920 x 1080 becomes 960 x 540,
// while 640 x 480 stays as it is.
DetectionSize detection_size(int W, int H)
{
    DetectionSize d;
    d.width = W < kMaxDetectionWidth ? W : kMaxDetectionWidth;
    const double h = std::round(static_cast<double>(d.width) * static_cast<double>(H) / static_cast<double>(W));
    d.height = h < 1.0 ? 1 : static_cast<int>(h);
    return d;
}

int detection_source(int d, int frame_size, int detection_size)
{
    // Multiplied in 64 bits before dividing, so that large sizes do not overflow an int: column 3
    // of 960 from a 1440-wide frame is 4320 / 960, cut down to 4.
    const std::int64_t s = static_cast<std::int64_t>(d) * frame_size / detection_size;
    return static_cast<int>(std::min<std::int64_t>(s, frame_size - 1));
}

// The smaller ratio wins so that both sides fit, and small images are enlarged as well. For 960 x
// 540 the ratios are 1.185 and 0.667, so s is 0.667, the picture 640 x 360, and the borders 140
// rows above and below.
Letterbox letterbox_for(int Wd, int Hd)
{
    Letterbox lb;
    const float sh = static_cast<float>(kInputSize) / static_cast<float>(Hd);
    const float sw = static_cast<float>(kInputSize) / static_cast<float>(Wd);
    lb.s = std::min(sh, sw);
    const float wr = std::round(static_cast<float>(Wd) * lb.s);
    const float hr = std::round(static_cast<float>(Hd) * lb.s);
    lb.resized_width = std::clamp(static_cast<int>(wr), 1, kInputSize);
    lb.resized_height = std::clamp(static_cast<int>(hr), 1, kInputSize);
    lb.left = (kInputSize - lb.resized_width) / 2;
    lb.right = kInputSize - lb.resized_width - lb.left;
    lb.top = (kInputSize - lb.resized_height) / 2;
    lb.bottom = kInputSize - lb.resized_height - lb.top;
    return lb;
}

unsigned char detection_byte(float v) { return linear_to_srgb_fast(v); }

// Bad sizes or too few floats give the default image of width 0, which detection_image_fits
// rejects, so detect_faces then returns no faces.
DetectionImage build_detection_image(const std::vector<float>& working, int W, int H)
{
    DetectionImage image;
    if (W < 1 || H < 1 || working.size() < static_cast<std::size_t>(W) * static_cast<std::size_t>(H) * 3)
        return image;
    const DetectionSize d = detection_size(W, H);
    image.width = d.width;
    image.height = d.height;
    image.pixels.resize(static_cast<std::size_t>(d.width) * static_cast<std::size_t>(d.height) * 3);
    std::vector<int> source_x(static_cast<std::size_t>(d.width));
    for (int dx = 0; dx < d.width; dx++) source_x[dx] = detection_source(dx, W, d.width);
    std::uint8_t* out = image.pixels.data();
    for (int dy = 0; dy < d.height; dy++) {
        const int sy = detection_source(dy, H, d.height);
        const float* row = working.data() + static_cast<std::size_t>(sy) * static_cast<std::size_t>(W) * 3;
        for (int dx = 0; dx < d.width; dx++) {
            const float* px = row + static_cast<std::size_t>(source_x[dx]) * 3;
            out[0] = detection_byte(px[2]);
            out[1] = detection_byte(px[1]);
            out[2] = detection_byte(px[0]);
            out += 3;
        }
    }
    return image;
}

// Cells lie row by row, so one cell index serves all three arrays: at stride 8, row 2, column 5 is
// cell 165. The arrays must hold n x n cells, which decode_stride_outputs checks beforehand.
void decode_stride(const float* cls, const float* obj, const float* box, int box_width, int stride,
                   const Letterbox& lb, int Wd, int Hd, std::vector<FaceBox>& candidates)
{
    const int n = kInputSize / stride;
    const float fstride = static_cast<float>(stride);
    const float left = static_cast<float>(lb.left);
    const float top = static_cast<float>(lb.top);
    const float max_x = static_cast<float>(Wd - 1);
    const float max_y = static_cast<float>(Hd - 1);
    for (int r = 0; r < n; r++) {
        for (int c = 0; c < n; c++) {
            const std::size_t idx = static_cast<std::size_t>(r) * n + c;
            // Clamping keeps the product within 0 to 1, so raw outputs a little out of range give
            // neither a negative square root nor a score above 1.
            const float cls_v = clamp_to(cls[idx], 0.0f, 1.0f);
            const float obj_v = clamp_to(obj[idx], 0.0f, 1.0f);
            const float score = std::sqrt(obj_v * cls_v);
            // Written so that a score that is not a number is skipped too: it would break the sort.
            if (!(score >= kScoreThreshold)) continue;
            const float* b = box + idx * static_cast<std::size_t>(box_width);
            // Offsets are counted in cells and sizes are logarithms of a number of strides: at
            // stride 8, column 40 with b[0] = 0.5 has its centre at 324, and b[2] = 0 gives a box
            // 8 wide.
            const float cx = (b[0] + static_cast<float>(c)) * fstride;
            const float cy = (b[1] + static_cast<float>(r)) * fstride;
            const float bw = fstride * std::exp(b[2]);
            const float bh = fstride * std::exp(b[3]);
            const float half_w = 0.5f * bw;
            const float half_h = 0.5f * bh;
            FaceBox f;
            // Undoes the letterbox, border first and then scale. With top 140 and s 0.667, network
            // row 320 maps to 180 / 0.667 = 270.
            f.x1 = clamp_to(((cx - half_w) - left) / lb.s, 0.0f, max_x);
            f.y1 = clamp_to(((cy - half_h) - top) / lb.s, 0.0f, max_y);
            f.x2 = clamp_to(((cx + half_w) - left) / lb.s, 0.0f, max_x);
            f.y2 = clamp_to(((cy + half_h) - top) / lb.s, 0.0f, max_y);
            f.score = score;
            // Sizes are tested after clipping, so a face mostly outside the image can drop out. A
            // NaN coordinate fails the comparison, which drops its box too.
            if (f.x2 - f.x1 >= kMinBoxSize && f.y2 - f.y1 >= kMinBoxSize) candidates.push_back(f);
        }
    }
}

void decode_stride_outputs(const ncnn::Mat& cls, const ncnn::Mat& obj, const ncnn::Mat& box, int stride,
                           const Letterbox& lb, int Wd, int Hd, std::vector<FaceBox>& candidates)
{
    const int n = kInputSize / stride;
    const std::size_t cells = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    if (flat_count(cls) < cells || flat_count(obj) < cells) return;
    // box.w is the number of values per cell. Testing it first also keeps the division from
    // meeting zero.
    if (box.w < 4 || flat_count(box) / static_cast<std::size_t>(box.w) < cells) return;
    decode_stride(static_cast<const float*>(cls.data), static_cast<const float*>(obj.data),
                  static_cast<const float*>(box.data), box.w, stride, lb, Wd, Hd, candidates);
}

// Greedy pass: the best remaining box is kept and strikes out later ones that overlap it too much.
// A struck-out box strikes out nothing itself, so a chain of overlaps may keep its first and third
// box.
std::vector<FaceBox> suppress_overlaps(std::vector<FaceBox> candidates)
{
    std::vector<FaceBox> kept;
    if (candidates.empty()) return kept;
    std::sort(candidates.begin(), candidates.end(),
              [](const FaceBox& a, const FaceBox& b) { return a.score > b.score; });
    std::vector<bool> suppressed(candidates.size(), false);
    for (std::size_t i = 0; i < candidates.size(); i++) {
        if (suppressed[i]) continue;
        const FaceBox& a = candidates[i];
        kept.push_back(a);
        const float area_a = std::max(1.0f, a.x2 - a.x1) * std::max(1.0f, a.y2 - a.y1);
        for (std::size_t j = i + 1; j < candidates.size(); j++) {
            if (suppressed[j]) continue;
            const FaceBox& b = candidates[j];
            const float iw = std::max(0.0f, std::min(a.x2, b.x2) - std::max(a.x1, b.x1));
            const float ih = std::max(0.0f, std::min(a.y2, b.y2) - std::max(a.y1, b.y1));
            const float inter = iw * ih;
            const float area_b = std::max(1.0f, b.x2 - b.x1) * std::max(1.0f, b.y2 - b.y1);
            const float uni = std::max(1e-5f, (area_b + area_a) - inter);
            // Two 100 x 100 boxes shifted by 50 give 5000 / 15000 = 0.33 and both stay; shifted by
            // 40 they give 6000 / 14000 = 0.43 and the later one goes.
            if (inter / uni > kNmsThreshold) suppressed[j] = true;
        }
    }
    return kept;
}

// What from_pixels_resize and copy_make_border give, written straight into the bordered matrix:
// no matrix of the resized size, and every value written once.
ncnn::Mat network_input(const DetectionImage& image, const Letterbox& lb)
{
    const int rw = lb.resized_width;
    const int rh = lb.resized_height;
    ncnn::Mat input;
    input.create(kInputSize, kInputSize, 3);
    if (input.empty()) return input;
    float* planes[3];
    for (int q = 0; q < 3; q++) {
        float* plane = input.channel(q);
        // The zeros go only around the picture; its own rw x rh area stays unset until one of the
        // two paths below fills it.
        std::fill(plane, plane + static_cast<std::size_t>(lb.top) * kInputSize, 0.0f);
        for (int y = 0; y < rh; y++) {
            float* row = plane + static_cast<std::size_t>(lb.top + y) * kInputSize;
            std::fill(row, row + lb.left, 0.0f);
            std::fill(row + lb.left + rw, row + kInputSize, 0.0f);
        }
        std::fill(plane + static_cast<std::size_t>(lb.top + rh) * kInputSize,
                  plane + static_cast<std::size_t>(kInputSize) * kInputSize, 0.0f);
        planes[q] = plane + static_cast<std::size_t>(lb.top) * kInputSize + lb.left;
    }
    // With equal sizes the bytes are copied unchanged. On both paths the values stay in 0 to 255
    // and the planes in B, G, R order.
    if (rw != image.width || rh != image.height) {
        resize_bilinear_c3_to_planes(image.pixels.data(), image.width, image.height, rw, rh, planes, kInputSize);
        return input;
    }
    for (int y = 0; y < rh; y++) {
        const unsigned char* src = image.pixels.data() + static_cast<std::size_t>(y) * rw * 3;
        for (int q = 0; q < 3; q++) {
            float* row = planes[q] + static_cast<std::size_t>(y) * kInputSize;
            for (int x = 0; x < rw; x++) row[x] = static_cast<float>(src[3 * x + q]);
        }
    }
    return input;
}

NetworkOutputs run_network(const ncnn::Net& net, const ncnn::Mat& input)
{
    NetworkOutputs outputs;
    ncnn::Extractor extractor = net.create_extractor();
    extractor.input("in0", input);
    for (int i = 0; i < 3; ++i) {
        const StrideOutputs& so = kStrides[i];
        // extract returns 0 on success. The chain stops at the first failure, leaving this stride
        // incomplete while the others are still tried.
        outputs.complete[i] = extractor.extract(so.cls, outputs.cls[i]) == 0 &&
                              extractor.extract(so.obj, outputs.obj[i]) == 0 &&
                              extractor.extract(so.box, outputs.box[i]) == 0;
    }
    return outputs;
}

std::vector<FaceBox> decode_faces(const NetworkOutputs& outputs, const Letterbox& lb, int Wd, int Hd, int W, int H)
{
    std::vector<FaceBox> candidates;
    for (int i = 0; i < 3; ++i) {
        if (outputs.complete[i])
            decode_stride_outputs(outputs.cls[i], outputs.obj[i], outputs.box[i], kStrides[i].stride, lb, Wd, Hd,
                                  candidates);
    }
    // Strides are pooled before suppression, so that overlapping boxes of one face found at two
    // strides compete with each other.
    const std::vector<FaceBox> kept = suppress_overlaps(std::move(candidates));
    // Each axis has its own factor because the detection height was rounded: 1000 x 333 becomes
    // 960 x 320, giving 1.0417 across and 1.0406 down.
    const float kx = static_cast<float>(W) / static_cast<float>(Wd);
    const float ky = static_cast<float>(H) / static_cast<float>(Hd);
    std::vector<FaceBox> faces;
    faces.reserve(kept.size());
    for (const FaceBox& k : kept) faces.push_back({k.x1 * kx, k.y1 * ky, k.x2 * kx, k.y2 * ky, k.score});
    return faces;
}

bool detection_image_fits(const DetectionImage& image, int W, int H)
{
    return W >= 1 && H >= 1 && image.width >= 1 && image.height >= 1 &&
           image.pixels.size() ==
               static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3;
}

std::vector<FaceBox> detect_faces(const ncnn::Net& net, bool yunet_loaded, const DetectionImage& image, int W,
                                  int H)
{
    if (!yunet_loaded || !detection_image_fits(image, W, H)) return {};
    // One letterbox serves both the input and the decoding; a different one would shift or scale
    // the boxes.
    const Letterbox lb = letterbox_for(image.width, image.height);
    const NetworkOutputs outputs = run_network(net, network_input(image, lb));
    return decode_faces(outputs, lb, image.width, image.height, W, H);
}

}  // namespace vantorelle::sidecar
