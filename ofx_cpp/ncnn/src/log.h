// Load and run errors go to standard error, one line each, as ncnn reports them.
#pragma once

#include <cstdio>

#define NCNN_LOGE(...)                    \
    do {                                  \
        std::fprintf(stderr, __VA_ARGS__); \
        std::fprintf(stderr, "\n");        \
    } while (0)
