// Placeholder until the detector lands: no faces, so frames pass through unveiled.
#include "face_detection.h"

DetectionImage build_detection_image(const std::vector<float>&, int, int) { return {}; }

std::vector<FaceBox> detect_faces(const ncnn::Net&, bool, const DetectionImage&, int, int) { return {}; }
