// Test photographs as working images: PNG bytes decoded from sRGB to linear R, G, B floats.
#pragma once

#include <string>
#include <vector>

struct TestImage {
    int width = 0;
    int height = 0;
    std::vector<float> working;  // width x height x 3, row 0 at the top
};

std::string test_data_path(const std::string& name);

// False when the file is missing or not an image.
bool load_test_image(const std::string& path, TestImage& image);
