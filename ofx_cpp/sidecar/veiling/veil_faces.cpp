/*
 * Runs the faces one after another over the same working image. For each one a region is built, a
 * composite on that region serves as the row sink, and the look's renderer feeds it. The
 * composite's spans afterwards yield the list of row pieces to report. The rectangles of
 * veiled_parts come from the same faces and scale, but without any pixels.
 */
#include "veil_faces.h"

#include <optional>

#include "composite.h"

namespace vantorelle::sidecar {

void render_face_preset(const FaceRegion& region, const VeilScale& veil_scale, Look look, VeiledRows& out)
{
    look_traits(look).render(region, veil_scale, out);
}

std::vector<PixelRect> veiled_parts(int W, int H, const std::vector<FaceBox>& faces)
{
    std::vector<PixelRect> parts;
    if (faces.empty())
        return parts;
    const VeilScale veil_scale = compute_veil_scale(W);
    for (const FaceBox& face : faces)
        if (const std::optional<PixelRect> bounds = face_region_bounds(W, H, face, veil_scale))
            parts.push_back(*bounds);
    return parts;
}

std::vector<PixelRect> veil_faces(std::vector<float>& working, int W, int H, const std::vector<FaceBox>& faces,
                                  Look look)
{
    std::vector<PixelRect> written;
    if (faces.empty())
        return written;
    const VeilScale veil_scale = compute_veil_scale(W);
    for (const FaceBox& face : faces) {
        // The region and all its buffers end with this iteration, before the next face.
        std::optional<FaceRegion> region = build_face_region(working, W, H, face, veil_scale, look);
        if (!region)
            continue;
        FaceComposite composite(working, W, *region, veil_scale, look);
        render_face_preset(*region, veil_scale, look, composite);
        for (int iy = 0; iy < region->height; ++iy) {
            // Spans count region columns, so x0 and y0 move them into the frame: with x0 = 100, a
            // span from 5 to 20 becomes a piece at 105, 15 pixels wide.
            const VeiledRows::Span s = composite.span(iy);
            if (s.begin < s.end)
                written.push_back(PixelRect{region->x0 + s.begin, region->y0 + iy, s.end - s.begin, 1});
        }
    }
    return written;
}

}  // namespace vantorelle::sidecar
