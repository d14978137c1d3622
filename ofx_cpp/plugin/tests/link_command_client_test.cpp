// The command client: request texts and one exchange over a real pipe.
#include <gtest/gtest.h>

#include "command_client.h"
#include "fake_pipe_server.h"
#include "link_test_support.h"

using namespace vantorelle;
using namespace linktest;

// Control characters and bytes outside ASCII must pass through unchanged; a line feed stays a raw
// line feed and is not turned into an escape.
TEST(CommandClientTest, JsonEscapeOnlyTouchesQuotesAndBackslashes) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"", ""},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"line\nfeed\ttab", "line\nfeed\ttab"},
        {"\xC3\xA9\x01\x7F", "\xC3\xA9\x01\x7F"},
        {"\\\\", "\\\\\\\\"},
        {"\"\"", "\\\"\\\""},
    };
    for (const Case& c : cases) EXPECT_EQ(jsonEscape(c.in), c.out) << c.in;
    // Five characters go in, and the quote and the backslash each gain one backslash: 5 + 2 = 7.
    EXPECT_EQ(jsonEscape("a\"b\\c").size(), 7u);
}

// Whole texts are compared, so field order, the absence of spaces and the spelling of numbers and
// booleans are all fixed here. A change to any builder's output has to be made on purpose.
TEST(CommandClientTest, RequestTextsByteForByte) {
    EXPECT_EQ(buildPingRequest(4242), "{\"cmd\":\"PING\",\"host_pid\":4242}");
    // The largest 32-bit id; formatted as a signed number it would come out as -1.
    EXPECT_EQ(buildPingRequest(4294967295u), "{\"cmd\":\"PING\",\"host_pid\":4294967295}");

    EXPECT_EQ(buildAnalyzeSequenceRequest("k\"ey", 0, 99, 3840, 2160, 2, 28, 2, true),
              "{\"cmd\":\"ANALYZE_SEQUENCE\",\"cache_key\":\"k\\\"ey\",\"start_frame\":0,\"end_frame\":99,"
              "\"width\":3840,\"height\":2160,\"mode\":\"MODE_AESTHETIC_PRIVACY\",\"dilate_px\":28,"
              "\"pre_post_pad_frames\":2,\"full_res_mask\":true}");
    // Odd values are written as given: negative frames, a negative pad and a zero height are
    // neither clamped nor refused by the builder.
    EXPECT_EQ(buildAnalyzeSequenceRequest("", -5, -1, 1000000, 0, 1, 10, -2, false),
              "{\"cmd\":\"ANALYZE_SEQUENCE\",\"cache_key\":\"\",\"start_frame\":-5,\"end_frame\":-1,"
              "\"width\":1000000,\"height\":0,\"mode\":\"MODE_JP_MOSAIC\",\"dilate_px\":10,"
              "\"pre_post_pad_frames\":-2,\"full_res_mask\":false}");

    EXPECT_EQ(buildRenderFrameRequest({"vantorelle_default_seq", 12, 2, 36, "P3", true}),
              "{\"cmd\":\"RENDER_FRAME\",\"cache_key\":\"vantorelle_default_seq\",\"frame_idx\":12,"
              "\"mode\":\"MODE_AESTHETIC_PRIVACY\",\"mosaic_block_px\":36,\"privacy_preset\":\"P3\","
              "\"ofx_bottom_up\":true}");
    // With the last member false, ofx_bottom_up is left out altogether rather than written as
    // false. Both the key and the preset are escaped.
    EXPECT_EQ(buildRenderFrameRequest({"a\\b", -3, 0, 36, "P\"1", false}),
              "{\"cmd\":\"RENDER_FRAME\",\"cache_key\":\"a\\\\b\",\"frame_idx\":-3,"
              "\"mode\":\"MODE_VANTORELLE\",\"mosaic_block_px\":36,\"privacy_preset\":\"P\\\"1\"}");
}

// Modes 1 and 2 have words of their own; 0 and every unknown value tried, up to the largest 32-bit
// one, give MODE_VANTORELLE.
TEST(CommandClientTest, ModeWords) {
    struct Case { std::uint32_t mode; const char* word; };
    const Case cases[] = {{0, "MODE_VANTORELLE"}, {1, "MODE_JP_MOSAIC"}, {2, "MODE_AESTHETIC_PRIVACY"},
                          {3, "MODE_VANTORELLE"}, {7, "MODE_VANTORELLE"}, {0xFFFFFFFFu, "MODE_VANTORELLE"}};
    for (const Case& c : cases) EXPECT_STREQ(modeWord(c.mode), c.word) << c.mode;
}

namespace {

// A server and a link joined on names made for this pair. The server is declared first, so it is
// listening before the link connects and outlives the link on destruction.
struct ConnectedLink {
    explicit ConnectedLink(FakePipeServer::Handler handler) : server(std::move(handler), uniquePipeName()) {
        link.configure(server.name(), uniqueMappingName(), kMinLinkCapacity);
        // Kept as a member because ASSERT macros cannot be used in a constructor; each test checks
        // it before going on.
        connected = link.connect(2000);
    }
    FakePipeServer server;
    SidecarLink link;
    bool connected = false;
};

}  // namespace

