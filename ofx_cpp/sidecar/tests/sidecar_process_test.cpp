// The real VantorelleSidecar.exe driven through its pipe and region.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <aclapi.h>
#include <sddl.h>

#include "pipe_client.h"
#include "process_user.h"
#include "protocol_constants.h"
#include "shared_frame_header.h"
#include "shared_region.h"
#include "sidecar_test_support.h"

namespace {

using namespace sidecar_test;
using vantorelle::PipeExchange;
using vantorelle::SharedFrameHeader;
using vantorelle::WinHandle;
using vantorelle::connect_pipe;
using vantorelle::transact;

// Written out here, so the running program's replies are compared with a fixed text.
const std::string kEngine = "vantorelle_cpp_ncnn_standalone_v1.0.2";

// Builds the whole expected reply, so field order and spacing are checked too. The pid is that of
// the sidecar process, not the host_pid a request may carry.
std::string ping_reply_for(DWORD pid, bool loaded)
{
    return "{\"ok\":true,\"engine\":\"" + kEngine + "\",\"python_free\":true,\"cuda_dll_free\":true,\"yunet_loaded\":" +
           (loaded ? "true" : "false") + ",\"pid\":" + std::to_string(pid) + "}";
}

// A started sidecar with a connected client.
struct Served {
    // Unique names keep a test away from the pipes and regions of other running sidecars. Members
    // are destroyed in reverse order, so the client goes before the sidecar and the names.
    Names names = unique_names();
    ChildProcess sidecar;
    WinHandle client;

    // Returns true only once a client is connected; a sidecar that cannot be started is not waited
    // for. The extra text is appended to the command line.
    bool start(const std::wstring& extra = L"")
    {
        return sidecar.start(sidecar_exe(), sidecar_args(names, extra)) && connect();
    }
    // Can be called again for a new connection, but the old client must be reset first: the pipe
    // has a single instance, and a client still connected would block its successor.
    bool connect()
    {
        client = connect_pipe(names.pipe, kConnectMs);
        return client.valid();
    }
    std::string ask(const std::string& request) { return sidecar_test::ask(client.get(), request); }
};

void expect_ping(Served& s)
{
    // Whether the model is loaded depends on the machine, so both values are accepted and
    // everything else must match. The host_pid of 1 sent here must not appear as the reply's pid.
    const std::string reply = s.ask(R"({"cmd":"PING","host_pid":1})");
    EXPECT_TRUE(reply == ping_reply_for(s.sidecar.pid(), true) || reply == ping_reply_for(s.sidecar.pid(), false))
        << reply;
}

TEST(SidecarProcess, AnswersSeveralRequestsOnOneConnection)
{
    Served s;
    ASSERT_TRUE(s.start());
    const struct {
        std::string request;
        std::string reply;
    } exchanges[] = {
        {R"({"cmd":"ANALYZE_SEQUENCE","cache_key":"k","start_frame":0,"end_frame":99,"width":3840,"height":2160,)"
         R"("mode":"MODE_AESTHETIC_PRIVACY","dilate_px":10,"pre_post_pad_frames":2,"full_res_mask":true})",
         "{\"ok\":true,\"cached\":true,\"engine\":\"" + kEngine + "\"}"},
        {R"({"cmd":"ping"})", R"({"ok":false,"error":"unknown_cmd"})"},
        {R"({"cmd":"shutdown"})", R"({"ok":false,"error":"unknown_cmd"})"},
        {R"({"cmd":""})", R"({"ok":false,"error":"unknown_cmd"})"},
        {R"({"host_pid":5})", R"({"ok":false,"error":"unknown_cmd"})"},
        {"not json at all", R"({"ok":false,"error":"unknown_cmd"})"},
        // A fresh region has a zero header, which the render request refuses.
        {R"({"cmd":"RENDER_FRAME","ofx_bottom_up":true})", R"({"ok":false,"error":"invalid_slot_dimensions"})"},
    };
    expect_ping(s);
    // All requests use the one connection, so an unknown command or text that is not JSON must be
    // answered without ending it.
    for (const auto& e : exchanges) EXPECT_EQ(s.ask(e.request), e.reply) << e.request;
    expect_ping(s);
    EXPECT_EQ(s.ask(R"({"cmd":"SHUTDOWN"})"), R"({"ok":true,"bye":true})");
    // The wait gives the exit code, or -1 if the process is still running after the given
    // milliseconds.
    EXPECT_EQ(s.sidecar.wait(10000), 0);
}

// Makes a valid PING of exactly the given length. The head takes 21 bytes and the closing quote
// and brace 2, so 65536 needs 65513 letters x. The total must be at least 23, because the unsigned
// subtraction would wrap below that.
std::string padded_ping(std::size_t total)
{
    std::string head = R"({"cmd":"PING","pad":")";
    std::string request = head + std::string(total - head.size() - 2, 'x') + "\"}";
    return request;
}

