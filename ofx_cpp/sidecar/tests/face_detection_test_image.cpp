#include "face_detection_test_image.h"

#include <cstdint>

#include "frame_io.h"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#endif
#include "stb_image.h"
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

std::string test_data_path(const std::string& name) { return std::string(VANTORELLE_SHARED_DIR) + "/testdata/" + name; }

bool load_test_image(const std::string& path, TestImage& image)
{
    int w = 0, h = 0, n = 0;
    unsigned char* pixels = stbi_load(path.c_str(), &w, &h, &n, 3);
    if (!pixels) return false;
    image.width = w;
    image.height = h;
    image.working.resize(static_cast<std::size_t>(w) * h * 3);
    for (std::size_t i = 0; i < image.working.size(); i++) image.working[i] = srgb_to_linear(pixels[i]);
    stbi_image_free(pixels);
    return true;
}
