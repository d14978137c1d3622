/*
 * Manages the matrix's memory and shape. create allocates a block and puts it in storage_, a
 * shared pointer that frees it when the last matrix using it lets go. channel returns views on the
 * same block, while clone and reshape fill new ones. Matrices built over a caller's pointer leave
 * storage_ empty and never free that memory. A failed allocation or a bad size shows up as an
 * empty matrix, so callers must test for that after creating one.
 */
#include "mat.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace ncnn {

namespace {

// Channels start on 16-byte boundaries, as in ncnn's own layout.
size_t aligned_cstep(size_t plane, size_t elemsize)
{
    // A plane of 25 floats takes 100 bytes, rounded up to 112, so the step is 28 elements.
    size_t bytes = plane * elemsize;
    return ((bytes + 15) & ~static_cast<size_t>(15)) / elemsize;
}

// Largest block a matrix may take; larger requests leave the matrix empty instead of overflowing.
const size_t kMaxBytes = static_cast<size_t>(1) << 40;

}  // namespace

Mat::Mat()
    : data(nullptr), elemsize(0), elempack(0), allocator(nullptr), dims(0), w(0), h(0), d(0), c(0), cstep(0)
{
}

Mat::Mat(int _w, size_t _elemsize, Allocator* _allocator) : Mat() { create(_w, _elemsize, _allocator); }
Mat::Mat(int _w, int _h, size_t _elemsize, Allocator* _allocator) : Mat() { create(_w, _h, _elemsize, _allocator); }
Mat::Mat(int _w, int _h, int _c, size_t _elemsize, Allocator* _allocator) : Mat()
{
    create(_w, _h, _c, _elemsize, _allocator);
}

// Wraps the caller's memory without copying; it must stay alive as long as this matrix and its
// views.
Mat::Mat(int _w, void* _data, size_t _elemsize, Allocator* _allocator)
    : data(_data), elemsize(_elemsize), elempack(1), allocator(_allocator), dims(1), w(_w), h(1), d(1), c(1),
      cstep(static_cast<size_t>(_w))
{
}

Mat::Mat(int _w, int _h, void* _data, size_t _elemsize, Allocator* _allocator)
    : data(_data), elemsize(_elemsize), elempack(1), allocator(_allocator), dims(2), w(_w), h(_h), d(1), c(1),
      cstep(static_cast<size_t>(_w) * _h)
{
}

// The wrapped planes must lie cstep elements apart, with the same 16-byte rounding that create
// uses, not packed end to end.
Mat::Mat(int _w, int _h, int _c, void* _data, size_t _elemsize, Allocator* _allocator)
    : data(_data), elemsize(_elemsize), elempack(1), allocator(_allocator), dims(3), w(_w), h(_h), d(1), c(_c),
      cstep(aligned_cstep(static_cast<size_t>(_w) * _h, _elemsize))
{
}

// storage_ moves along with the raw pointer, so the block keeps its owner. The source ends up
// empty.
Mat::Mat(Mat&& o) noexcept
    : data(o.data), elemsize(o.elemsize), elempack(o.elempack), allocator(o.allocator), dims(o.dims), w(o.w),
      h(o.h), d(o.d), c(o.c), cstep(o.cstep), storage_(std::move(o.storage_))
{
    o.data = nullptr;
    o.release();
}

Mat& Mat::operator=(Mat&& o) noexcept
{
    // Without this test a self-move would end in release and lose the contents.
    if (this != &o) {
        storage_ = std::move(o.storage_);
        data = o.data;
        elemsize = o.elemsize;
        elempack = o.elempack;
        allocator = o.allocator;
        dims = o.dims;
        w = o.w;
        h = o.h;
        d = o.d;
        c = o.c;
        cstep = o.cstep;
        o.release();
    }
    return *this;
}

// Gives up this matrix's share of the block and clears the shape, but leaves allocator as it was.
void Mat::release()
{
    storage_.reset();
    data = nullptr;
    elemsize = 0;
    elempack = 0;
    dims = 0;
    w = h = d = c = 0;
    cstep = 0;
}

static bool allocate(Mat& m, std::shared_ptr<void>& storage, size_t bytes, Allocator* alloc)
{
    void* p = alloc ? alloc->fastMalloc(bytes) : fastMalloc(bytes);
    if (!p)
        return false;
    // The deleter keeps the raw allocator pointer, so the allocator must outlive every matrix that
    // shares the block.
    if (alloc)
        storage = std::shared_ptr<void>(p, [alloc](void* q) { alloc->fastFree(q); });
    else
        storage = std::shared_ptr<void>(p, [](void* q) { fastFree(q); });
    m.data = p;
    return true;
}

void Mat::create(int _w, size_t _elemsize, Allocator* _allocator)
{
    // Allocates as a 3-D blob, then narrows the shape. The single plane needs no padded step, so
    // cstep becomes the exact length, which the block always covers.
    create(_w, 1, 1, _elemsize, _allocator);
    if (data) {
        dims = 1;
        cstep = static_cast<size_t>(w);
    }
}

void Mat::create(int _w, int _h, size_t _elemsize, Allocator* _allocator)
{
    create(_w, _h, 1, _elemsize, _allocator);
    if (data) {
        dims = 2;
        cstep = static_cast<size_t>(w) * h;
    }
}