TEST(SidecarProcess, RequestSizeLimitIs65536Bytes)
{
    Served s;
    ASSERT_TRUE(s.start());
    const std::string largest = padded_ping(65536);
    ASSERT_EQ(largest.size(), 65536u);
    // The reply's start is enough here: a request at the limit must still be understood as a PING.
    EXPECT_EQ(s.ask(largest).rfind("{\"ok\":true,\"engine\":", 0), 0u);

    // Written whole, then dropped without a reply.
    const PipeExchange too_long = transact(s.client.get(), padded_ping(65537), kReplyMs);
    // ReadFailed separates this from a failed write: the request went out, and the connection
    // ended before a reply arrived.
    EXPECT_EQ(too_long.step, PipeExchange::Step::ReadFailed) << too_long.reply;
    // The handle must go before the next connect, since the pipe serves one client at a time.
    s.client.reset();

    // The sidecar goes on with the next client.
    ASSERT_TRUE(s.connect());
    expect_ping(s);
    EXPECT_EQ(s.ask(R"({"cmd":"SHUTDOWN"})"), R"({"ok":true,"bye":true})");
    EXPECT_EQ(s.sidecar.wait(10000), 0);
}

TEST(SidecarProcess, EmptyMessageEndsTheConnectionWithoutReply)
{
    Served s;
    ASSERT_TRUE(s.start());
    // A message of zero bytes is still a message on the pipe; the server must neither answer it
    // nor stop serving because of it.
    const PipeExchange empty = transact(s.client.get(), std::string(), kReplyMs);
    EXPECT_EQ(empty.step, PipeExchange::Step::ReadFailed) << empty.reply;
    s.client.reset();
    ASSERT_TRUE(s.connect());
    expect_ping(s);
}

TEST(SidecarProcess, OnlyTheShutdownCommandStopsTheServer)
{
    Served s;
    ASSERT_TRUE(s.start());
    // The quoted word as a key and as a value of another key: answered, and serving goes on.
    EXPECT_EQ(s.ask(R"({"cmd":"PING","SHUTDOWN":1,"cache_key":"SHUTDOWN"})").rfind("{\"ok\":true,\"engine\":", 0), 0u);
    EXPECT_EQ(s.ask(R"({"cmd":"ANALYZE_SEQUENCE","cache_key":"SHUTDOWN"})"),
              "{\"ok\":true,\"cached\":true,\"engine\":\"" + kEngine + "\"}");
    // The cache key holds the escaped text of a shutdown command. The reader has to pass over it
    // as a value and find PONG in the real cmd field.
    EXPECT_EQ(s.ask(R"({"cache_key":"\"cmd\":\"SHUTDOWN\"","cmd":"PONG"})"), R"({"ok":false,"error":"unknown_cmd"})");
    EXPECT_EQ(s.ask(R"({"cmd":"RENDER_FRAME","cache_key":"SHUTDOWN"})"),
              R"({"ok":false,"error":"invalid_slot_dimensions"})");
    // The replies alone do not prove that the server goes on, so the process is checked and then
    // asked once more.
    EXPECT_TRUE(s.sidecar.running());
    expect_ping(s);
    // The command word, with white space around the colon.
    EXPECT_EQ(s.ask(R"({"cmd" : "SHUTDOWN","cache_key":"x"})"), R"({"ok":true,"bye":true})");
    EXPECT_EQ(s.sidecar.wait(10000), 0);
}

