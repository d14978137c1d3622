// Where a renderer's veiled image goes, row by row. The composite only blends the pixels of a
// row that its alpha lets through, so it tells the renderer which columns those are, and the
// renderer works out the veiled colour of no other pixel and keeps no image of its own.
#pragma once

namespace vantorelle::sidecar {

class VeiledRows {
public:
    struct Span {
        int begin;  // first column
        int end;    // one past the last; begin == end: nothing of the row is wanted
    };
    // The columns of region row iy whose veiled colour is wanted.
    virtual Span span(int iy) const = 0;
    // The veiled colours of span(iy), RGB interleaved, rgb[0] for column span(iy).begin. Rows may
    // come in any order, each at most once. The composite writes them at once over the region's
    // unveiled pixels of that row (FaceRegion::orig_row), so a renderer reads nothing more of a
    // row's unveiled pixels once it has handed the row over.
    virtual void take(int iy, const float* rgb) = 0;

protected:
    ~VeiledRows() = default;
};

}  // namespace vantorelle::sidecar
