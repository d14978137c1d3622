/*
 * Ties each look to one constant row of mask settings and a renderer, so a caller draws any look
 * through the same function pointer, with small wrappers dropping the scale where a renderer takes
 * only its region.
 */
#include "look.h"

#include "cinema_bokeh.h"
#include "face_region.h"
#include "frost_mosaic.h"
#include "frosted_glass.h"
#include "natural_veil.h"
#include "soft_halo.h"

namespace vantorelle::sidecar {

namespace {

// The renderers that need nothing but their region.
void cinema_bokeh(const FaceRegion& region, const VeilScale&, VeiledRows& out) { render_cinema_bokeh(region, out); }
void natural_veil(const FaceRegion& region, const VeilScale&, VeiledRows& out) { render_natural_veil(region, out); }
void frost_mosaic(const FaceRegion& region, const VeilScale&, VeiledRows& out) { render_frost_mosaic(region, out); }
void soft_halo(const FaceRegion& region, const VeilScale&, VeiledRows& out) { render_soft_halo(region, out); }

// In the order of the enumeration.
const LookTraits kLooks[] = {
    {0.32f, -0.35f, false, cinema_bokeh},
    {0.32f, -0.35f, true, render_frosted_glass},
    {0.44f, -0.4f, false, natural_veil},
    {0.32f, -0.35f, false, frost_mosaic},
    {0.49999994f, -0.35f, true, soft_halo},  // the float below 0.5, not 0.5
};
// SoftHalo is 4, so five rows are required; this catches a missing row but not two swapped ones.
static_assert(sizeof kLooks / sizeof kLooks[0] == static_cast<int>(Look::SoftHalo) + 1, "one row per look");

}  // namespace

// The value is the index itself, so it must be a declared enumerator: FrostMosaic, 3, picks the
// fourth row.
const LookTraits& look_traits(Look look) { return kLooks[static_cast<int>(look)]; }

}  // namespace vantorelle::sidecar