TEST(SidecarProcess, SecondClientWaitsUntilTheFirstHasGone)
{
    Served s;
    ASSERT_TRUE(s.start());
    expect_ping(s);
    // The short wait of 300 ms is enough to show the refusal; the later attempt uses the full
    // connection time.
    EXPECT_FALSE(connect_pipe(s.names.pipe, 300).valid());  // the one instance is taken
    s.client.reset();
    const WinHandle second = connect_pipe(s.names.pipe, kConnectMs);
    ASSERT_TRUE(second.valid());
    const std::string reply = ask(second.get(), R"({"cmd":"PING"})");
    // The loaded flag is taken from the reply itself, so this compares every other part of the
    // text without assuming that the model is present.
    EXPECT_EQ(reply, ping_reply_for(s.sidecar.pid(), reply.find("\"yunet_loaded\":true") != std::string::npos));
}

TEST(SidecarProcess, ClientThatLeavesWithoutRequestIsSkipped)
{
    Served s;
    ASSERT_TRUE(s.start());
    s.client.reset();
    // Each connection is a temporary that ends with its statement, so the client has left before
    // the next turn connects.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(connect_pipe(s.names.pipe, kConnectMs).valid());
    ASSERT_TRUE(s.connect());
    expect_ping(s);
}

// ---- frames through the region ----------------------------------------------------------------

struct Region {
    // The view is declared after the mapping and is therefore destroyed before it.
    WinHandle mapping;
    vantorelle::MappedView view;
    bool open(const std::wstring& name)
    {
        // Opens the region if the sidecar has already created it and creates it at full size
        // otherwise, so tests can use it on either side of the sidecar's start.
        return vantorelle::open_or_create_region(name, vantorelle::kRegionSize, mapping, view);
    }
    std::uint8_t* data() { return view.get(); }
    // Returns a copy taken at the time of the call; call it again after a request to see the new
    // state.
    SharedFrameHeader header()
    {
        SharedFrameHeader h;
        std::memcpy(&h, data(), sizeof h);
        return h;
    }
};

// A submitted frame's header, whatever its values.
void write_header(std::uint8_t* region, std::uint32_t w, std::uint32_t h, std::uint32_t stride, std::uint32_t fmt,
                  std::uint64_t offset)
{
    // The mode in the header is the same for every frame, while the requests vary theirs. A
    // request with MODE_JP_MOSAIC must still report P4, so the reply follows the request text and
    // not this field.
    vantorelle::write_frame_header(region, 1, vantorelle::FrameLayout{w, h, stride, fmt, offset},
                                   vantorelle::MODE_AESTHETIC_PRIVACY);
}

// Ends just before the time, which cannot be predicted. The preset must be given as it is written
// in JSON, with its escapes.
std::string render_reply_head(std::size_t faces, const std::string& preset)
{
    return "{\"ok\":true,\"engine\":\"" + kEngine + "\",\"faces_detected\":" + std::to_string(faces) +
           ",\"preset\":\"" + preset + "\",\"render_ms\":";
}

// For frames in which no face is expected. The preset is passed in its escaped form.
void expect_render_reply(const std::string& reply, const std::string& preset_written)
{
    const std::string head = render_reply_head(0, preset_written);
    ASSERT_EQ(reply.rfind(head, 0), 0u) << reply;
    ASSERT_EQ(reply.back(), '}');
    const std::string ms = reply.substr(head.size(), reply.size() - head.size() - 1);
    EXPECT_GE(std::strtod(ms.c_str(), nullptr), 0.0) << ms;
    // Six significant digits with an exponent, such as 1.23457e-05, take 11 characters, so a time
    // printed with more digits would exceed the limit.
    EXPECT_LE(ms.size(), 12u) << ms;
}

