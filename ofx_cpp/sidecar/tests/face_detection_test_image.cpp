/*
 * Locates the test photographs and decodes them into linear float images with three channels per
 * pixel; the alpha byte is dropped.
 */
#include "face_detection_test_image.h"

#include <cstdint>

#include "image_file.h"
#include "srgb.h"

std::string test_data_path(const std::string& name) { return std::string(VANTORELLE_SHARED_DIR) + "/testdata/" + name; }

bool load_test_image(const std::string& path, TestImage& image)
{
    vantorelle::Rgba8Image rgba;
    // On failure the caller's image keeps whatever it held before the call.
    if (!vantorelle::loadImageFile(path, &rgba, nullptr)) return false;
    image.width = rgba.width;
    image.height = rgba.height;
    const std::size_t count = static_cast<std::size_t>(rgba.width) * rgba.height;
    image.working.resize(count * 3);
    for (std::size_t i = 0; i < count; i++)
        for (int c = 0; c < 3; c++) image.working[i * 3 + c] = vantorelle::srgb_to_linear(rgba.pixels[i * 4 + c]);
    return true;
}
