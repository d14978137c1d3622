// The one translation unit of the tests that compiles the stb image reader.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include "stb_image.h"
