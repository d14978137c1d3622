// Dense tensors of 32-bit floats (1 to 3 dimensions), shared by reference like a smart pointer.
#pragma once

#include <cstddef>
#include <memory>

#include "allocator.h"
#include "option.h"

namespace ncnn {

class Mat {
public:
    Mat();
    explicit Mat(int w, size_t elemsize = 4u, Allocator* allocator = nullptr);
    Mat(int w, int h, size_t elemsize = 4u, Allocator* allocator = nullptr);
    Mat(int w, int h, int c, size_t elemsize = 4u, Allocator* allocator = nullptr);
    // Views of memory owned by the caller; it must outlive the view.
    Mat(int w, void* data, size_t elemsize = 4u, Allocator* allocator = nullptr);
    Mat(int w, int h, void* data, size_t elemsize = 4u, Allocator* allocator = nullptr);
    Mat(int w, int h, int c, void* data, size_t elemsize = 4u, Allocator* allocator = nullptr);

    Mat(const Mat&) = default;
    Mat(Mat&&) noexcept;
    Mat& operator=(const Mat&) = default;
    Mat& operator=(Mat&&) noexcept;
    ~Mat() = default;

    // The create functions leave the matrix empty when the size is not positive or memory runs out.
    void create(int w, size_t elemsize = 4u, Allocator* allocator = nullptr);
    void create(int w, int h, size_t elemsize = 4u, Allocator* allocator = nullptr);
    void create(int w, int h, int c, size_t elemsize = 4u, Allocator* allocator = nullptr);
    void create_like(const Mat& m, Allocator* allocator = nullptr);

    Mat clone(Allocator* allocator = nullptr) const;
    // Same elements under another shape; empty when the element counts differ.
    Mat reshape(int w, Allocator* allocator = nullptr) const;
    Mat reshape(int w, int h, Allocator* allocator = nullptr) const;
    Mat reshape(int w, int h, int c, Allocator* allocator = nullptr) const;

    void fill(float v);
    void release();
    bool empty() const { return data == nullptr || total() == 0; }
    // Elements including the padding between channels.
    size_t total() const { return cstep * static_cast<size_t>(c); }
    // How many matrices share this storage; 0 for a view of memory the caller owns.
    long use_count() const { return storage_.use_count(); }

    // A view of one channel (a 2-D matrix); it shares the storage.
    Mat channel(int q);
    const Mat channel(int q) const;
    float* row(int y) { return static_cast<float*>(data) + static_cast<size_t>(w) * y; }
    const float* row(int y) const { return static_cast<const float*>(data) + static_cast<size_t>(w) * y; }
    template <typename T>
    T* row(int y) { return static_cast<T*>(data) + static_cast<size_t>(w) * y; }
    template <typename T>
    const T* row(int y) const { return static_cast<const T*>(data) + static_cast<size_t>(w) * y; }

    template <typename T>
    operator T*() { return static_cast<T*>(data); }
    template <typename T>
    operator const T*() const { return static_cast<const T*>(data); }
    float& operator[](size_t i) { return static_cast<float*>(data)[i]; }
    const float& operator[](size_t i) const { return static_cast<const float*>(data)[i]; }

    enum PixelType {
        PIXEL_CONVERT_SHIFT = 16,
        PIXEL_FORMAT_MASK = 0x0000ffff,
        PIXEL_CONVERT_MASK = 0xffff0000,
        PIXEL_RGB = 1,
        PIXEL_BGR = 2,
        PIXEL_GRAY = 3,
    };
    // 8-bit interleaved pixels to a planar float matrix of one channel per colour, values 0 to 255.
    static Mat from_pixels(const unsigned char* pixels, int type, int w, int h, Allocator* allocator = nullptr);
    // The same after a bilinear resize of the 8-bit pixels to target_w x target_h.
    static Mat from_pixels_resize(const unsigned char* pixels, int type, int w, int h, int target_w, int target_h,
                                  Allocator* allocator = nullptr);

    void* data;
    size_t elemsize;
    int elempack;
    Allocator* allocator;
    int dims;
    int w;
    int h;
    int d;
    int c;
    size_t cstep;

private:
    std::shared_ptr<void> storage_;
};

enum BorderType {
    BORDER_CONSTANT = 0,
    BORDER_REPLICATE = 1,
    BORDER_REFLECT = 2,
    BORDER_TRANSPARENT = -233,
};

// dst = src with borders of the given widths; only BORDER_CONSTANT is provided (others leave dst empty).
void copy_make_border(const Mat& src, Mat& dst, int top, int bottom, int left, int right, int type, float v,
                      const Option& opt = Option());

// Bilinear resize of 3-channel interleaved 8-bit pixels, in 11-bit fixed point.
void resize_bilinear_c3(const unsigned char* src, int srcw, int srch, unsigned char* dst, int w, int h);
void resize_bilinear_c1(const unsigned char* src, int srcw, int srch, unsigned char* dst, int w, int h);

}  // namespace ncnn
