// A plain, literal scalar form of the veiling formulas, one pixel and one element at a
// time, against which the library's kernels are checked bit for bit.
#pragma once

#include <string>
#include <vector>

#include "detection/face_box.h"
#include "veiling/face_region.h"

namespace ref {

using namespace vantorelle::sidecar;

void box_blur(std::vector<float>& image, int width, int height, int channels, float sigma);
std::vector<float> weighted_blur(const float* rgb, const float* weights, int width, int height, float sigma);
bool build_region(const std::vector<float>& working, int W, int H, const FaceBox& face, const VeilScale& vs,
                  const std::string& preset, FaceRegion& fr);
void render(FaceRegion& fr, const VeilScale& vs, const std::string& preset);
void composite(std::vector<float>& working, int W, const FaceRegion& fr, const VeilScale& vs,
               const std::string& preset);
void veil(std::vector<float>& working, int W, int H, const std::vector<FaceBox>& faces, const std::string& preset);

}  // namespace ref
