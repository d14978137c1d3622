// A plain, literal scalar form of the veiling formulas, one pixel and one element at a
// time, against which the library's kernels are checked bit for bit.
#pragma once

#include <string>
#include <vector>

#include "detection/face_box.h"
#include "veiling/face_region.h"

namespace ref {

using namespace vantorelle::sidecar;

// One face's region as the plain formulas keep it: every map and the veiled image, whole.
struct Region {
    int x0 = 0, y0 = 0, width = 0, height = 0;
    float faceWidth = 1.0f, faceHeight = 1.0f, centerX = 0.0f, centerY = 0.0f, sigma = 0.0f;
    float radiusX = 8.0f, radiusY = 8.0f, edgeWidth = 0.32f;
    std::vector<float> orig, ellipseMask, blurWeight, darkWeight, haloFalloff;
    float ringColor[3] = {0.25f, 0.24f, 0.23f};
    std::vector<float> veiled;
};

void box_blur(std::vector<float>& image, int width, int height, int channels, float sigma);
std::vector<float> weighted_blur(const float* rgb, const float* weights, int width, int height, float sigma);
bool build_region(const std::vector<float>& working, int W, int H, const FaceBox& face, const VeilScale& vs,
                  const std::string& preset, Region& fr);
void render(Region& fr, const VeilScale& vs, const std::string& preset);
void composite(std::vector<float>& working, int W, const Region& fr, const VeilScale& vs,
               const std::string& preset);
void veil(std::vector<float>& working, int W, int H, const std::vector<FaceBox>& faces, const std::string& preset);

}  // namespace ref
