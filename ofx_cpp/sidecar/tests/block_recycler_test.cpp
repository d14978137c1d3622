// The large-block recycler: which kept block a request gets, the limits on what is kept, alignment,
// concurrent use, and the program's operator new and delete built on it, which the ncnn subset's
// blocks go through too (this test program links the replacement, as the sidecar does).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "allocator.h"
#include "memory/block_recycler.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

using namespace vantorelle::sidecar;

namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

std::uintptr_t address(const void* p)
{
    return reinterpret_cast<std::uintptr_t>(p);
}

bool aligned(const void* p, std::size_t alignment)
{
    return address(p) % alignment == 0;
}

TEST(BlockRecycler, RequestAfterOneReleasedBlockTakesItOnlyWhenItFitsWithinTwice)
{
    const struct {
        std::size_t request;
        bool reused;
    } cases[] = {
        {1 * MiB, true},          // same size
        {1 * MiB - 100, true},    // a little smaller
        {600 * KiB, true},        // the block is less than twice the request
        {400 * KiB, false},       // the block would be more than twice the request
        {1 * MiB + 8 * KiB, false},  // larger than the block
    };
    for (const auto& c : cases) {
        BlockRecycler recycler;
        void* block = recycler.allocate(1 * MiB, 16);
        ASSERT_NE(block, nullptr);
        recycler.release(block);
        void* p = recycler.allocate(c.request, 16);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p == block, c.reused) << "request " << c.request;
        std::memset(p, 0x5a, c.request);  // the whole request is usable
        recycler.release(p);
    }
}

TEST(BlockRecycler, RequestTakesTheSmallestFittingBlock)
{
    BlockRecycler recycler;
    void* huge = recycler.allocate(64 * MiB, 16);
    void* medium = recycler.allocate(1536 * KiB, 16);
    void* exact = recycler.allocate(1 * MiB, 16);
    recycler.release(huge);
    recycler.release(exact);
    recycler.release(medium);

    void* first = recycler.allocate(1 * MiB, 16);
    void* second = recycler.allocate(1 * MiB, 16);
    void* third = recycler.allocate(1 * MiB, 16);
    EXPECT_EQ(first, exact);
    EXPECT_EQ(second, medium);
    EXPECT_NE(third, huge);  // the huge block stays for a huge request
    EXPECT_EQ(recycler.stats().kept_blocks, 1);
    EXPECT_EQ(recycler.allocate(40 * MiB, 16), huge);
    for (void* p : {first, second, third, huge}) recycler.release(p);
}

TEST(BlockRecycler, SmallBlocksAreNotKept)
{
    BlockRecycler recycler;
    void* p = recycler.allocate(BlockRecycler::kLargeBlock - 1, 16);
    recycler.release(p);
    EXPECT_EQ(recycler.stats().kept_blocks, 0);
    EXPECT_EQ(recycler.stats().fresh_blocks, 0u);
}

TEST(BlockRecycler, KeptBytesBeyondTheLimitAreGivenBackOldestFirst)
{
    BlockRecycler recycler(3 * MiB);
    std::vector<void*> blocks;
    for (int i = 0; i < 4; ++i) blocks.push_back(recycler.allocate(1 * MiB, 16));
    for (void* p : blocks) recycler.release(p);
    EXPECT_EQ(recycler.stats().kept_bytes, 3 * MiB);
    EXPECT_EQ(recycler.stats().kept_blocks, 3);

    // The first released block was given back; the other three come back to the next requests.
    std::set<void*> again;
    for (int i = 0; i < 3; ++i) again.insert(recycler.allocate(1 * MiB, 16));
    EXPECT_EQ(again, std::set<void*>(blocks.begin() + 1, blocks.end()));
    EXPECT_EQ(recycler.stats().kept_blocks, 0);
    EXPECT_EQ(recycler.stats().reused_blocks, 3u);
    EXPECT_EQ(recycler.stats().fresh_blocks, 4u);
    for (void* p : again) recycler.release(p);

    // A block larger than the limit is not kept and does not push out what is kept.
    void* big = recycler.allocate(4 * MiB, 16);
    recycler.release(big);
    EXPECT_EQ(recycler.stats().kept_bytes, 3 * MiB);

    recycler.release_kept();
    EXPECT_EQ(recycler.stats().kept_bytes, 0u);
    EXPECT_EQ(recycler.stats().kept_blocks, 0);
}

