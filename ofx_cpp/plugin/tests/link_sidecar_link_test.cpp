// SidecarLink: connecting to the pipe, mapping the region, dropping and destroying.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "command_client.h"
#include "fake_pipe_server.h"
#include "link_test_support.h"
#include "monotonic_clock.h"
#include "pipe_client.h"
#include "process_user.h"
#include "reply_ok.h"
#include "sidecar_link.h"

using namespace vantorelle;
using namespace linktest;

namespace {

// Ignores the request, since most of these tests are about the connection and not about what is
// said over it.
std::string okReply(const std::string&) { return "{\"ok\":true}"; }

// The default capacity is the smallest the link accepts, which keeps the mappings small where
// their size does not matter.
void setUp(SidecarLink& link, const std::wstring& pipe, const std::wstring& mapping,
           std::uint64_t capacity = kMinLinkCapacity) {
    link.configure(pipe, mapping, capacity);
}

}  // namespace

TEST(SidecarLinkTest, NewLinkHoldsNothingAndUsesTheDefaults) {
    SidecarLink link;
    EXPECT_FALSE(link.isConnected());
    EXPECT_FALSE(link.mapping.valid());
    EXPECT_EQ(link.view.get(), nullptr);
    EXPECT_FALSE(link.job.valid());
    EXPECT_EQ(link.processId, 0u);
    EXPECT_EQ(link.frameSequence, 0u);
    // Names and size are written out here instead of taken from the constants, so a change to a
    // default shows up as a failure.
    EXPECT_EQ(link.pipeName, L"\\\\.\\pipe\\VantorelleAI_IPC_v1");
    EXPECT_EQ(link.mappingName, L"Local\\VantorelleAI_SHM_v1");
    EXPECT_EQ(link.capacity, 145817600u);
}

// Anything below 69,632 bytes is raised to it, and anything from there up is kept exactly. 69,633
// stays 69,633, so there is no rounding to whole pages.
TEST(SidecarLinkTest, ConfigureRaisesSmallCapacities) {
    struct Case { std::uint64_t given, stored; };
    const Case cases[] = {{0, 69632}, {4096, 69632}, {69631, 69632}, {69632, 69632}, {69633, 69633}, {145817600, 145817600}};
    for (const Case& c : cases) {
        SidecarLink link;
        link.configure(L"p", L"m", c.given);
        EXPECT_EQ(link.capacity, c.stored) << c.given;
        EXPECT_EQ(link.pipeName, L"p");
        EXPECT_EQ(link.mappingName, L"m");
    }
}

TEST(SidecarLinkTest, IsConnectedIsFalseForNullAndInvalidHandle) {
    SidecarLink link;
    EXPECT_FALSE(link.isConnected());
    // A failed CreateFileW returns this value, not null, so both have to count as closed.
    link.pipe.reset(INVALID_HANDLE_VALUE);
    EXPECT_FALSE(link.isConnected());
    // Gives the value up without closing it, since it is not a handle the link opened.
    link.pipe.release();
}

TEST(SidecarLinkTest, ConnectWithZeroTimeoutMakesOneAttemptWithoutWaiting) {
    SidecarLink link;
    setUp(link, uniquePipeName(), uniqueMappingName());
    const double start = monotonic_ms();
    EXPECT_FALSE(link.connect(0));
    // A second attempt would come only after a 40 ms pause.
    EXPECT_LT(monotonic_ms() - start, 40.0);
    EXPECT_FALSE(link.isConnected());

    // And the one attempt is real: with a server present, time-out 0 connects.
    FakePipeServer server(okReply, link.pipeName);
    EXPECT_TRUE(link.connect(0));
    EXPECT_TRUE(link.isConnected());
    EXPECT_NE(link.view.get(), nullptr);
}

// The lower bound shows that the link does not give up early. The elapsed time may run past 250 ms
// because a pause that has begun is finished and followed by another attempt.
TEST(SidecarLinkTest, ConnectWithoutServerWaitsOutTheTimeout) {
    SidecarLink link;
    setUp(link, uniquePipeName(), uniqueMappingName());
    const double start = monotonic_ms();
    EXPECT_FALSE(link.connect(250));
    const double elapsed = monotonic_ms() - start;
    EXPECT_GE(elapsed, 250.0);
    EXPECT_LT(elapsed, 250.0 + 1000.0);  // one pause and one attempt more, with slack for Wine
    EXPECT_FALSE(link.isConnected());
    // The region is not left mapped when the pipe could not be opened.
    EXPECT_EQ(link.view.get(), nullptr);
}

