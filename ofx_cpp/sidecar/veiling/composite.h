// The composite: a veiled face blended back into the working image through a soft alpha, the
// ellipse mask lowered where the face is dark.
#pragma once

#include <vector>

#include "face_region.h"
#include "float_buffer.h"
#include "look.h"
#include "veiled_rows.h"

namespace vantorelle::sidecar {

// Blends the rows a renderer hands it into the working image (frame_width pixels per row).
// Only pixels whose alpha is above 0.0001 are written; span() gives the columns from the first
// to the last of them. The working image and the region must outlive it.
class FaceComposite final : public VeiledRows {
public:
    FaceComposite(std::vector<float>& working, int frame_width, const FaceRegion& region,
                  const VeilScale& veil_scale, Look look);
    Span span(int iy) const override { return spans_[static_cast<size_t>(iy)]; }
    void take(int iy, const float* rgb) override;

private:
    std::vector<float>& working_;
    int frame_width_;
    const FaceRegion& region_;
    FloatBuffer alpha_;  // region-sized, written within the spans
    std::vector<Span> spans_;
};

}  // namespace vantorelle::sidecar
