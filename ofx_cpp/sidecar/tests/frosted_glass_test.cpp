/*
 * Pins the noise functions to known numbers from the bottom up. Hashed lattice values come first,
 * then value noise that must return them at whole coordinates, then the two-octave mix built from
 * it, and last the separate grain. EXPECT_EQ marks results that must match exactly, while
 * EXPECT_FLOAT_EQ allows a few units of rounding.
 */
#include "veiling/frosted_glass.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace vantorelle::sidecar;

namespace {

TEST(FrostNoise, LatticeValues)
{
    struct Row {
        int32_t i, j;
        uint32_t seed;
        float value;
    };
    const Row rows[] = {
        {0, 0, 0x61D5CE93u, 0.19516255f},
        {1, 0, 0x61D5CE93u, 0.50569946f},
        {0, 1, 0x61D5CE93u, 0.35599402f},
        {-1, 0, 0x61D5CE93u, 0.9359068f},
        {0, 0, 0xC5A4F3A9u, 0.6198321f},
    };
    for (const Row& r : rows)
        EXPECT_FLOAT_EQ(lattice_value(r.i, r.j, r.seed), r.value) << r.i << "," << r.j;
    // Exactly the hash's 24-bit value divided by 16777215.
    EXPECT_EQ(lattice_value(0, 0, 0x61D5CE93u), 3274284.0f / 16777215.0f);
    EXPECT_EQ(lattice_value(-1, 0, 0x61D5CE93u), 15701910.0f / 16777215.0f);
    EXPECT_EQ(lattice_value(0, 0, 0xC5A4F3A9u), 10399056.0f / 16777215.0f);
}

TEST(FrostNoise, OctavesAndField)
{
    EXPECT_FLOAT_EQ(value_noise(0.25f, 0.75f, 0x61D5CE93u), 0.31880903f);
    EXPECT_EQ(value_noise(0.0f, 0.0f, 0x61D5CE93u), lattice_value(0, 0, 0x61D5CE93u));
    EXPECT_EQ(value_noise(-1.0f, 0.0f, 0x61D5CE93u), lattice_value(-1, 0, 0x61D5CE93u));
    EXPECT_FLOAT_EQ(frost_noise(0.0f, 0.0f), 0.36503038f);
    // At the origin both octaves sit on a lattice point, so the sum can be worked by hand: 0.1171
    // + 0.2479 = 0.3650.
    EXPECT_EQ(frost_noise(0.0f, 0.0f), 0.19516255f * 0.6f + 0.6198321f * 0.4f);
    // The second octave scales the coordinate as it was passed in.
    const float u = 10.0f / 3.5f;
    EXPECT_EQ(frost_noise(u - 0.5f, 1.0f),
              value_noise(u - 0.5f, 1.0f, 0x61D5CE93u) * 0.6f +
                  value_noise((u - 0.5f) * 2.1f, 1.0f * 2.1f, 0xC5A4F3A9u) * 0.4f);
}

TEST(FrostNoise, Grain)
{
    EXPECT_EQ(grain_noise(0.0f, 0.0f), 0.0f);
    EXPECT_FLOAT_EQ(grain_noise(1.0f, 0.0f), 0.5557134f);
    EXPECT_FLOAT_EQ(grain_noise(0.0f, 1.0f), 0.30926922f);
    // The steps sample 111 by 41 points. ASSERT stops at the first value outside the half-open
    // range, and exactly 1 counts as outside.
    for (float x = 0.0f; x < 4096.0f; x += 37.0f)
        for (float y = 0.0f; y < 2160.0f; y += 53.0f) {
            const float g = grain_noise(x, y);
            ASSERT_GE(g, 0.0f);
            ASSERT_LT(g, 1.0f);
        }
}

}  // namespace