TEST(SidecarLinkTest, ConnectSetsMessageReadModeAndMapsTheRegion) {
    const std::wstring mappingName = uniqueMappingName();
    FakePipeServer server(okReply, uniquePipeName());
    SidecarLink link;
    setUp(link, server.name(), mappingName, 1 << 20);
    ASSERT_TRUE(link.connect(1000));

    DWORD state = 0;
    // A client handle starts out in byte mode, so connect has to switch it. Without that, reads
    // would not stop at the end of a reply message.
    ASSERT_TRUE(GetNamedPipeHandleStateW(link.pipe.get(), &state, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_TRUE(state & PIPE_READMODE_MESSAGE);

    // The link created the region; another opener sees the same bytes.
    HANDLE other = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, mappingName.c_str());
    ASSERT_NE(other, nullptr);
    unsigned char* view = static_cast<unsigned char*>(MapViewOfFile(other, FILE_MAP_ALL_ACCESS, 0, 0, 1 << 20));
    ASSERT_NE(view, nullptr);
    // Writing the last byte, at offset 1,048,575, shows that the view spans the full capacity and
    // not just its first pages.
    link.view.get()[(1 << 20) - 1] = 0x5A;
    EXPECT_EQ(view[(1 << 20) - 1], 0x5A);
    UnmapViewOfFile(view);
    CloseHandle(other);

    // Connected: a further connect neither reopens the pipe nor waits.
    const HANDLE pipeBefore = link.pipe.get();
    EXPECT_TRUE(link.connect(5000));
    EXPECT_EQ(link.pipe.get(), pipeBefore);
    EXPECT_EQ(server.connections(), 1);
}

// The first link occupies the server, so the second finds the pipe busy and must keep trying until
// the first lets go after about 300 ms.
TEST(SidecarLinkTest, BusyPipeIsRetriedUntilTheServerFreesIt) {
    FakePipeServer server(okReply, uniquePipeName());
    SidecarLink first;
    setUp(first, server.name(), uniqueMappingName());
    ASSERT_TRUE(first.connect(1000));

    // While this thread runs it alone uses the first link. It must be joined before the test ends,
    // since destroying a joinable thread terminates the program.
    std::thread release([&first] {
        Sleep(300);
        first.disconnect();
    });
    SidecarLink second;
    setUp(second, server.name(), uniqueMappingName());
    const double start = monotonic_ms();
    EXPECT_TRUE(second.connect(3000));
    // The thread may begin its 300 ms sleep a little before the start time is taken, so the bound
    // allows 50 ms for that.
    EXPECT_GE(monotonic_ms() - start, 250.0);
    release.join();
    EXPECT_EQ(server.connections(), 2);
}

TEST(SidecarLinkTest, SmallerExistingMappingLeavesPipeOnlyAndNoHandle) {
    const std::wstring mappingName = uniqueMappingName();
    // Creating a mapping under an existing name opens the existing one at its old size. The link
    // therefore gets 4,096 bytes, and a view of its larger capacity cannot be mapped.
    HANDLE small = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, mappingName.c_str());
    ASSERT_NE(small, nullptr);

    FakePipeServer server(okReply, uniquePipeName());
    SidecarLink link;
    setUp(link, server.name(), mappingName, kMinLinkCapacity);
    // The result is false although the pipe is open: connect reports success only when pipe and
    // region are both there. Callers that need just the pipe have to ask isConnected.
    EXPECT_FALSE(link.connect(1000));
    EXPECT_TRUE(link.isConnected());
    EXPECT_EQ(link.view.get(), nullptr);
    EXPECT_FALSE(link.mapping.valid());

    // Pipe-only: the next connect only retries the mapping, at once, whatever the time-out.
    const HANDLE pipeBefore = link.pipe.get();
    const double start = monotonic_ms();
    EXPECT_FALSE(link.connect(5000));
    EXPECT_LT(monotonic_ms() - start, 1000.0);
    EXPECT_EQ(link.pipe.get(), pipeBefore);
    EXPECT_EQ(server.connections(), 1);
    // The handle must be given up after each failed try. If the link kept it, the small mapping
    // would outlive the test's own handle, and the retry at the end would find it again.
    EXPECT_FALSE(link.mapping.valid());
    // A named mapping disappears with its last handle, so the name is free for a region of full
    // size.
    CloseHandle(small);

    // With the small mapping gone the same link maps a fresh region.
    EXPECT_TRUE(link.connect(0));
    EXPECT_NE(link.view.get(), nullptr);
}