TEST(SidecarProcess, RendersFramesWithoutFacesUnchanged)
{
    Served s;
    ASSERT_TRUE(s.start());
    Region region;
    ASSERT_TRUE(region.open(s.names.mapping));
    std::mt19937 rng(5);
    // The rows include a stride with 3 odd bytes and the odd offset 70001, so float pixels need
    // not be aligned. Format 7 passes with a stride of 4 for one pixel, which means that a format
    // other than 0 counts as four bytes per pixel.
    const struct {
        std::uint32_t w, h, stride, fmt;
        std::uint64_t offset;
        const char* request;
        const char* preset_written;
    } frames[] = {
        {61, 17, 61 * 4 + 20, 1, 65536, R"({"cmd":"RENDER_FRAME","ofx_bottom_up":true})", "P2"},
        {33, 9, 33 * 16 + 3, 0, 70001, R"({"cmd":"RENDER_FRAME"})", "P2"},
        {1, 1, 4, 7, 65536, R"({"cmd":"RENDER_FRAME","privacy_preset":"P3"})", "P3"},
        {8, 8, 32, 1, 65536, R"({"cmd":"RENDER_FRAME","mode":"MODE_JP_MOSAIC","privacy_preset":"P2"})", "P4"},
        {8, 8, 32, 1, 65536, R"({"cmd":"RENDER_FRAME","mode":"mode_jp_mosaic","privacy_preset":"p2"})", "p2"},
        {8, 8, 32, 1, 65536, R"({"cmd":"RENDER_FRAME","mode":"MODE_JP_MOSAIC "})", "P2"},
        {8, 8, 32, 1, 65536, R"({"cmd":"RENDER_FRAME","privacy_preset":"P\"5\\"})", R"(P\"5\\)"},
        {8, 8, 32, 1, 65536, R"({"cmd":"RENDER_FRAME","privacy_preset":""})", ""},
        {8, 8, 32, 1, 65536, R"({"cmd":"RENDER_FRAME","cache_key":"privacy_preset","privacy_preset":"P5"})", "P5"},
    };
    for (const auto& f : frames) {
        std::uint8_t* base = region.data();
        // Another 64 bytes behind the last row are filled and compared, so a write past the
        // frame's end is noticed.
        const std::size_t bytes = std::size_t(f.stride) * f.h + 64;
        for (std::size_t i = 0; i < bytes; ++i) base[f.offset + i] = static_cast<std::uint8_t>(rng());
        if (f.fmt == 0) {  // float pixels: any bits, NaN and infinities included, never a denormal-only concern
            const float specials[] = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                      std::numeric_limits<float>::quiet_NaN(), -3.5f, 7.25f};
            // The five values overwrite 20 bytes: the first pixel's four channels and the first
            // channel of the second. They must come back bit for bit, which a conversion to 8 bits
            // and back would not allow.
            std::memcpy(base + f.offset, specials, sizeof specials);
        }
        write_header(base, f.w, f.h, f.stride, f.fmt, f.offset);
        // Bytes are compared instead of floats because a NaN is not equal to itself.
        const std::vector<std::uint8_t> before(base + f.offset, base + f.offset + bytes);
        const std::string reply = s.ask(f.request);
        expect_render_reply(reply, f.preset_written);
        // State 3 marks the frame as finished, even though no pixel had to change.
        EXPECT_EQ(region.header().state, 3u);
        EXPECT_TRUE(std::equal(before.begin(), before.end(), base + f.offset)) << f.request;
    }
}

TEST(SidecarProcess, RefusedHeaderLeavesTheRegionAlone)
{
    Served s;
    ASSERT_TRUE(s.start());
    Region region;
    ASSERT_TRUE(region.open(s.names.mapping));
    // Used for an offset at which the end wraps around: max64 - 1999 plus two rows of 1000 bytes
    // is 0 in 64 bits, which a plain sum would take for a frame inside the region.
    const std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
    // Most rows miss a limit by one: width 4097, height 2161, or a stride of 159 where ten float
    // pixels need 160. At kRegionSize - 1999 the two strides of 1000 end one byte past the region,
    // so the last row counts with its full stride.
    const struct {
        std::uint32_t w, h, stride, fmt;
        std::uint64_t offset;
    } headers[] = {
        {4097, 1, 65552, 0, 65536}, {0, 1, 16, 0, 65536},   {1, 2161, 16, 0, 65536},
        {10, 1, 159, 0, 65536},     {10, 1, 39, 1, 65536},   {16, 2, 1000, 1, vantorelle::kRegionSize - 1999},
        {16, 2, 1000, 1, max64 - 1999},
    };
    for (const auto& h : headers) {
        // A known byte is placed where most of these frames would start, so a pixel write despite
        // the refusal can be seen.
        std::memset(region.data() + 65536, 0x3C, 4096);
        write_header(region.data(), h.w, h.h, h.stride, h.fmt, h.offset);
        EXPECT_EQ(s.ask(R"({"cmd":"RENDER_FRAME","ofx_bottom_up":true})"),
                  R"({"ok":false,"error":"invalid_slot_dimensions"})");
        // The state stays at 2, so a refused frame is never marked as finished.
        EXPECT_EQ(region.header().state, 2u);
        EXPECT_EQ(region.data()[65536], 0x3C);
    }
    // The largest frame, which ends 4 MiB before the region does, is accepted.
    write_header(region.data(), 4096, 2160, 65536, 0, 65536);
    // 4096 float pixels of 16 bytes make exactly the stride of 65536, so width, height and row
    // length are all at their limits at once.
    expect_render_reply(s.ask(R"({"cmd":"RENDER_FRAME","ofx_bottom_up":true})"), "P2");
    EXPECT_EQ(region.header().state, 3u);
}