// The link is never configured or connected, so the call must fail before any I/O, with no time
// measured.
TEST(CommandClientTest, ClosedPipeWritesNothing) {
    SidecarLink link;
    const SidecarReply r = sidecarTransact(link, "{\"cmd\":\"PING\"}");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Named Pipe not connected");
    EXPECT_TRUE(r.reply.empty());
    EXPECT_EQ(r.elapsedMs, 0.0);
    EXPECT_FALSE(r.broken) << "nothing was exchanged, so nothing broke";
}

TEST(CommandClientTest, RepliesOfAnyLengthAreReadWhole) {
    // 16,384 fits one read; longer replies arrive through ERROR_MORE_DATA.
    for (size_t length : {size_t(16383), size_t(16384), size_t(16385), size_t(40000)}) {
        std::string reply = "{\"ok\":true,\"pad\":\"";
        // Pads to the exact length: the opening text takes 18 characters and the closing quote and
        // brace 2, so a reply of 16,384 holds 16,364 x's.
        reply += std::string(length - reply.size() - 2, 'x');
        reply += "\"}";
        ASSERT_EQ(reply.size(), length);
        ConnectedLink c([reply](const std::string&) { return reply; });
        ASSERT_TRUE(c.connected);
        const SidecarReply r = sidecarTransact(c.link, "{\"cmd\":\"PING\"}");
        EXPECT_TRUE(r.ok) << length;
        EXPECT_EQ(r.reply, reply) << length;
        EXPECT_TRUE(r.error.empty());
        EXPECT_GT(r.elapsedMs, 0.0);
    }
}

// An answer that is not a success is passed on whole as the error text, so the sidecar's own
// reason reaches the caller.
TEST(CommandClientTest, ReplyWithoutOkMarkerBecomesTheError) {
    const std::string refused = "{\"ok\":false,\"error\":\"invalid_slot_dimensions\"}";
    ConnectedLink c([refused](const std::string&) { return refused; });
    ASSERT_TRUE(c.connected);
    const SidecarReply r = sidecarTransact(c.link, "{\"cmd\":\"RENDER_FRAME\"}");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.reply, refused);
    EXPECT_EQ(r.error, refused);
    EXPECT_FALSE(r.broken) << "a refusal is an answer";

    // An empty message is still an answer, but it leaves the error text empty too. Callers must
    // therefore test ok and not whether error has text.
    ConnectedLink empty([](const std::string&) { return std::string(); });
    ASSERT_TRUE(empty.connected);
    const SidecarReply e = sidecarTransact(empty.link, "{\"cmd\":\"PING\"}");
    EXPECT_FALSE(e.ok);
    EXPECT_TRUE(e.reply.empty());
    EXPECT_TRUE(e.error.empty());
}

// The server takes the first request and disconnects, so that exchange fails while reading; the
// second one fails already while writing. Neither closes the link's own handle.
TEST(CommandClientTest, ServerGoneFailsTheReadThenTheWriteAndKeepsThePipe) {
    ConnectedLink c([](const std::string&) { return FakePipeServer::dropClient(); });
    ASSERT_TRUE(c.connected);
    const SidecarReply r = sidecarTransact(c.link, "{\"cmd\":\"PING\"}");
    EXPECT_FALSE(r.ok);
    // rfind with position 0 is a starts-with test. The error number is left open, and the next
    // check only asks that something follows the prefix.
    EXPECT_EQ(r.error.rfind("ReadFile failed err=", 0), 0u) << r.error;
    EXPECT_GT(r.error.size(), std::string("ReadFile failed err=").size());
    EXPECT_TRUE(r.reply.empty());
    EXPECT_EQ(r.elapsedMs, 0.0);
    EXPECT_TRUE(r.broken);
    EXPECT_TRUE(c.link.isConnected());  // the caller decides

    const SidecarReply w = sidecarTransact(c.link, "{\"cmd\":\"PING\"}");
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.error.rfind("WriteFile failed err=", 0), 0u) << w.error;
    EXPECT_TRUE(w.broken);
}

// The handler sleeps 2000 ms while the link waits only 300, so a call that returns in under 1500
// ms cannot have waited for the reply. The lower bound of 290 allows for the coarse steps of
// GetTickCount.
TEST(CommandClientTest, ASilentServerBreaksTheExchangeWhenTheReplyTimeOutEnds) {
    ConnectedLink c([](const std::string&) {
        Sleep(2000);
        return std::string("{\"ok\":true}");
    });
    ASSERT_TRUE(c.connected);
    c.link.replyTimeoutMs = 300;
    const DWORD start = GetTickCount();
    const SidecarReply r = sidecarTransact(c.link, "{\"cmd\":\"PING\"}");
    const DWORD took = GetTickCount() - start;
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.broken);
    EXPECT_EQ(r.error, "ReadFile failed err=" + std::to_string(ERROR_TIMEOUT));
    EXPECT_TRUE(r.reply.empty());
    EXPECT_GE(took, 290u);
    EXPECT_LT(took, 1500u) << "the exchange waited for the late reply";
    EXPECT_TRUE(c.link.isConnected());  // the caller decides
}

