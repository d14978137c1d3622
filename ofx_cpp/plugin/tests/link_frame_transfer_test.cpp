// The frame transfer: its checks, the region layout, the copy back and the region lock.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "fake_pipe_server.h"
#include "frame_transfer.h"
#include "link_test_support.h"
#include "shared_frame_header.h"

using namespace vantorelle;
using namespace linktest;

namespace {

// An image owned by the test, described by an ImageView.
struct TestImage {
    TestImage(OfxRectI b, std::uint8_t depth, std::uint8_t components, bool topDown = false) {
        const std::uint32_t componentBytes = depth == kDepthFloat ? 4 : depth == kDepthShort ? 2 : 1;
        pixelBytes = componentBytes * components;
        const std::int64_t w = std::int64_t(b.x2) - b.x1;
        const std::int64_t h = std::int64_t(b.y2) - b.y1;
        rowLength = static_cast<std::int32_t>(w * pixelBytes);
        bytes.resize(static_cast<size_t>(rowLength * h));
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>((i * 131 + 7) % 251);
        view.bounds = b;
        view.depth = depth;
        view.components = components;
        if (topDown) {  // row y1 last in memory, negative rowBytes
            view.data = bytes.data() + (h - 1) * rowLength;
            view.rowBytes = -rowLength;
        } else {
            view.data = bytes.data();
            view.rowBytes = rowLength;
        }
    }
    unsigned char* at(std::int32_t x, std::int32_t y) { return pixelAddress(view, x, y); }

    std::vector<unsigned char> bytes;
    ImageView view;
    std::uint32_t pixelBytes = 0;
    std::int32_t rowLength = 0;
};

// What the fake sidecar saw of one frame.
struct SeenFrame {
    SharedFrameHeader header{};
    std::vector<unsigned char> firstRow;
    std::string request;
};

// A stand-in sidecar on names of its own that renders by inverting the frame (invertFrame) and
// replies with `reply`.
class FakeRenderer {
public:
    FakeRenderer(std::uint64_t capacity, std::string reply = "{\"ok\":true,\"faces_detected\":0}")
        : mappingName(uniqueMappingName()), reply_(std::move(reply)),
          server([this](const std::string& r) { return handle(r); }, uniquePipeName()) {
        link.configure(server.name(), mappingName, capacity);
    }
    bool connect() { return link.connect(2000); }

    std::string handle(const std::string& request) {
        InvertedFrame f = invertFrame(mappingName);
        if (!f.mapped) return "{\"ok\":false}";
        frames.push_back({f.header, std::move(f.firstRow), request});
        return reply_;
    }

    std::wstring mappingName;
    std::string reply_;
    std::vector<SeenFrame> frames;
    FakePipeServer server;
    SidecarLink link;
};

const OfxRectI kEverywhere = {-100000, -100000, 100000, 100000};

}  // namespace

TEST(FrameTransferTest, LockNameStaysInTheMappingsNamespace) {
    EXPECT_EQ(frameLockName(L"Local\\VantorelleAI_SHM_v1").rfind(L"Local\\VantorelleAI_SHM_v1", 0), 0u);
    EXPECT_NE(frameLockName(L"Local\\X"), L"Local\\X");
}