TEST(SidecarProcess, OpensARegionCreatedBeforeItStarted)
{
    Names names = unique_names();
    Region region;
    ASSERT_TRUE(region.open(names.mapping));  // created here, full size
    std::uint8_t* base = region.data();
    // The values run from 0 to 240 in steps of 16, so each fits a byte and each of the 16 bytes is
    // distinct; a moved or exchanged byte would be found below.
    for (int i = 0; i < 4 * 4; ++i) base[65536 + i] = static_cast<std::uint8_t>(i * 16);
    write_header(base, 4, 1, 16, 1, 65536);
    ChildProcess sidecar;
    ASSERT_TRUE(sidecar.start(sidecar_exe(), sidecar_args(names)));
    const WinHandle client = connect_pipe(names.pipe, kConnectMs);
    ASSERT_TRUE(client.valid());
    expect_render_reply(ask(client.get(), R"({"cmd":"RENDER_FRAME"})"), "P2");
    EXPECT_EQ(region.header().state, 3u);
    // The sidecar answered from the region made here, and its state change is visible through this
    // view, so both processes share the same memory.
    for (int i = 0; i < 4 * 4; ++i) EXPECT_EQ(base[65536 + i], i * 16);
}

TEST(SidecarProcess, ExitsWithCode2WhenASmallerMappingExists)
{
    const Names names = unique_names();
    // The handle has to stay open for the whole test, because a named mapping disappears with its
    // last handle and the sidecar would then create one of full size.
    vantorelle::WinHandle small(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, names.mapping.c_str()));
    ASSERT_TRUE(small.valid());
    ChildProcess sidecar;
    ASSERT_TRUE(sidecar.start(sidecar_exe(), sidecar_args(names), true));
    // Start-up must end by itself with code 2, without any client connecting.
    EXPECT_EQ(sidecar.wait(30000), 2);
    EXPECT_EQ(sidecar.stderr_text(), "[VantorelleSidecar] Failed to init IPC/SHM.\n");
    // No pipe was created.
    EXPECT_FALSE(connect_pipe(names.pipe, 200).valid());
}

TEST(SidecarProcess, EndsWithItsHostProcess)
{
    // Any process will do as the host; another sidecar is at hand.
    ChildProcess host;
    // The host needs names of its own, or the two sidecars would compete for one pipe.
    const Names host_names = unique_names();
    ASSERT_TRUE(host.start(sidecar_exe(), sidecar_args(host_names)));
    Served s;
    ASSERT_TRUE(s.start(L"--host-pid " + std::to_wstring(host.pid())));
    expect_ping(s);  // the client stays connected: the main thread waits in a read
    host.terminate();
    const ULONGLONG start = GetTickCount64();
    // No SHUTDOWN is sent, so the exit with code 0 comes from noticing that the host has ended.
    // The second check below narrows the time allowed to less than 5 seconds.
    EXPECT_EQ(s.sidecar.wait(10000), 0);
    EXPECT_LT(GetTickCount64() - start, 5000u);
    // The client's handle is still open here, but nobody is left at the other end to answer.
    EXPECT_EQ(s.ask(R"({"cmd":"PING"})"), "<no reply>");
}

TEST(SidecarProcess, KeepsRetryingAPipeNameItCannotCreateUntilTheHostEnds)
{
    ChildProcess host;
    ASSERT_TRUE(host.start(sidecar_exe(), sidecar_args(unique_names())));
    Names names = unique_names();
    names.pipe = L"not a pipe name " + unique_suffix();
    ChildProcess sidecar;
    ASSERT_TRUE(sidecar.start(sidecar_exe(), sidecar_args(names, L"--host-pid " + std::to_wstring(host.pid()))));
    EXPECT_EQ(sidecar.wait(1500), -1);  // still retrying
    host.terminate();
    // With no pipe there can be no client and no SHUTDOWN, so the host's end is what stops the
    // retries.
    EXPECT_EQ(sidecar.wait(10000), 0);
}

