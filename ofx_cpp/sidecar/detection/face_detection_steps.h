// The steps inside face detection, declared apart so tests can check each on its own.
#pragma once

#include <vector>

#include "face_box.h"
#include "face_detection.h"
#include "mat.h"

namespace ncnn {
class Net;
}

namespace vantorelle::sidecar {

// Size of the detection image for a W x H frame: width capped at 960, aspect ratio kept.
struct DetectionSize {
    int width = 0;
    int height = 0;
};
DetectionSize detection_size(int W, int H);

// The frame row or column that detection-image row or column d samples: the nearest pixel at the
// cell's top-left corner, d * frame_size / detection_size.
int detection_source(int d, int frame_size, int detection_size);

// Where the detection image sits inside the 640 x 640 network input.
struct Letterbox {
    float s = 0.0f;  // network pixels per detection-image pixel, the same on both axes
    int resized_width = 0;
    int resized_height = 0;
    int left = 0;
    int right = 0;
    int top = 0;
    int bottom = 0;
};
Letterbox letterbox_for(int Wd, int Hd);

// The channel byte of the detection image for one linear value (sRGB encoding, NaN gives 0).
unsigned char detection_byte(float v);

// Appends the candidates of one stride: cells whose score reaches 0.52 and whose box, mapped to
// the Wd x Hd detection image and clipped to it, is at least 10 pixels wide and high.
// box holds box_width values per cell, the first four being dx, dy, dw, dh.
void decode_stride(const float* cls, const float* obj, const float* box, int box_width, int stride,
                   const Letterbox& lb, int Wd, int Hd, std::vector<FaceBox>& candidates);

// The same from the network's output matrices. A stride whose outputs cover fewer than
// n x n cells, or whose box rows hold fewer than four values, adds nothing.
void decode_stride_outputs(const ncnn::Mat& cls, const ncnn::Mat& obj, const ncnn::Mat& box, int stride,
                           const Letterbox& lb, int Wd, int Hd, std::vector<FaceBox>& candidates);

// Sorts by score (highest first) and keeps each box that overlaps no kept box by more than
// 0.35 intersection over union.
std::vector<FaceBox> suppress_overlaps(std::vector<FaceBox> candidates);

// True when the image holds its pixels and the frame is not empty: detection can run.
bool detection_image_fits(const DetectionImage& image, int W, int H);

// The detection image resized into the letterbox and bordered with zeros: the 640 x 640 network input.
ncnn::Mat network_input(const DetectionImage& image, const Letterbox& lb);

// The network's outputs per stride (8, 16, 32); a stride whose outputs could not all be extracted
// is marked missing and adds no candidates.
struct NetworkOutputs {
    ncnn::Mat cls[3];
    ncnn::Mat obj[3];
    ncnn::Mat box[3];
    bool complete[3] = {false, false, false};
};
NetworkOutputs run_network(const ncnn::Net& net, const ncnn::Mat& input);

// The candidates of every stride, de-duplicated and scaled from the Wd x Hd detection image to the
// W x H frame.
std::vector<FaceBox> decode_faces(const NetworkOutputs& outputs, const Letterbox& lb, int Wd, int Hd, int W, int H);

}  // namespace vantorelle::sidecar