TEST(FrameTransferTest, ChecksInOrderRefuseBeforeAnythingIsWritten) {
    TestImage rgba8({0, 0, 8, 8}, kDepthByte, 4);
    TestImage rgba8Out({0, 0, 8, 8}, kDepthByte, 4);
    TestImage rgb8({0, 0, 8, 8}, kDepthByte, 3);
    TestImage rgba16({0, 0, 8, 8}, kDepthShort, 4);
    TestImage rgba16Out({0, 0, 8, 8}, kDepthShort, 4);
    TestImage rgbaF({0, 0, 8, 8}, kDepthFloat, 4);
    ImageView invalid = rgba8.view;
    invalid.data = nullptr;

    FakeRenderer fake(kMinLinkCapacity);
    ASSERT_TRUE(fake.connect());
    SidecarLink unconnected;
    unconnected.configure(uniquePipeName(), uniqueMappingName(), kMinLinkCapacity);

    struct Case { SidecarLink* link; const ImageView* src; const ImageView* out; OfxRectI window; const char* error; };
    const Case cases[] = {
        {&fake.link, &invalid, &rgba8Out.view, kEverywhere, "Only RGBA ImageView is supported in Day 9 SHM path"},
        {&fake.link, &rgb8.view, &rgba8Out.view, kEverywhere, "Only RGBA ImageView is supported in Day 9 SHM path"},
        {&fake.link, &rgba8.view, &rgb8.view, kEverywhere, "Only RGBA ImageView is supported in Day 9 SHM path"},
        // RGB beats the empty window: the checks run in order.
        {&fake.link, &rgb8.view, &rgba8Out.view, {50, 50, 60, 60}, "Only RGBA ImageView is supported in Day 9 SHM path"},
        {&fake.link, &rgba16.view, &rgba16Out.view, kEverywhere, "Unsupported pixel depth for SHM path"},
        {&fake.link, &rgba16.view, &rgba16Out.view, {50, 50, 60, 60}, "Unsupported pixel depth for SHM path"},
        {&fake.link, &rgbaF.view, &rgba8Out.view, kEverywhere, "Unsupported pixel depth for SHM path"},
        {&fake.link, &rgba8.view, &rgba8Out.view, {50, 50, 60, 60}, "Empty render window"},
        {&fake.link, &rgba8.view, &rgba8Out.view, {0, 0, 0, 8}, "Empty render window"},
        {&unconnected, &rgba8.view, &rgba8Out.view, {50, 50, 60, 60}, "Empty render window"},
        {&unconnected, &rgba8.view, &rgba8Out.view, kEverywhere, "SHM unavailable or frame too large"},
    };
    const std::vector<unsigned char> outBefore = rgba8Out.bytes;
    for (const Case& c : cases) {
        const SidecarReply r = sendRenderFrame(*c.link, *c.src, *c.out, c.window, {"k", 0, 2, 36, "P1"});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.elapsedMs, 0.0);
    }
    EXPECT_EQ(fake.link.frameSequence, 0u);
    EXPECT_EQ(unconnected.frameSequence, 0u);
    EXPECT_EQ(unconnected.view.get(), nullptr);  // the empty window was refused before mapping
    EXPECT_TRUE(fake.server.requests().empty());
    EXPECT_EQ(rgba8Out.bytes, outBefore);
}

TEST(FrameTransferTest, FramesThatDoNotFitTheCapacityAreRefused) {
    // Capacity 69,632 leaves 4,096 bytes of pixels: one 8-bit row of 1,024 pixels.
    struct Case { OfxRectI bounds; std::uint8_t depth; bool fits; };
    const Case cases[] = {
        {{0, 0, 1024, 1}, kDepthByte, true},
        {{0, 0, 1025, 1}, kDepthByte, false},
        {{0, 0, 64, 16}, kDepthByte, true},   // 16 rows of stride 256
        {{0, 0, 64, 17}, kDepthByte, false},
        {{0, 0, 256, 1}, kDepthFloat, true},
        {{0, 0, 16, 17}, kDepthFloat, false},
    };
    for (const Case& c : cases) {
        FakeRenderer fake(kMinLinkCapacity);
        ASSERT_TRUE(fake.connect());
        TestImage src(c.bounds, c.depth, 4);
        TestImage out(c.bounds, c.depth, 4);
        unsigned char* pixels = fake.link.view.get() + kFrameDataOffset;
        std::memset(pixels, 0xCD, 16);
        const SidecarReply r = sendRenderFrame(fake.link, src.view, out.view, kEverywhere, {"k", 0, 2, 36, "P1"});
        EXPECT_EQ(r.ok, c.fits) << c.bounds.x2 << "x" << c.bounds.y2;
        if (!c.fits) {
            EXPECT_EQ(r.error, "SHM unavailable or frame too large");
            EXPECT_EQ(fake.link.frameSequence, 0u);
            EXPECT_EQ(pixels[0], 0xCD);
            EXPECT_TRUE(fake.server.requests().empty());
        }
    }
}