// A sidecar that hangs mid-exchange is ended by the link that started it, so it can never write
// into the region again; one that another link started is not this link's to end.
TEST(CommandClientTest, ATimedOutExchangeEndsTheHungSidecarOnlyIfThisLinkStartedIt) {
    const std::wstring program = siblingProgram(L"VantorelleSidecar.exe");
    if (!fileExists(program)) GTEST_SKIP() << "VantorelleSidecar.exe is not built";
    for (const bool startedHere : {true, false}) {
        SCOPED_TRACE(startedHere ? "started by this link" : "started by another link");
        SidecarLink starter, link;
        starter.configure(uniquePipeName(), uniqueMappingName(), kRegionSize);
        link.configure(starter.pipeName, starter.mappingName, kRegionSize);
        // Both links use the same pipe and region names, and only the owner launches the process.
        // In the second round, link is merely a client of a sidecar that starter launched.
        SidecarLink& owner = startedHere ? link : starter;
        std::uint32_t pid = 0;
        ASSERT_TRUE(owner.launch(program, L"", GetCurrentProcessId(), &pid));
        ASSERT_TRUE(link.connect(8000));
        // A successful ping first shows that the sidecar was serving, so the later time-out comes
        // from the suspension alone.
        ASSERT_TRUE(sendPing(link, GetCurrentProcessId()).ok);

        // A suspended process keeps its pipe open but never answers, which to the link looks like
        // a hang and not like a closed pipe.
        ASSERT_TRUE(setProcessSuspended(pid, true));
        link.replyTimeoutMs = 500;
        const SidecarReply r = sendPing(link, GetCurrentProcessId());
        EXPECT_TRUE(r.broken);
        EXPECT_EQ(r.error, "ReadFile failed err=" + std::to_string(ERROR_TIMEOUT));
        if (startedHere) {
            EXPECT_FALSE(link.job.valid());
            EXPECT_EQ(link.processId, 0u);
            // A wait of zero: the process must already be gone when the failed exchange returns,
            // not some time later.
            EXPECT_TRUE(waitProcessGone(pid, 0)) << "the hung sidecar is still running";
        } else {
            EXPECT_TRUE(processRunning(pid));
            EXPECT_TRUE(starter.job.valid());
            // Undoes the test's own suspension, since the link rightly left this process alone.
            setProcessSuspended(pid, false);
        }
    }
}

// The server logs one entry per pipe message, so two entries equal to the builders' texts show
// that no request was split or joined with another.
TEST(CommandClientTest, WritersSendTheirRequestsAsOneMessageEach) {
    ConnectedLink c([](const std::string&) { return std::string("{\"ok\":true}"); });
    ASSERT_TRUE(c.connected);
    EXPECT_TRUE(sendPing(c.link, 77).ok);
    EXPECT_TRUE(sendAnalyzeSequence(c.link, "key", 0, 99, 3840, 2160, 7, 20, 2, true).ok);
    const std::vector<std::string> seen = c.server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], buildPingRequest(77));
    EXPECT_EQ(seen[1], buildAnalyzeSequenceRequest("key", 0, 99, 3840, 2160, 7, 20, 2, true));
    // Mode 7 has no word of its own and goes out as the fallback.
    EXPECT_NE(seen[1].find("\"mode\":\"MODE_VANTORELLE\""), std::string::npos);
}

TEST(CommandClientTest, ShutdownAlwaysDropsTheConnection) {
    ConnectedLink c([](const std::string&) { return std::string("{\"ok\":true,\"bye\":true}"); });
    ASSERT_TRUE(c.connected);
    // The region must be mapped beforehand, or the null check after the shutdown would prove
    // nothing.
    ASSERT_NE(c.link.view.get(), nullptr);
    const SidecarReply r = sendShutdown(c.link);
    // The reply is read before the connection is dropped, so a shutdown still reports the
    // sidecar's answer.
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(c.server.requests().at(0), "{\"cmd\":\"SHUTDOWN\"}");
    EXPECT_FALSE(c.link.isConnected());
    EXPECT_EQ(c.link.view.get(), nullptr);
    EXPECT_FALSE(c.link.mapping.valid());

    // Pipe already closed but region mapped: the error, and the region released anyway.
    SidecarLink link;
    link.configure(uniquePipeName(), uniqueMappingName(), kMinLinkCapacity);
    // Maps the region without ever connecting, which gives a link that has something to release
    // but no pipe to send through.
    ASSERT_TRUE(link.mapSharedMemory());
    const SidecarReply closed = sendShutdown(link);
    EXPECT_EQ(closed.error, "Named Pipe not connected");
    EXPECT_EQ(link.view.get(), nullptr);
    EXPECT_FALSE(link.mapping.valid());
}
