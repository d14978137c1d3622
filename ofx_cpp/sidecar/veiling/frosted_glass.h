// P2, frosted glass: a blurred face smeared along the contours of a fixed,
// vertically drawn-out value-noise field, with glow, a warm tint, a lift and grain.
#pragma once

#include <cstdint>

#include "face_region.h"
#include "veiled_rows.h"

namespace vantorelle::sidecar {

// Reads nothing but the region and the frame's sizes.
void render_frosted_glass(const FaceRegion& region, const VeilScale& veil_scale, VeiledRows& out);

// Value at one lattice point, in [0, 1].
float lattice_value(int32_t i, int32_t j, uint32_t seed);
// One octave of value noise, in [0, 1] up to rounding.
float value_noise(float px, float py, uint32_t seed);
// The two-octave glass field.
float frost_noise(float px, float py);
// Interleaved gradient noise at frame pixel (X, Y), in [0, 1).
float grain_noise(float X, float Y);

}  // namespace vantorelle::sidecar