TEST(FrameTransferTest, FullCapacityEndsAtFloat4096x2224) {
    // 4096 x 2224 float rows fill the default region exactly; one row more is refused before
    // any pixel is read, so the views need no memory behind them.
    FakeRenderer fake(kRegionSize);
    ASSERT_TRUE(fake.connect());
    EXPECT_EQ(region_stride(4096 * 16) * 2224 + kFrameDataOffset, kRegionSize);
    static unsigned char unused[16];
    ImageView big;
    big.data = unused;
    big.rowBytes = 4096 * 16;
    big.bounds = {0, 0, 4096, 2225};
    big.depth = kDepthFloat;
    big.components = 4;
    const SidecarReply r = sendRenderFrame(fake.link, big, big, kEverywhere, {"k", 0, 2, 36, "P1"});
    EXPECT_EQ(r.error, "SHM unavailable or frame too large");
    EXPECT_EQ(fake.link.frameSequence, 0u);
    EXPECT_TRUE(fake.server.requests().empty());
}

TEST(FrameTransferTest, RowsTravelBottomFirstAndOnlyTheCommonAreaComesBack) {
    FakeRenderer fake(kRegionSize);
    ASSERT_TRUE(fake.connect());
    TestImage src({0, 0, 100, 50}, kDepthByte, 4);
    TestImage out({10, 10, 200, 200}, kDepthByte, 4);
    // Padding bytes of region rows are never written.
    std::memset(fake.link.view.get() + kFrameDataOffset + 360, 0xAB, 512 - 360);
    const std::vector<unsigned char> srcBefore = src.bytes;
    const std::vector<unsigned char> outBefore = out.bytes;

    // The request says top row first; the transfer sends rows bottom first and says so.
    const SidecarReply r =
        sendRenderFrame(fake.link, src.view, out.view, {0, 0, 100, 50}, {"key\"q", 12, 1, 36, "P4", false});
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(fake.frames.size(), 1u);
    const SeenFrame& f = fake.frames[0];
    EXPECT_EQ(f.header.sequence, 1u);
    EXPECT_EQ(f.header.state, 2u);
    EXPECT_EQ(f.header.width, 90u);
    EXPECT_EQ(f.header.height, 40u);
    EXPECT_EQ(f.header.stride, 512u);  // 360 bytes round up
    EXPECT_EQ(f.header.pixelFormat, 1u);
    EXPECT_EQ(f.header.mode, 1u);
    EXPECT_EQ(f.header.dataOffset, 65536u);
    EXPECT_EQ(f.header.dataSize, 512u * 40u);
    for (unsigned char b : f.header.reserved) EXPECT_EQ(b, 0);
    EXPECT_EQ(f.request, buildRenderFrameRequest({"key\"q", 12, 1, 36, "P4", true}));
    // Region row 0 is source row y = 10 from x = 10.
    EXPECT_EQ(0, std::memcmp(f.firstRow.data(), src.at(10, 10), 360));
    for (size_t i = 360; i < 512; ++i) ASSERT_EQ(fake.link.view.get()[kFrameDataOffset + i], 0xAB);
    EXPECT_EQ(src.bytes, srcBefore);

    // Output: rows 10..49, columns 10..99 hold the inverted source; nothing else changed.
    for (std::int32_t y = 10; y < 200; ++y) {
        for (std::int32_t x = 10; x < 200; ++x) {
            const unsigned char* o = out.at(x, y);
            const size_t offset = static_cast<size_t>(o - out.bytes.data());
            const bool inside = y < 50 && x < 100;
            for (int c = 0; c < 4; ++c) {
                const unsigned char expected = inside ? static_cast<unsigned char>(src.at(x, y)[c] ^ 0xFF) : outBefore[offset + c];
                ASSERT_EQ(o[c], expected) << x << "," << y;
            }
        }
    }
    EXPECT_GT(r.elapsedMs, 0.0);
}