TEST(BlockRecycler, BlocksThatRecentRequestsDidNotUseAreGivenBack)
{
    BlockRecycler recycler;
    void* steady = recycler.allocate(1 * MiB, 16);
    void* once = recycler.allocate(2 * MiB, 16);
    recycler.release(steady);
    recycler.release(once);
    recycler.end_request();
    // Every later request uses the smaller block only.
    for (unsigned r = 1; r <= BlockRecycler::kUnusedRequests; ++r) {
        ASSERT_EQ(recycler.stats().kept_blocks, 2) << "request " << r;
        void* p = recycler.allocate(1 * MiB, 16);
        EXPECT_EQ(p, steady);
        recycler.release(p);
        recycler.end_request();
    }
    EXPECT_EQ(recycler.stats().kept_blocks, 1);
    EXPECT_EQ(recycler.stats().kept_bytes, 1 * MiB);
    void* p = recycler.allocate(1 * MiB, 16);
    EXPECT_EQ(p, steady);
    recycler.release(p);
}

// An idle server keeps the most recently released blocks that fit into the idle budget, whatever
// their order of size, and gives back the rest; requests after that still find what stayed.
TEST(BlockRecycler, IdleTrimKeepsTheNewestBlocksThatFitTheBudget)
{
    const struct {
        std::size_t budget;
        std::vector<std::size_t> released;  // sizes in MiB, oldest first
        std::vector<bool> stays;
    } cases[] = {
        {8 * MiB, {1, 2, 3}, {true, true, true}},              // all fit
        {8 * MiB, {4, 4, 4}, {false, true, true}},             // the oldest goes
        {8 * MiB, {1, 2, 9}, {true, true, false}},             // a new block larger than the budget goes
        {8 * MiB, {5, 1, 6, 2}, {false, false, true, true}},   // the newest fill the budget
        {8 * MiB, {1, 9, 2}, {true, false, true}},             // past a block too large, older ones still fit
        {0, {1, 2}, {false, false}},                           // nothing kept
    };
    for (const auto& c : cases) {
        BlockRecycler recycler(BlockRecycler::kDefaultKeptLimit, c.budget);
        std::vector<void*> blocks;
        for (std::size_t mib : c.released) blocks.push_back(recycler.allocate(mib * MiB, 16));
        for (void* p : blocks) recycler.release(p);
        recycler.trim_idle();
        std::size_t kept_bytes = 0;
        int kept_blocks = 0;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            if (!c.stays[i]) continue;
            kept_bytes += c.released[i] * MiB;
            ++kept_blocks;
        }
        EXPECT_EQ(recycler.stats().kept_bytes, kept_bytes) << "budget " << c.budget;
        EXPECT_EQ(recycler.stats().kept_blocks, kept_blocks) << "budget " << c.budget;
        // Each block that stayed is handed out again for its size.
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            if (!c.stays[i]) continue;
            void* p = recycler.allocate(c.released[i] * MiB, 16);
            EXPECT_EQ(p, blocks[i]) << "block " << i << " budget " << c.budget;
            recycler.release(p);
        }
    }
}

TEST(BlockRecycler, KeepsAtMostTheTableOfBlocks)
{
    BlockRecycler recycler;
    std::vector<void*> blocks;
    for (int i = 0; i < BlockRecycler::kMaxKeptBlocks + 6; ++i)
        blocks.push_back(recycler.allocate(BlockRecycler::kLargeBlock, 16));
    for (void* p : blocks) recycler.release(p);
    EXPECT_EQ(recycler.stats().kept_blocks, BlockRecycler::kMaxKeptBlocks);
    EXPECT_EQ(recycler.stats().kept_bytes, BlockRecycler::kMaxKeptBlocks * BlockRecycler::kLargeBlock);
}