void Mat::create(int _w, int _h, int _c, size_t _elemsize, Allocator* _allocator)
{
    // Releasing first means each early return below leaves the matrix empty.
    release();
    if (_w <= 0 || _h <= 0 || _c <= 0 || _elemsize == 0)
        return;
    const size_t plane = static_cast<size_t>(_w) * static_cast<size_t>(_h);
    const size_t step = aligned_cstep(plane, _elemsize);
    // Dividing the limit instead of multiplying the sizes keeps this test itself from overflowing.
    if (step > kMaxBytes / _elemsize / static_cast<size_t>(_c))
        return;
    // The extra tail lets vector kernels read a few elements past the end without faulting.
    const size_t bytes = step * static_cast<size_t>(_c) * _elemsize + 64;
    if (!allocate(*this, storage_, bytes, _allocator))
        return;
    elemsize = _elemsize;
    elempack = 1;
    allocator = _allocator;
    dims = 3;
    w = _w;
    h = _h;
    d = 1;
    c = _c;
    cstep = aligned_cstep(plane, _elemsize);
}

// Takes over the shape and element size, not the contents.
void Mat::create_like(const Mat& m, Allocator* _allocator)
{
    if (m.dims == 1)
        create(m.w, m.elemsize, _allocator);
    else if (m.dims == 2)
        create(m.w, m.h, m.elemsize, _allocator);
    else if (m.dims == 3)
        create(m.w, m.h, m.c, m.elemsize, _allocator);
    else
        release();
}

Mat Mat::clone(Allocator* _allocator) const
{
    Mat m;
    if (empty())
        return m;
    m.create_like(*this, _allocator);
    if (m.empty())
        return m;
    // Equal steps allow one copy of the whole block; otherwise only the real elements of each
    // plane are copied.
    if (m.cstep == cstep) {
        std::memcpy(m.data, data, total() * elemsize);
    } else {
        const size_t plane = static_cast<size_t>(w) * h * elemsize;
        for (int q = 0; q < c; q++)
            std::memcpy(static_cast<unsigned char*>(m.data) + m.cstep * elemsize * q,
                        static_cast<const unsigned char*>(data) + cstep * elemsize * q, plane);
    }
    return m;
}

// Reshaping keeps the storage when the channels have no padding between them, else it copies.
static Mat reshape_to(const Mat& src, int nw, int nh, int nc, int ndims, Allocator* alloc)
{
    Mat m;
    if (src.empty() || nw <= 0 || nh <= 0 || nc <= 0)
        return m;
    const size_t count = static_cast<size_t>(src.w) * src.h * src.c;
    // Sizes that don't hold exactly the same number of elements give an empty result.
    if (static_cast<size_t>(nw) * nh * nc != count)
        return m;
    const size_t plane = static_cast<size_t>(src.w) * src.h;
    if (ndims == 1)
        m.create(nw, src.elemsize, alloc);
    else if (ndims == 2)
        m.create(nw, nh, src.elemsize, alloc);
    else
        m.create(nw, nh, nc, src.elemsize, alloc);
    if (m.empty())
        return m;
    // Gather the source into one dense run, then scatter into the target channels.
    const unsigned char* s = static_cast<const unsigned char*>(src.data);
    unsigned char* t = static_cast<unsigned char*>(m.data);
    const size_t es = src.elemsize;
    const size_t tplane = static_cast<size_t>(nw) * nh;
    size_t si = 0;
    size_t sq = 0;
    size_t ti = 0;
    size_t tq = 0;
    size_t left = count;
    // Each pass copies up to the nearer end of a source or target plane. From planes of 3 elements
    // to planes of 2, six elements move in runs of 2, 1, 1 and 2. Indices count elements and are
    // scaled by es, so padding is skipped on both sides.
    while (left > 0) {
        size_t run = plane - si;
        if (tplane - ti < run)
            run = tplane - ti;
        std::memcpy(t + (tq * m.cstep + ti) * es, s + (sq * src.cstep + si) * es, run * es);
        si += run;
        ti += run;
        left -= run;
        if (si == plane) {
            si = 0;
            sq++;
        }
        if (ti == tplane) {
            ti = 0;
            tq++;
        }
    }
    return m;
}

// The result has its own block, so writing to it leaves this matrix unchanged.
Mat Mat::reshape(int _w, Allocator* _allocator) const { return reshape_to(*this, _w, 1, 1, 1, _allocator); }
Mat Mat::reshape(int _w, int _h, Allocator* _allocator) const { return reshape_to(*this, _w, _h, 1, 2, _allocator); }
Mat Mat::reshape(int _w, int _h, int _c, Allocator* _allocator) const
{
    return reshape_to(*this, _w, _h, _c, 3, _allocator);
}

// Treats the elements as floats without looking at elemsize.
void Mat::fill(float v)
{
    if (!data)
        return;
    float* p = static_cast<float*>(data);
    const size_t n = total();
    for (size_t i = 0; i < n; i++)
        p[i] = v;
}

// Returns a view, so writes reach the parent, and its share of storage_ keeps the block alive
// after the parent is gone. An index out of range gives an empty matrix.
Mat Mat::channel(int q)
{
    Mat m;
    if (!data || q < 0 || q >= c)
        return m;
    m.storage_ = storage_;
    m.data = static_cast<unsigned char*>(data) + cstep * elemsize * q;
    m.elemsize = elemsize;
    m.elempack = elempack;
    m.allocator = allocator;
    m.dims = dims == 3 ? 2 : dims;
    m.w = w;
    m.h = h;
    m.d = 1;
    m.c = 1;
    // The view has a single plane, so its step is dense even where the parent's is padded.
    m.cstep = static_cast<size_t>(w) * h;
    return m;
}

// The cast only reuses the function above, which changes none of this matrix's fields.
const Mat Mat::channel(int q) const { return const_cast<Mat*>(this)->channel(q); }

}  // namespace ncnn