TEST(FrameTransferTest, NegativeRowBytesAndFloatPixels) {
    FakeRenderer fake(kRegionSize);
    ASSERT_TRUE(fake.connect());
    TestImage src({-5, -3, 12, 9}, kDepthFloat, 4, /*topDown=*/true);
    TestImage out({-5, -3, 12, 9}, kDepthFloat, 4, /*topDown=*/false);
    const SidecarReply r = sendRenderFrame(fake.link, src.view, out.view, kEverywhere, {"k", -3, 2, 36, "P2"});
    ASSERT_TRUE(r.ok) << r.error;
    const SeenFrame& f = fake.frames.at(0);
    EXPECT_EQ(f.header.pixelFormat, 0u);
    EXPECT_EQ(f.header.width, 17u);
    EXPECT_EQ(f.header.stride, 512u);  // 272 bytes round up
    EXPECT_EQ(0, std::memcmp(f.firstRow.data(), src.at(-5, -3), 272));  // lowest row first
    for (std::int32_t y = -3; y < 9; ++y) {
        for (int i = 0; i < 272; ++i) {
            ASSERT_EQ(out.at(-5, y)[i], static_cast<unsigned char>(src.at(-5, y)[i] ^ 0xFF)) << y;
        }
    }
}

TEST(FrameTransferTest, RefusedReplyLeavesOutputAndStillCountsTheFrame) {
    FakeRenderer fake(kRegionSize, "{\"ok\":false,\"error\":\"invalid_slot_dimensions\"}");
    ASSERT_TRUE(fake.connect());
    TestImage src({0, 0, 8, 8}, kDepthByte, 4);
    TestImage out({0, 0, 8, 8}, kDepthByte, 4);
    std::fill(out.bytes.begin(), out.bytes.end(), 0x11);
    SidecarReply r = sendRenderFrame(fake.link, src.view, out.view, kEverywhere, {"k", 0, 2, 36, "P1"});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "{\"ok\":false,\"error\":\"invalid_slot_dimensions\"}");
    EXPECT_EQ(fake.link.frameSequence, 1u);
    for (unsigned char b : out.bytes) ASSERT_EQ(b, 0x11);

    r = sendRenderFrame(fake.link, src.view, out.view, kEverywhere, {"k", 1, 2, 36, "P1"});
    EXPECT_EQ(fake.frames.at(1).header.sequence, 2u);
    EXPECT_EQ(fake.link.frameSequence, 2u);
}

TEST(FrameTransferTest, TransfersWaitForTheRegionLockAndTakeAnAbandonedOne) {
    FakeRenderer fake(kRegionSize);
    ASSERT_TRUE(fake.connect());
    TestImage src({0, 0, 8, 8}, kDepthByte, 4);
    TestImage out({0, 0, 8, 8}, kDepthByte, 4);

    // Another holder of the lock: the transfer must not touch the region meanwhile.
    HANDLE held = CreateMutexW(nullptr, TRUE, frameLockName(fake.mappingName).c_str());
    ASSERT_NE(held, nullptr);
    SharedFrameHeader* header = reinterpret_cast<SharedFrameHeader*>(fake.link.view.get());
    header->state = 99;
    std::atomic<bool> done{false};
    std::thread transfer([&] {
        sendRenderFrame(fake.link, src.view, out.view, kEverywhere, {"k", 0, 2, 36, "P1"});
        done = true;
    });
    Sleep(300);
    EXPECT_FALSE(done.load());
    EXPECT_EQ(header->state, 99u);
    EXPECT_TRUE(fake.server.requests().empty());
    ReleaseMutex(held);
    transfer.join();
    EXPECT_EQ(fake.server.requests().size(), 1u);

    // A holder that ends without releasing: the lock counts as taken by the next transfer.
    std::thread dies([&] {
        HANDLE m = CreateMutexW(nullptr, FALSE, frameLockName(fake.mappingName).c_str());
        WaitForSingleObject(m, INFINITE);
        CloseHandle(m);
    });
    dies.join();
    const SidecarReply r = sendRenderFrame(fake.link, src.view, out.view, kEverywhere, {"k", 1, 2, 36, "P1"});
    EXPECT_TRUE(r.ok) << r.error;
    CloseHandle(held);
}