TEST(BlockRecycler, AlignmentIsHonouredForSmallAndLargeBlocks)
{
    BlockRecycler recycler;
    for (std::size_t alignment : {16, 32, 64, 128, 4096, 64 * 1024})
        for (std::size_t size : {std::size_t(0), std::size_t(100), 1 * MiB, 3 * MiB + 5}) {
            for (int round = 0; round < 2; ++round) {  // fresh, then kept
                void* p = recycler.allocate(size, alignment);
                ASSERT_NE(p, nullptr);
                EXPECT_TRUE(aligned(p, alignment)) << "alignment " << alignment << " size " << size;
                std::memset(p, 0xa5, size);
                recycler.release(p);
            }
        }
    // Aligned requests up to the pool's alignment share the kept blocks.
    void* p = recycler.allocate(2 * MiB, BlockRecycler::kPoolAlignment);
    recycler.release(p);
    EXPECT_EQ(recycler.allocate(2 * MiB, 32), p);
    recycler.release(p);
}

TEST(BlockRecycler, ImpossibleSizesFail)
{
    BlockRecycler recycler;
    EXPECT_EQ(recycler.allocate(SIZE_MAX - 8, 16), nullptr);
    EXPECT_EQ(recycler.allocate(SIZE_MAX - 8, 4096), nullptr);
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer stops the program on a request malloc cannot meet
    EXPECT_EQ(recycler.allocate(SIZE_MAX / 2 + 1000, 16), nullptr);
#endif
}

#if defined(__SANITIZE_ADDRESS__)
TEST(BlockRecycler, KeptBlocksArePoisonedForTheAddressSanitizer)
{
    BlockRecycler recycler;
    unsigned char* p = static_cast<unsigned char*>(recycler.allocate(1 * MiB, 16));
    EXPECT_FALSE(__asan_address_is_poisoned(p));
    recycler.release(p);
    EXPECT_TRUE(__asan_address_is_poisoned(p));
    EXPECT_TRUE(__asan_address_is_poisoned(p + MiB / 2));
    ASSERT_EQ(recycler.allocate(MiB - 4096, 16), p);
    EXPECT_FALSE(__asan_address_is_poisoned(p + MiB - 4097));
    EXPECT_TRUE(__asan_address_is_poisoned(p + MiB - 4096));  // beyond the request
    recycler.release(p);
}
#endif


// Each thread marks its blocks with its own byte and checks the marks before release: a block handed
// to two owners at once, or kept while in use, shows as a foreign byte.
void churn(BlockRecycler* recycler, int thread, int rounds, bool global)
{
    const std::size_t sizes[] = {64, 4000, 300 * KiB, 512 * KiB, 700 * KiB, 1 * MiB, 2 * MiB + 100};
    std::uint32_t state = 1234u + static_cast<std::uint32_t>(thread);
    std::vector<std::pair<unsigned char*, std::size_t>> held;
    for (int i = 0; i < rounds; ++i) {
        state = state * 1664525u + 1013904223u;
        const std::size_t size = sizes[(state >> 16) % 7];
        unsigned char* p = static_cast<unsigned char*>(global ? ::operator new(size) : recycler->allocate(size, 16));
        ASSERT_NE(p, nullptr);
        const unsigned char mark = static_cast<unsigned char>(thread + 1);
        for (std::size_t at : {std::size_t(0), size / 2, size - 1}) p[at] = mark;
        held.push_back({p, size});
        if (held.size() > 3 || (state & 0x100)) {
            const auto [q, n] = held.front();
            held.erase(held.begin());
            for (std::size_t at : {std::size_t(0), n / 2, n - 1}) ASSERT_EQ(q[at], mark);
            if (global)
                ::operator delete(q);
            else
                recycler->release(q);
        }
    }
    for (const auto& [q, n] : held) {
        (void)n;
        if (global)
            ::operator delete(q);
        else
            recycler->release(q);
    }
}