TEST(SidecarProcess, ServesWithoutWatchdogWhenTheHostCannotBeOpened)
{
    // A pid of 0, negative or without digits must not prevent serving; "abc" is read as 0 by the
    // option parser.
    for (const wchar_t* pid : {L"-5", L"0", L"abc"}) {
        Served s;
        ASSERT_TRUE(s.start(std::wstring(L"--host-pid ") + pid));
        expect_ping(s);
        EXPECT_EQ(s.ask(R"({"cmd":"SHUTDOWN"})"), R"({"ok":true,"bye":true})");
        EXPECT_EQ(s.sidecar.wait(10000), 0);
    }
}

}  // namespace

namespace {

// Turns a SID's text form into its bytes, so that SIDs can be compared as plain vectors. The
// system's buffer is copied and then released with LocalFree, as the conversion requires. An empty
// result means the text could not be converted, and the caller checks for that.
std::vector<unsigned char> sid_of(const wchar_t* text)
{
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(text, &sid)) return {};
    const unsigned char* bytes = static_cast<const unsigned char*>(sid);
    std::vector<unsigned char> result(bytes, bytes + GetLengthSid(sid));
    LocalFree(sid);
    return result;
}

}  // namespace

// The pipe is the user's alone: its access list, read back through a client's handle, names the
// user the sidecar runs as, the system account and the administrators, and no one else.
TEST(SidecarProcess, ThePipeGrantsAccessToItsUserTheSystemAndAdministratorsOnly)
{
    const Names names = unique_names();
    ChildProcess sidecar;
    ASSERT_TRUE(sidecar.start(sidecar_exe(), sidecar_args(names)));
    HANDLE pipe = INVALID_HANDLE_VALUE;
    // The sidecar may not have created its pipe yet, so opening is tried up to 600 times with
    // pauses of 50 ms, about 30 seconds in all.
    for (int i = 0; i < 600 && pipe == INVALID_HANDLE_VALUE; ++i) {
        // READ_CONTROL is asked for along with reading and writing because the access list cannot
        // be read through a handle without it.
        pipe = CreateFileW(names.pipe.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, nullptr, OPEN_EXISTING,
                           0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) Sleep(50);
    }
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    vantorelle::WinHandle client(pipe);

    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The list returned points into the descriptor, so only the descriptor is freed, and not until
    // the last entry has been copied.
    ASSERT_EQ(GetSecurityInfo(client.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(dacl, nullptr) << "the pipe has no access list, so everyone may open it";

    const std::vector<unsigned char> expected[] = {
        vantorelle::process_user_sid(GetCurrentProcess()),  // the sidecar runs as this test's user
        sid_of(L"S-1-5-18"),      // the system account
        sid_of(L"S-1-5-32-544"),  // the administrators
    };
    std::vector<std::vector<unsigned char>> granted;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, &ace));
        const ACE_HEADER* header = static_cast<const ACE_HEADER*>(ace);
        // The type is checked before the cast below, since other kinds of entry can have a
        // different layout. It also means that a deny entry fails the test.
        ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE) << "entry " << i;
        const ACCESS_ALLOWED_ACE* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        // SidStart is just the first four bytes of the SID; the rest follows it in memory, so the
        // length has to come from GetLengthSid.
        const unsigned char* sid = reinterpret_cast<const unsigned char*>(&allowed->SidStart);
        granted.emplace_back(sid, sid + GetLengthSid(const_cast<unsigned char*>(sid)));
    }
    LocalFree(descriptor);
    // The count rules out a fourth entry, and the loop below then looks for each expected SID in
    // any order.
    ASSERT_EQ(granted.size(), 3u);
    for (const std::vector<unsigned char>& sid : expected) {
        // An empty SID means that looking it up failed, which is reported here and not as a
        // missing entry.
        ASSERT_FALSE(sid.empty());
        EXPECT_NE(std::find(granted.begin(), granted.end(), sid), granted.end());
    }
}
