/*
 * Loads pictures as 8-bit RGBA and saves them in the format chosen by the path's extension, both
 * through stb. Saving goes through a temporary RGB copy when alpha is unwanted or the format is
 * JPEG. Both directions return false on failure and describe it in `error` unless that is null; a
 * failed read leaves the image as it was.
 */
#include "image_file.h"

#include <algorithm>
#include <cctype>

// The one place where stb's implementations are compiled. Paths are UTF-8 on Windows too.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WINDOWS_UTF8
#define STBIW_WINDOWS_UTF8
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_BMP
#define STBI_ONLY_TGA
#include "stb_image.h"
#include "stb_image_write.h"

namespace vantorelle {

bool loadImageFile(const std::string& path, Rgba8Image* image, std::string* error) {
    int w = 0, h = 0, n = 0;
    // The final 4 makes stb deliver four channels whatever the file holds, with opaque alpha where
    // it has none; n receives the file's own count.
    unsigned char* data = stbi_load(path.c_str(), &w, &h, &n, 4);
    if (data == nullptr) {
        if (error != nullptr) *error = "cannot read " + path + ": " + stbi_failure_reason();
        return false;
    }
    image->width = w;
    image->height = h;
    // The pixels are copied out because stb owns its buffer, which has to be freed with
    // stbi_image_free.
    image->pixels.assign(data, data + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    stbi_image_free(data);
    return true;
}

bool saveImageFile(const std::string& path, const Rgba8Image& image, bool withAlpha, std::string* error) {
    // Without a dot the extension is empty, which ends in the unknown format error below.
    std::string ext = path.substr(path.find_last_of('.') == std::string::npos ? path.size() : path.find_last_of('.'));
    // tolower is undefined for negative values other than EOF, so bytes go in as unsigned char.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const int comps = withAlpha && ext != ".jpg" && ext != ".jpeg" ? 4 : 3;
    std::vector<unsigned char> packed;
    const unsigned char* pixels = image.pixels.data();
    if (comps == 3) {
        packed.resize(static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3);
        // Drops every fourth byte: pixel 2 moves from bytes 8 to 10 to bytes 6 to 8.
        for (size_t k = 0, n = packed.size() / 3; k < n; ++k)
            for (int c = 0; c < 3; ++c) packed[k * 3 + c] = image.pixels[k * 4 + c];
        pixels = packed.data();
    }
    int ok = 0;
    if (ext == ".png")
        ok = stbi_write_png(path.c_str(), image.width, image.height, comps, pixels, image.width * comps);
    else if (ext == ".jpg" || ext == ".jpeg")
        ok = stbi_write_jpg(path.c_str(), image.width, image.height, comps, pixels, 95);
    else if (ext == ".bmp")
        ok = stbi_write_bmp(path.c_str(), image.width, image.height, comps, pixels);
    else if (ext == ".tga")
        ok = stbi_write_tga(path.c_str(), image.width, image.height, comps, pixels);
    else {
        if (error != nullptr) *error = "unknown output format " + ext + " (use .png, .jpg, .bmp or .tga)";
        return false;
    }
    if (!ok && error != nullptr) *error = "cannot write " + path;
    return ok != 0;
}

}  // namespace vantorelle
