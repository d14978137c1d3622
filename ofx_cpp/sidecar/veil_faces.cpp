// Placeholder until the veiling step lands: faces are left as they are.
#include "veil_faces.h"

void veil_faces(std::vector<float>&, int, int, const std::vector<FaceBox>&, const std::string&) {}
