// Reading and writing image files for the tools and tests (PNG, JPEG, BMP, TGA through stb).
#pragma once

#include <string>
#include <vector>

namespace vantorelle {

// 8-bit RGBA pixels, top row first, rows packed.
struct Rgba8Image {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> pixels;
};

bool loadImageFile(const std::string& path, Rgba8Image* image, std::string* error);
// The format follows the file extension (.png, .jpg/.jpeg, .bmp, .tga); withAlpha false writes RGB.
bool saveImageFile(const std::string& path, const Rgba8Image& image, bool withAlpha, std::string* error);

}  // namespace vantorelle
