// The five privacy looks and what each brings to a face: the width of the ellipse's soft edge,
// how much the dark parts of the face hold the veil back in the composite, and the renderer that
// fills the veiled image. A request names its look once; from there on the look is this value.
#pragma once

namespace vantorelle::sidecar {

struct FaceRegion;
struct VeilScale;
class VeiledRows;

enum class Look {
    CinemaBokeh,   // P1
    FrostedGlass,  // P2
    NaturalVeil,   // P3
    FrostMosaic,   // P4, also every frame of the mosaic mode
    SoftHalo,      // P5
};

struct LookTraits {
    float edge_width;   // over which the ellipse mask falls from 1 to 0, in normalised radius
    float edge_factor;  // kEdge: the composite's alpha is the mask times (1 + kEdge x the blurred dark weight)
    bool ring_colour;   // the renderer reads the region's ring colour
    // Hands the veiled image to `out`, row by row.
    void (*render)(const FaceRegion& region, const VeilScale& veil_scale, VeiledRows& out);
};

const LookTraits& look_traits(Look look);

}  // namespace vantorelle::sidecar
