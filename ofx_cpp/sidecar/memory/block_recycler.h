// The sidecar's one policy for large memory: released large blocks are kept and handed out again
// for requests of about the same size, as long as recent requests still use them. Every page of a
// freshly allocated block costs a page fault on first touch (11-20 us per 4 KiB page on some
// virtual machines), and the C runtime gives large blocks straight back to the system, so a
// program that allocates the same large buffers for every frame would fault every page in again
// on every frame. recycling_new.cpp routes the program's operator new and delete through
// program_block_recycler(), and the ncnn subset takes its blocks from operator new, so the
// network's blobs and the sidecar's own buffers share the kept blocks.
//
// What is kept follows the work, with no thread of its own:
// - while frames come, the blocks that the last kUnusedRequests requests used: a stream of frames
//   of one size reuses the same blocks and faults nothing in, and blocks of a size the stream no
//   longer renders (a 4K close-up before a run of 1080p frames) go after those few requests;
// - at most kDefaultKeptLimit bytes at any time, the least recently released given back first;
// - once the server has had no request for a while (it calls trim_idle()), at most
//   kIdleKeptBytes, the most recently released that fit: enough for the blocks of 1080p frames,
//   so an idle sidecar after 4K work holds little more than the loaded model and the region.
#pragma once

#include <cstddef>
#include <mutex>

namespace vantorelle::sidecar {

class BlockRecycler {
public:
    // Requests below this go straight to the C runtime, which reuses small blocks cheaply. Many of
    // the network's blobs lie between this and a megabyte, where the Windows heap maps fresh pages.
    static constexpr std::size_t kLargeBlock = 16 * 1024;
    // Veiling a face that fills a 3840 x 2160 frame works through about 1.4 GiB of blocks.
    static constexpr std::size_t kDefaultKeptLimit = std::size_t(2) << 30;
    static constexpr int kMaxKeptBlocks = 128;
    // Every kept block honours this alignment, so aligned requests up to it can share the pool.
    static constexpr std::size_t kPoolAlignment = 64;
    // A kept block that this many requests in a row have not used is given back.
    static constexpr unsigned kUnusedRequests = 8;
    // What an idle server keeps: every block that frames of 1920 x 1080 use, in every look.
    static constexpr std::size_t kIdleKeptBytes = std::size_t(128) << 20;

    struct Stats {
        std::size_t kept_bytes;
        int kept_blocks;
        std::size_t fresh_blocks;   // large blocks taken from the C runtime
        std::size_t reused_blocks;  // large requests served from the kept blocks
    };

    // Beyond kept_limit bytes of kept blocks, the least recently released are given back;
    // trim_idle() keeps idle_kept bytes.
    explicit BlockRecycler(std::size_t kept_limit = kDefaultKeptLimit, std::size_t idle_kept = kIdleKeptBytes)
        : kept_limit_(kept_limit), idle_kept_(idle_kept)
    {
    }
    ~BlockRecycler();
    BlockRecycler(const BlockRecycler&) = delete;
    BlockRecycler& operator=(const BlockRecycler&) = delete;

    // alignment: a power of two. Returns nullptr when the C runtime has no memory left, even after
    // the kept blocks were given back. The memory is not cleared.
    void* allocate(std::size_t size, std::size_t alignment);
    // Takes any block that allocate() of this instance returned; nullptr does nothing.
    void release(void* p);
    // Marks the end of one request (on the thread that serves them, after its reply): the kept
    // blocks that the last kUnusedRequests requests did not use are given back, so what stays is
    // in proportion to recent work.
    void end_request();
    // For a server that has had no request for a while: gives back the kept blocks beyond the idle
    // budget, keeping the most recently released that fit into it.
    void trim_idle();
    // Gives every kept block back to the C runtime.
    void release_kept();
    Stats stats() const;

private:
    struct Kept {
        void* block;
        std::size_t capacity;
        unsigned request;  // the request in which the block was last released
    };

    void* take_kept(std::size_t capacity);
    void keep(void* block, std::size_t capacity);
    // Gives back the kept blocks that the last `requests` requests did not use (0: every one).
    void give_back_unused_for(unsigned requests);
    static void free_kept(const Kept* blocks, int count);

    mutable std::mutex mutex_;
    const std::size_t kept_limit_;
    const std::size_t idle_kept_;
    // Kept blocks in the order they were released, oldest first. A fixed table: the pool must not
    // allocate while it serves operator new.
    Kept kept_[kMaxKeptBlocks] = {};
    int kept_count_ = 0;
    std::size_t kept_bytes_ = 0;
    unsigned request_ = 0;
    std::size_t fresh_blocks_ = 0;
    std::size_t reused_blocks_ = 0;
};

// The instance behind the program's operator new and delete. It is never destroyed, so objects
// released during the program's exit still find it.
BlockRecycler& program_block_recycler();

}  // namespace vantorelle::sidecar