// The lock is waited for within the link's bound: a holder that never lets go fails the frame
// instead of freezing the host, and nothing reaches the region or the pipe.
TEST(FrameTransferTest, ALockHeldBeyondTheBoundFailsTheTransferUntouched) {
    FakeRenderer fake(kRegionSize);
    ASSERT_TRUE(fake.connect());
    fake.link.frameLockTimeoutMs = 300;
    TestImage src({0, 0, 8, 8}, kDepthByte, 4);
    TestImage out({0, 0, 8, 8}, kDepthByte, 4);
    const std::vector<unsigned char> before = out.bytes;
    // Held on another thread: a mutex is recursive for the thread that owns it.
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE taken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread holder([&] {
        HANDLE m = CreateMutexW(nullptr, TRUE, frameLockName(fake.mappingName).c_str());
        SetEvent(taken);
        WaitForSingleObject(release, INFINITE);
        ReleaseMutex(m);
        CloseHandle(m);
    });
    WaitForSingleObject(taken, 5000);
    SharedFrameHeader* header = reinterpret_cast<SharedFrameHeader*>(fake.link.view.get());
    header->state = 99;

    const DWORD start = GetTickCount();
    const SidecarReply r = sendRenderFrame(fake.link, src.view, out.view, kEverywhere, {"k", 0, 2, 36, "P1"});
    const DWORD took = GetTickCount() - start;
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.broken);
    EXPECT_EQ(r.error, "SHM unavailable or frame too large");
    EXPECT_GE(took, 290u);
    EXPECT_LT(took, 3000u);
    EXPECT_EQ(header->state, 99u);
    EXPECT_EQ(fake.link.frameSequence, 0u);
    EXPECT_TRUE(fake.server.requests().empty());
    EXPECT_EQ(out.bytes, before);
    SetEvent(release);
    holder.join();
    CloseHandle(release);
    CloseHandle(taken);
}

