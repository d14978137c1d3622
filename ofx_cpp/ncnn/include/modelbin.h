// Where layers read their weights from: the .bin file of a network, or matrices handed over directly.
#pragma once

#include <cstddef>
#include <vector>

#include "mat.h"

namespace ncnn {

class ModelBin {
public:
    virtual ~ModelBin();
    // type 0: a 4-byte tag chooses the storage (fp16 or fp32); type 1: plain fp32 without a tag.
    // An empty matrix means the data is missing, truncated or in a storage this build cannot read.
    virtual Mat load(int w, int type) const = 0;
    Mat load(int w, int h, int type) const;
    Mat load(int w, int h, int c, int type) const;
};

// Reads the weights of a .bin image in order.
class ModelBinFromMemory : public ModelBin {
public:
    ModelBinFromMemory(const unsigned char* data, size_t size);
    Mat load(int w, int type) const override;
    using ModelBin::load;
    size_t consumed() const { return offset_; }

private:
    const unsigned char* data_;
    size_t size_;
    mutable size_t offset_ = 0;
};

// Hands out the given matrices in order (the caller keeps the array alive).
class ModelBinFromMatArray : public ModelBin {
public:
    explicit ModelBinFromMatArray(const Mat* weights);
    Mat load(int w, int type) const override;
    using ModelBin::load;

private:
    mutable const Mat* weights_;
};

}  // namespace ncnn
