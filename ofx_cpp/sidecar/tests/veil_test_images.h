// Small deterministic pictures for the veiling tests, and a comparison to the bit.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace veil_test {

// Repeatable pseudo-random floats in [lo, hi).
class Lcg {
public:
    explicit Lcg(uint32_t seed) : state_(seed) {}
    float next(float lo, float hi)
    {
        state_ = state_ * 1664525u + 1013904223u;
        return lo + (hi - lo) * static_cast<float>(state_ >> 8) / 16777216.0f;
    }

private:
    uint32_t state_;
};

// A frame with a gradient, a dark band, a bright patch above 1 and a little noise, so
// every branch of the masks and looks is taken somewhere.
inline std::vector<float> synthetic_frame(int W, int H, uint32_t seed)
{
    Lcg rng(seed);
    std::vector<float> img(static_cast<size_t>(W) * H * 3);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            float* p = &img[(static_cast<size_t>(y) * W + x) * 3];
            const float gx = static_cast<float>(x) / static_cast<float>(W);
            const float gy = static_cast<float>(y) / static_cast<float>(H);
            p[0] = 0.05f + 0.6f * gx + rng.next(-0.02f, 0.02f);
            p[1] = 0.1f + 0.5f * gy + rng.next(-0.02f, 0.02f);
            p[2] = 0.3f * (1.0f - gx) + rng.next(0.0f, 0.05f);
            if (y % 23 < 5) {  // dark band
                p[0] *= 0.02f;
                p[1] *= 0.02f;
                p[2] *= 0.02f;
            }
            if (x % 31 > 25 && y % 17 > 12) {  // highlights, some beyond 1
                p[0] = 1.4f;
                p[1] = 0.9f;
                p[2] = 0.8f;
            }
        }
    return img;
}

// Float buffers of the same size holding the same bits (NaN included).
template <class A, class B>
bool same_bits(const A& a, const B& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace veil_test