// A lock whose holder died: when the holder had submitted its frame (state 2) to a sidecar that
// still runs, that sidecar may still be rendering it in place, so the next transfer waits until
// it is rendered (state 3), or at most one reply time-out; otherwise it goes on at once.
TEST(FrameTransferTest, AnAbandonedLockWaitsForTheDeadHoldersFrameToBeRendered) {
    // A process that has ended; its handle stays open so its id is not reused meanwhile.
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    std::wstring line = L"\"" + siblingProgram(L"link_echo_args.exe") + L"\"";
    ASSERT_TRUE(CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    TerminateProcess(pi.hProcess, 1);
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
    const std::uint32_t gone = pi.dwProcessId, alive = GetCurrentProcessId();

    const struct {
        const char* name;
        std::uint32_t stateLeft;
        std::uint32_t renderer;
        DWORD renderedAfterMs;  // when another thread sets state 3; 0: never
        DWORD minMs, maxMs;
    } cases[] = {
        {"frame being written", 1, alive, 0, 0, 250},
        {"frame submitted, rendered later", 2, alive, 500, 450, 1500},
        {"frame submitted, never rendered", 2, alive, 0, 750, 2000},
        {"frame submitted, its sidecar gone", 2, gone, 0, 0, 250},
        {"frame submitted, no sidecar recorded", 2, 0, 0, 0, 250},
        {"frame rendered", 3, alive, 0, 0, 250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRenderer fake(kRegionSize);
        ASSERT_TRUE(fake.connect());
        fake.link.replyTimeoutMs = 800;
        TestImage src({0, 0, 8, 8}, kDepthByte, 4);
        TestImage out({0, 0, 8, 8}, kDepthByte, 4);
        // A first frame: from then on the link keeps the lock open, so its holders' deaths show.
        ASSERT_TRUE(sendRenderFrame(fake.link, src.view, out.view, kEverywhere, {"k", 0, 2, 36, "P1"}).ok);
        EXPECT_EQ(fake.link.frameLock.renderer(), 0u) << "the record outlived its exchange";
        SharedFrameHeader* header = reinterpret_cast<SharedFrameHeader*>(fake.link.view.get());
        // The dead holder's traces: its state, its record, and the lock it never released.
        header->state = c.stateLeft;
        fake.link.frameLock.setRenderer(c.renderer);
        std::thread dies([&] {
            HANDLE m = CreateMutexW(nullptr, FALSE, frameLockName(fake.mappingName).c_str());
            WaitForSingleObject(m, INFINITE);
            CloseHandle(m);  // the thread ends holding it
        });
        dies.join();
        std::thread renderer;
        if (c.renderedAfterMs != 0) {
            renderer = std::thread([&] {
                Sleep(c.renderedAfterMs);
                header->state = 3;
            });
        }
        const DWORD start = GetTickCount();
        const SidecarReply r = sendRenderFrame(fake.link, src.view, out.view, kEverywhere, {"k", 1, 2, 36, "P1"});
        const DWORD took = GetTickCount() - start;
        if (renderer.joinable()) renderer.join();
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_GE(took, c.minMs);
        EXPECT_LT(took, c.maxMs);
        ASSERT_EQ(fake.frames.size(), 2u);
        EXPECT_EQ(fake.frames[1].header.state, 2u) << "the new frame was overwritten before it was sent";
        EXPECT_EQ(fake.frames[1].firstRow, std::vector<unsigned char>(src.bytes.begin(), src.bytes.begin() + 32));
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

TEST(FrameTransferTest, PackedFrames) {
    FakeRenderer fake(kMinLinkCapacity);
    // Pipe closed: nothing mapped, nothing sent.
    std::vector<unsigned char> pixels(256 * 4);
    SidecarReply r = sendRenderFramePacked(fake.link, pixels.data(), 64, 4, 256, 1, {"k", 0, 2, 36, "P1"});
    EXPECT_EQ(r.error, "IPC/SHM not ready");
    EXPECT_EQ(fake.link.view.get(), nullptr);

    ASSERT_TRUE(fake.connect());
    r = sendRenderFramePacked(fake.link, nullptr, 64, 4, 256, 1, {"k", 0, 2, 36, "P1"});
    EXPECT_EQ(r.error, "IPC/SHM not ready");
    EXPECT_NE(fake.link.view.get(), nullptr);

    r = sendRenderFramePacked(fake.link, pixels.data(), 64, 17, 256, 1, {"k", 0, 2, 36, "P1"});
    EXPECT_EQ(r.error, "Frame exceeds shared memory capacity");
    EXPECT_EQ(fake.link.frameSequence, 0u);

    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i);
    r = sendRenderFramePacked(fake.link, pixels.data(), 64, 4, 256, 7, {"k", 5, 1, 36, "P3"});
    ASSERT_TRUE(r.ok) << r.error;
    const SeenFrame& f = fake.frames.at(0);
    EXPECT_EQ(f.request, buildRenderFrameRequest({"k", 5, 1, 36, "P3", false}));
    EXPECT_EQ(f.header.pixelFormat, 7u);
    EXPECT_EQ(f.header.dataSize, 1024u);
    EXPECT_EQ(f.header.sequence, 1u);
    for (size_t i = 0; i < pixels.size(); ++i) ASSERT_EQ(pixels[i], static_cast<unsigned char>(i ^ 0xFF));

    // Packed rows go in the order the request gives.
    ASSERT_TRUE(sendRenderFramePacked(fake.link, pixels.data(), 64, 4, 256, 1, {"k", 6, 1, 36, "P3", true}).ok);
    EXPECT_EQ(fake.frames.at(1).request, buildRenderFrameRequest({"k", 6, 1, 36, "P3", true}));
}
