// The frame header: reading the values a render uses, the state word, what the sidecar accepts,
// and the stride the plug-in lays frames out with.
#include "shared_frame_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "protocol_constants.h"

namespace {

using namespace vantorelle;

// Builds the header through the struct and reads it back through the function, so a field taken
// from the wrong place shows up as a wrong value. The values compared all differ from one another.
TEST(FrameLayout, ReadsTheHeaderFields)
{
    // Exactly the size of the header, so reading it needs nothing beyond these 64 bytes.
    std::vector<std::uint8_t> region(64, 0);
    SharedFrameHeader h{};
    h.sequence = 7;
    h.state = 2;
    h.width = 640;
    h.height = 480;
    h.stride = 2560;
    h.pixelFormat = 1;
    h.mode = 2;
    h.dataOffset = 65536;
    h.dataSize = 2560u * 480u;
    std::memcpy(region.data(), &h, sizeof h);
    const FrameLayout l = read_frame_layout(region.data());
    EXPECT_EQ(l.width, 640u);
    EXPECT_EQ(l.height, 480u);
    EXPECT_EQ(l.stride, 2560u);
    EXPECT_EQ(l.pixel_format, 1u);
    EXPECT_EQ(l.data_offset, 65536u);

    // The state word occupies bytes 8 to 11. The checks on sequence, which ends just before it,
    // and width, which starts just after it, show that a state change leaves its neighbours alone.
    write_frame_state(region.data(), 3);
    SharedFrameHeader after;
    std::memcpy(&after, region.data(), sizeof after);
    EXPECT_EQ(after.state, 3u);
    EXPECT_EQ(after.sequence, 7u);
    EXPECT_EQ(after.width, 640u);
}

// A sender's header: every field where a reader looks for it, the data size derived, the
// reserved bytes cleared and nothing written beyond the 64 bytes.
TEST(FrameLayout, WrittenHeaderReadsBackWhole)
{
    // The fill is neither zero nor a value written below, so reserved bytes left uncleared and
    // writes past the header are both visible. The 16 bytes after the header are there for the
    // second check.
    std::vector<std::uint8_t> region(80, 0xEE);
    // A row of 1921 8-bit pixels takes 7684 bytes, which rounds up to a stride of 7936.
    const FrameLayout written{1921, 1080, 7936, 1, 65536};
    // The eight bytes of this sequence number all differ, so a truncated or reordered copy would
    // not compare equal.
    write_frame_header(region.data(), 0x0102030405060708u, written, 2);

    SharedFrameHeader h;
    std::memcpy(&h, region.data(), sizeof h);
    EXPECT_EQ(h.sequence, 0x0102030405060708u);
    EXPECT_EQ(h.state, kStateReady);
    EXPECT_EQ(h.width, 1921u);
    EXPECT_EQ(h.height, 1080u);
    EXPECT_EQ(h.stride, 7936u);
    EXPECT_EQ(h.pixelFormat, 1u);
    EXPECT_EQ(h.mode, 2u);
    EXPECT_EQ(h.dataOffset, 65536u);
    EXPECT_EQ(h.dataSize, 7936u * 1080u);
    for (std::uint8_t b : h.reserved) EXPECT_EQ(b, 0);
    // Bytes 64 to 79 must still hold the fill.
    for (std::size_t i = sizeof h; i < region.size(); ++i) EXPECT_EQ(region[i], 0xEE) << i;

    const FrameLayout read = read_frame_layout(region.data());
    EXPECT_EQ(read.width, written.width);
    EXPECT_EQ(read.height, written.height);
    EXPECT_EQ(read.stride, written.stride);
    EXPECT_EQ(read.pixel_format, written.pixel_format);
    EXPECT_EQ(read.data_offset, written.data_offset);

    // The data size is worked out in 64 bits: the largest 32-bit values do not wrap.
    write_frame_header(region.data(), 1, FrameLayout{1, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0}, 0);
    std::memcpy(&h, region.data(), sizeof h);
    // (2^32 - 1) squared is 2^64 - 2^33 + 1, which just fits in 64 bits.
    EXPECT_EQ(h.dataSize, 0xFFFFFFFE00000001u);
}

// Most rows sit on one side of a limit, paired with a row just across it, and the rejected ones
// are built to break a single rule. Width 4097, for instance, comes with stride 65552, which is
// exactly 4097 * 16, so only the width can refuse it. The largest float frame takes 65536 * 2160 =
// 141557760 bytes, the number used to place a frame flush with the region's end.
TEST(FrameLayout, LimitsAsTheTableSays)
{
    // Used for offsets whose sum with the 2000 bytes of rows wraps: max64 - 1999 would give 0 and
    // max64 - 1000 would give 999. A check that added the two would accept both.
    const std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
    const struct {
        FrameLayout l;
        bool fits;
        const char* what;
    } cases[] = {
        {FrameLayout{4096, 2160, 65536, 0, 65536}, true, "largest float frame"},
        {FrameLayout{4096, 2160, 16384, 1, 65536}, true, "largest 8-bit frame"},
        {FrameLayout{1, 1, 16, 0, 65536}, true, "1 x 1 float"},
        {FrameLayout{1, 1, 4, 1, 0}, true, "1 x 1 8-bit at offset 0"},
        {FrameLayout{4097, 1, 65536 + 16, 0, 65536}, false, "width 4097"},
        {FrameLayout{0, 1, 16, 0, 65536}, false, "width 0"},
        {FrameLayout{1, 2161, 16, 0, 65536}, false, "height 2161"},
        {FrameLayout{1, 0, 16, 0, 65536}, false, "height 0"},
        {FrameLayout{100, 10, 1600, 0, 65536}, true, "float stride without padding"},
        {FrameLayout{100, 10, 1599, 0, 65536}, false, "float stride one byte short"},
        {FrameLayout{100, 10, 400, 1, 65536}, true, "8-bit stride without padding"},
        {FrameLayout{100, 10, 399, 1, 65536}, false, "8-bit stride one byte short"},
        {FrameLayout{100, 10, 400, 2, 65536}, true, "pixel format 2 is 8-bit"},
        {FrameLayout{100, 10, 400, 0xFFFFFFFF, 65536}, true, "any non-zero format is 8-bit"},
        {FrameLayout{100, 10, 400, 0, 65536}, false, "float needs 16 bytes per pixel"},
        {FrameLayout{16, 2, 1000, 1, kRegionSize - 2000}, true, "ends exactly at the region end"},
        {FrameLayout{16, 2, 1000, 1, kRegionSize - 1999}, false, "one byte past the region end"},
        {FrameLayout{16, 1, 64, 1, kRegionSize}, false, "offset at the region end"},
        {FrameLayout{16, 2, 1000, 1, max64}, false, "offset near 2^64"},
        {FrameLayout{16, 2, 1000, 1, max64 - 1999}, false, "sum wraps to 0"},
        {FrameLayout{16, 2, 1000, 1, max64 - 1000}, false, "sum wraps past 0"},
        {FrameLayout{4096, 2160, 0xFFFFFFFF, 1, 0}, false, "huge stride"},
        {FrameLayout{4096, 2160, 65536, 0, kRegionSize - 141557760}, true, "largest frame at the end"},
        {FrameLayout{4096, 2160, 65536, 0, kRegionSize - 141557760 + 1}, false, "largest frame one past"},
    };
    // The description is printed on failure, as the layout's numbers alone would not tell which
    // rule broke.
    for (const auto& c : cases) EXPECT_EQ(frame_layout_fits(c.l), c.fits) << c.what;
}

// Covers both sides of a multiple: 255 and 256 give 256, while 257 gives 512. The function applies
// no upper limit of its own, as the row of 1048560 bytes shows: that is 65535 float pixels, far
// wider than a frame may be, and it still rounds up to 4096 * 256 = 1048576.
TEST(RegionStride, RoundsRowsUpToMultiplesOf256)
{
    const struct {
        std::uint64_t row_bytes, stride;
    } cases[] = {
        {0, 0},          // an empty row needs no room
        {1, 256},        {255, 256},     {256, 256},     {257, 512},
        {16, 256},       // one float pixel
        {7680, 7680},    // 1920 8-bit pixels: already a multiple
        {7684, 7936},    // 1921 8-bit pixels
        {65536, 65536},  // 4096 float pixels
        {1048560, 1048576},
        {260, 512},      // 65 8-bit pixels
        {272, 512},      // 17 float pixels
        {61440, 61440},  // 3840 float pixels
    };
    // Prints the row size on failure, which identifies the case since no size occurs twice.
    for (const auto& c : cases) EXPECT_EQ(region_stride(c.row_bytes), c.stride) << c.row_bytes;
}

}  // namespace