TEST(BlockRecycler, ManyThreadsAllocateAndReleaseConcurrently)
{
    for (bool global : {false, true}) {
        BlockRecycler recycler(16 * MiB);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) threads.emplace_back(churn, &recycler, t, 2000, global);
        for (auto& t : threads) t.join();
        const BlockRecycler::Stats s = (global ? program_block_recycler() : recycler).stats();
        EXPECT_LE(s.kept_bytes, global ? BlockRecycler::kDefaultKeptLimit : 16 * MiB);
        EXPECT_GT(s.reused_blocks, 0u);
    }
}

// --- the program's operator new and delete ---

struct alignas(256) Wide {
    unsigned char bytes[256];
};

TEST(BlockRecyclerOperatorNew, EveryFormHandsALargeBlockBackForTheSameSize)
{
    // Addresses are compared as numbers once the block is released.
    void* p = ::operator new(3 * MiB);
    const std::uintptr_t block = address(p);
    ::operator delete(p);
    void* plain = ::operator new(3 * MiB);
    EXPECT_EQ(address(plain), block);
    ::operator delete(plain, 3 * MiB);
    void* array = ::operator new[](3 * MiB);
    EXPECT_EQ(address(array), block);
    ::operator delete[](array);
    void* nothrow = ::operator new(3 * MiB, std::nothrow);
    EXPECT_EQ(address(nothrow), block);
    ::operator delete(nothrow, std::nothrow);

    void* wide = ::operator new(3 * MiB, std::align_val_t(64));
    const std::uintptr_t wide_block = address(wide);
    EXPECT_TRUE(aligned(wide, 64));
    ::operator delete(wide, std::align_val_t(64));
    void* wide_array = ::operator new[](3 * MiB, std::align_val_t(32), std::nothrow);
    EXPECT_EQ(address(wide_array), wide_block);
    ::operator delete[](wide_array, std::align_val_t(32), std::nothrow);

    std::uintptr_t before = 0;
    for (int frame = 0; frame < 3; ++frame) {
        std::vector<float> image(1920 * 1080 * 3, 0.5f);
        if (frame > 0) {
            EXPECT_EQ(address(image.data()), before);
        }
        before = address(image.data());
    }
}

#if defined(VANTORELLE_BUNDLED_NCNN)
// Only the bundled subset takes its blobs from operator new; an installed ncnn allocates them itself.
TEST(BlockRecyclerOperatorNew, NetworkBlocksShareTheKeptBlocks)
{
    // A size that no other test keeps a block for.
    void* blob = ncnn::fastMalloc(7 * MiB);
    ASSERT_NE(blob, nullptr);
    EXPECT_TRUE(aligned(blob, 64));
    const std::uintptr_t block = address(blob);
    ncnn::fastFree(blob);
    std::vector<float> image(7 * MiB / sizeof(float));
    EXPECT_EQ(address(image.data()), block);
}
#endif

TEST(BlockRecyclerOperatorNew, OverAlignedTypesAreAligned)
{
    for (std::size_t count : {std::size_t(1), std::size_t(3), std::size_t(8000)}) {
        std::unique_ptr<Wide[]> many(new Wide[count]);
        EXPECT_TRUE(aligned(many.get(), alignof(Wide))) << count;
        std::memset(many.get(), 1, count * sizeof(Wide));
    }
    std::vector<Wide> v(20000);
    EXPECT_TRUE(aligned(v.data(), alignof(Wide)));
    auto one = std::make_unique<Wide>();
    EXPECT_TRUE(aligned(one.get(), alignof(Wide)));
}

TEST(BlockRecyclerOperatorNew, ExhaustionThrowsOrReturnsNull)
{
    volatile std::size_t impossible = SIZE_MAX - 64;
    EXPECT_THROW((void)::operator new(impossible), std::bad_alloc);
    EXPECT_THROW((void)::operator new[](impossible, std::align_val_t(128)), std::bad_alloc);
    EXPECT_EQ(::operator new(impossible, std::nothrow), nullptr);
    EXPECT_EQ(::operator new[](impossible, std::align_val_t(64), std::nothrow), nullptr);
}

}  // namespace
