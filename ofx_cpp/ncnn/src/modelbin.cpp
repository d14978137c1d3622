/*
 * Supplies layer weights as float matrices, either from a block of memory or from an array of
 * ready matrices. The 2-D and 3-D loads fetch a flat run through the 1-D load and reshape it. Both
 * sources are read in sequence, through offset_ or weights_, so layers must ask for weights in the
 * order they are stored. A failed load returns an empty matrix.
 */
#include "modelbin.h"

#include <cstdint>
#include <cstring>

#include "log.h"

namespace ncnn {

ModelBin::~ModelBin() = default;

Mat ModelBin::load(int w, int h, int type) const
{
    Mat m = load(w * h, type);
    return m.empty() ? m : m.reshape(w, h);
}

Mat ModelBin::load(int w, int h, int c, int type) const
{
    Mat m = load(w * h * c, type);
    return m.empty() ? m : m.reshape(w, h, c);
}

namespace {

const std::uint32_t kTagFp16 = 0x01306B47;
const std::uint32_t kTagFp32 = 0x00000000;

// Moves the exponent from bias 15 to 127 and widens the mantissa by 13 bits: 0x3C00 has exponent
// 15, which becomes 127, so the result is 1.0.
float half_to_float(std::uint16_t h)
{
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000) << 16;
    std::uint32_t exponent = (h >> 10) & 0x1f;
    std::uint32_t mantissa = h & 0x3ff;
    std::uint32_t bits = 0;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else {
            // subnormal: shift the mantissa up until it has a leading one
            exponent = 127 - 15 + 1;
            // For 0x0001 ten shifts lower the exponent from 113 to 103, giving 2 to the power -24.
            while ((mantissa & 0x400) == 0) {
                mantissa <<= 1;
                exponent--;
            }
            mantissa &= 0x3ff;
            bits = sign | (exponent << 23) | (mantissa << 13);
        }
    } else if (exponent == 0x1f) {
        // Infinity and NaN keep the all-ones exponent.
        bits = sign | 0x7f800000 | (mantissa << 13);
    } else {
        bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

}  // namespace

ModelBinFromMemory::ModelBinFromMemory(const unsigned char* data, size_t size) : data_(data), size_(size) {}

Mat ModelBinFromMemory::load(int w, int type) const
{
    if (w <= 0)
        return Mat();
    const size_t count = static_cast<size_t>(w);
    // Type 1 is raw floats with no tag in front; type 0 starts with a 4-byte tag naming the
    // format.
    if (type == 1) {
        if (size_ - offset_ < count * 4 || count > SIZE_MAX / 4) {
            NCNN_LOGE("ModelBin read weight_data failed %d", w);
            return Mat();
        }
        Mat m(w);
        if (m.empty())
            return m;
        std::memcpy(m.data, data_ + offset_, count * 4);
        offset_ += count * 4;
        return m;
    }
    if (type != 0) {
        NCNN_LOGE("ModelBin load type %d not implemented", type);
        return Mat();
    }
    if (size_ - offset_ < 4) {
        NCNN_LOGE("ModelBin read flag_struct failed");
        return Mat();
    }
    std::uint32_t tag = 0;
    // Copied rather than cast, as the data may not be aligned.
    std::memcpy(&tag, data_ + offset_, 4);
    if (tag == kTagFp16) {
        // Half floats are padded to a multiple of 4 bytes: 3 values take 6 bytes, stored as 8, so
        // with the tag offset_ advances by 12.
        const size_t bytes = (count * 2 + 3) & ~static_cast<size_t>(3);
        if (size_ - offset_ - 4 < bytes) {
            NCNN_LOGE("ModelBin read half_weights failed %d", w);
            return Mat();
        }
        Mat m(w);
        if (m.empty())
            return m;
        const unsigned char* p = data_ + offset_ + 4;
        float* out = m;
        for (size_t i = 0; i < count; i++) {
            std::uint16_t h;
            std::memcpy(&h, p + i * 2, 2);
            out[i] = half_to_float(h);
        }
        offset_ += 4 + bytes;
        return m;
    }
    if (tag == kTagFp32) {
        if (size_ - offset_ - 4 < count * 4) {
            NCNN_LOGE("ModelBin read weight_data failed %d", w);
            return Mat();
        }
        Mat m(w);
        if (m.empty())
            return m;
        std::memcpy(m.data, data_ + offset_ + 4, count * 4);
        offset_ += 4 + count * 4;
        return m;
    }
    NCNN_LOGE("ModelBin weight storage tag 0x%08x not supported", static_cast<unsigned>(tag));
    return Mat();
}

// Keeps only the pointer, so the array must outlive this object and hold an entry for each load.
ModelBinFromMatArray::ModelBinFromMatArray(const Mat* weights) : weights_(weights) {}

Mat ModelBinFromMatArray::load(int w, int) const
{
    if (!weights_)
        return Mat();
    // The pointer advances before the checks, so a rejected entry is used up too.
    Mat m = *weights_++;
    if (m.empty() || static_cast<size_t>(m.w) * m.h * m.c != static_cast<size_t>(w))
        return Mat();
    return m.reshape(w);
}

}  // namespace ncnn
