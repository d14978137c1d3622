// Keeps the large blocks that a program releases and hands them out again for requests of about
// the same size. Every page of a freshly allocated block costs a page fault on first touch (tens
// of microseconds on some virtual machines), and the C runtime gives large blocks straight back to
// the system, so a program that allocates the same large buffers for every frame would fault every
// page in again on every frame. block_recycler.cpp replaces the global operator new and delete
// with program_block_recycler(); it is linked into programs only, never into libraries.
#pragma once

#include <cstddef>
#include <mutex>

namespace vantorelle::sidecar {

class BlockRecycler {
public:
    // Requests below this go straight to the C runtime.
    static constexpr std::size_t kLargeBlock = 256 * 1024;
    // Veiling a face that fills a 3840 x 2160 frame works through about 1.4 GiB of blocks.
    static constexpr std::size_t kDefaultKeptLimit = std::size_t(2) << 30;
    static constexpr int kMaxKeptBlocks = 64;
    // Every kept block honours this alignment, so aligned requests up to it can share the pool.
    static constexpr std::size_t kPoolAlignment = 64;

    struct Stats {
        std::size_t kept_bytes;
        int kept_blocks;
        std::size_t fresh_blocks;   // large blocks taken from the C runtime
        std::size_t reused_blocks;  // large requests served from the kept blocks
    };

    // Beyond kept_limit bytes of kept blocks, the least recently released are given back.
    explicit BlockRecycler(std::size_t kept_limit = kDefaultKeptLimit) : kept_limit_(kept_limit) {}
    ~BlockRecycler();
    BlockRecycler(const BlockRecycler&) = delete;
    BlockRecycler& operator=(const BlockRecycler&) = delete;

    // alignment: a power of two. Returns nullptr when the C runtime has no memory left, even after
    // the kept blocks were given back. The memory is not cleared.
    void* allocate(std::size_t size, std::size_t alignment);
    // Takes any block that allocate() of this instance returned; nullptr does nothing.
    void release(void* p);
    // Gives every kept block back to the C runtime.
    void release_kept();
    Stats stats() const;

private:
    struct Kept {
        void* block;
        std::size_t capacity;
    };

    void* take_kept(std::size_t capacity);
    void keep(void* block, std::size_t capacity);

    mutable std::mutex mutex_;
    const std::size_t kept_limit_;
    // Kept blocks in the order they were released, oldest first. A fixed table: the pool must not
    // allocate while it serves operator new.
    Kept kept_[kMaxKeptBlocks] = {};
    int kept_count_ = 0;
    std::size_t kept_bytes_ = 0;
    std::size_t fresh_blocks_ = 0;
    std::size_t reused_blocks_ = 0;
};

// The instance behind the program's operator new and delete. It is never destroyed, so objects
// released during the program's exit still find it.
BlockRecycler& program_block_recycler();

}  // namespace vantorelle::sidecar