TEST(SidecarLinkTest, MapSharedMemoryOpensALargerExistingMappingOverItsStart) {
    const std::wstring mappingName = uniqueMappingName();
    HANDLE big = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1 << 21, mappingName.c_str());
    ASSERT_NE(big, nullptr);
    // A length of 0 maps the whole object.
    unsigned char* bigView = static_cast<unsigned char*>(MapViewOfFile(big, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(bigView, nullptr);
    // Written before the link maps the region, so reading it back shows that existing content is
    // neither cleared nor replaced.
    bigView[100] = 0x33;

    SidecarLink link;
    setUp(link, uniquePipeName(), mappingName, kMinLinkCapacity);
    // Mapping needs no pipe; this link has never connected.
    ASSERT_TRUE(link.mapSharedMemory());
    EXPECT_EQ(link.view.get()[100], 0x33);
    unsigned char* const viewBefore = link.view.get();
    EXPECT_TRUE(link.mapSharedMemory());  // already mapped: same view
    EXPECT_EQ(link.view.get(), viewBefore);
    UnmapViewOfFile(bigView);
    CloseHandle(big);
}

TEST(SidecarLinkTest, DisconnectDropsPipeAndRegionButKeepsJobAndCounter) {
    FakePipeServer server(okReply, uniquePipeName());
    SidecarLink link;
    setUp(link, server.name(), uniqueMappingName());
    link.disconnect();  // closed link: nothing happens
    ASSERT_TRUE(link.connect(1000));
    // The counter has to survive a disconnect so that frame numbers go on after a reconnect and do
    // not start over.
    link.frameSequence = 7;
    // A real but empty job: closing it later ends no process, and 1234 is just a number to watch.
    HANDLE jobHandle = CreateJobObjectW(nullptr, nullptr);
    link.job.reset(jobHandle);
    link.processId = 1234;

    link.disconnect();
    // A repeated disconnect must be harmless, and the same is checked for closeJob at the end.
    link.disconnect();
    EXPECT_FALSE(link.isConnected());
    EXPECT_EQ(link.view.get(), nullptr);
    EXPECT_FALSE(link.mapping.valid());
    EXPECT_EQ(link.frameSequence, 7u);
    EXPECT_EQ(link.job.get(), jobHandle);
    EXPECT_EQ(link.processId, 1234u);

    link.closeJob();
    EXPECT_FALSE(link.job.valid());
    EXPECT_EQ(link.processId, 0u);
    link.closeJob();
}

TEST(SidecarLinkTest, PeerCheckAcceptsServersOfTheSameUser) {
    EXPECT_TRUE(process_runs_as_current_user(GetCurrentProcessId()));
    // A process that cannot be looked up is refused and not given the benefit of the doubt. A null
    // pipe handle below is treated the same way.
    EXPECT_FALSE(process_runs_as_current_user(0xFFFFFFF0u));  // no such process

    FakePipeServer server(okReply, uniquePipeName());
    SidecarLink link;
    setUp(link, server.name(), uniqueMappingName());
    ASSERT_TRUE(link.connect(1000));
    EXPECT_TRUE(pipe_served_by_current_user(link.pipe.get()));
    EXPECT_FALSE(pipe_served_by_current_user(nullptr));
}

TEST(SidecarLinkTest, RealSidecarOnNamesOfItsOwn) {
    const std::wstring program = siblingProgram(L"VantorelleSidecar.exe");
    if (!fileExists(program)) GTEST_SKIP() << "VantorelleSidecar.exe is not built";
    // Names of its own keep the test away from a sidecar that may already be running under the
    // default ones.
    const std::wstring pipeName = uniquePipeName();
    const std::wstring mappingName = uniqueMappingName();
    // Declared outside the block because it is needed after the owning link is gone.
    std::uint32_t pid = 0;
    {
        SidecarLink owner;
        owner.configure(pipeName, mappingName, kRegionSize);
        ASSERT_TRUE(owner.launch(program, L"", GetCurrentProcessId(), &pid));
        // The long time-out covers the start of the process, as the pipe does not exist until the
        // sidecar has created it.
        ASSERT_TRUE(owner.connect(8000));
        EXPECT_NE(owner.view.get(), nullptr);
        EXPECT_TRUE(pipe_served_by_current_user(owner.pipe.get()));
        const std::string ping = sidecarTransact(owner, "{\"cmd\":\"PING\",\"host_pid\":1}").reply;
        // The id in the reply ties the answer to the process launched here and not to some other
        // server.
        EXPECT_NE(ping.find("\"pid\":" + std::to_string(pid)), std::string::npos) << ping;

        // A second link reaches the same sidecar once the first lets go; dropping or destroying
        // it leaves the sidecar running.
        owner.disconnect();
        {
            // This link launched nothing and so holds no job, which is why its destruction leaves
            // the sidecar alone.
            SidecarLink visitor;
            visitor.configure(pipeName, mappingName, kRegionSize);
            ASSERT_TRUE(visitor.connect(2000));
            EXPECT_TRUE(reply_is_ok(sidecarTransact(visitor, "{\"cmd\":\"PING\",\"host_pid\":1}").reply));
        }
        EXPECT_TRUE(processRunning(pid));
        // The owner kept its job through the disconnect, so it can reconnect and still end the
        // sidecar when it is destroyed.
        ASSERT_TRUE(owner.connect(2000));
        EXPECT_TRUE(reply_is_ok(sidecarTransact(owner, "{\"cmd\":\"ANALYZE_SEQUENCE\"}").reply));
    }
    // Destroying the link that started it ends it.
    EXPECT_TRUE(waitProcessGone(pid, 5000));
}
