/*
 * Turns commands for the sidecar into one-line JSON messages, sends them over its named pipe and
 * judges the answers. The builders only produce text; each send function passes that text to
 * sidecarTransact, which writes it and gathers the reply through PipeCall under a single deadline.
 * A result tells two failures apart: broken means the exchange itself failed and the connection
 * should be dropped by the caller, while a reply that merely is not ok leaves it usable. Requests
 * and replies are matched only by their order on the pipe, so one link must carry one exchange at
 * a time.
 */
#include "command_client.h"

#include <locale>
#include <sstream>

#include "monotonic_clock.h"
#include "win_handle.h"

namespace vantorelle {

namespace {

// Numbers in requests must not pick up the host's locale (digit grouping).
std::ostringstream classicStream() {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    return out;
}

}  // namespace

// Puts a backslash before quotes and backslashes, which would otherwise end or alter the JSON
// string: C:\a becomes C:\\a. Working byte by byte is fine for UTF-8, whose multi-byte characters
// never contain either of these two bytes.
std::string jsonEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    return out;
}

// A value that matches neither named mode gets the Vantorelle word, so a request always carries
// some mode.
const char* modeWord(std::uint32_t workMode) {
    if (workMode == MODE_JP_MOSAIC) return kModeWordMosaic;
    if (workMode == MODE_AESTHETIC_PRIVACY) return kModeWordPrivacy;
    return kModeWordVantorelle;
}

// Searches the text for the two usual spellings, with and without a space after the colon. An
// empty reply, or one spaced in another way, counts as not ok.
bool replyIsOk(const std::string& reply) {
    return reply.find("\"ok\":true") != std::string::npos ||
           reply.find("\"ok\": true") != std::string::npos;
}

// Process id 1234 gives {"cmd":"PING","host_pid":1234}.
std::string buildPingRequest(std::uint32_t hostPid) {
    std::ostringstream out = classicStream();
    out << "{\"cmd\":\"PING\",\"host_pid\":" << hostPid << "}";
    return out.str();
}

// cacheKey is the only free text here and is escaped; the mode comes from a fixed set of words.
// The flag is spelled out because the stream would print a bool as 1 or 0.
std::string buildAnalyzeSequenceRequest(const std::string& cacheKey, std::int32_t startFrame,
                                        std::int32_t endFrame, std::int32_t width,
                                        std::int32_t height, std::uint32_t workMode,
                                        std::int32_t dilatePx, std::int32_t padFrames,
                                        bool fullResMask) {
    std::ostringstream out = classicStream();
    out << "{\"cmd\":\"ANALYZE_SEQUENCE\""
        << ",\"cache_key\":\"" << jsonEscape(cacheKey) << "\""
        << ",\"start_frame\":" << startFrame << ",\"end_frame\":" << endFrame
        << ",\"width\":" << width << ",\"height\":" << height
        << ",\"mode\":\"" << modeWord(workMode) << "\""
        << ",\"dilate_px\":" << dilatePx << ",\"pre_post_pad_frames\":" << padFrames
        << ",\"full_res_mask\":" << (fullResMask ? "true" : "false") << "}";
    return out.str();
}

// The message names the frame and its settings but carries neither pixels nor the frame's size.
std::string buildRenderFrameRequest(const std::string& cacheKey, std::int32_t frameIndex,
                                    std::uint32_t workMode, std::int32_t mosaicBlockPx,
                                    const std::string& preset, bool bottomUp) {
    std::ostringstream out = classicStream();
    out << "{\"cmd\":\"RENDER_FRAME\""
        << ",\"cache_key\":\"" << jsonEscape(cacheKey) << "\""
        << ",\"frame_idx\":" << frameIndex << ",\"mode\":\"" << modeWord(workMode) << "\""
        << ",\"mosaic_block_px\":" << mosaicBlockPx
        << ",\"privacy_preset\":\"" << jsonEscape(preset) << "\"";
    // The key is left out when the flag is false, not sent as false.
    if (bottomUp) out << ",\"ofx_bottom_up\":true";
    out << "}";
    return out.str();
}

namespace {

// One overlapped call on the pipe, waited for until a deadline on the monotonic clock.
class PipeCall {
public:
    // A manual-reset event, not signalled at the start. Creating it can fail, so ready() has to be
    // asked before the first call.
    explicit PipeCall(HANDLE pipe) : pipe_(pipe), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

    enum class Outcome { Done, MoreData, Failed, TimedOut };

    // `started` is what ReadFile or WriteFile returned for this call's OVERLAPPED. A message
    // longer than the read buffer completes with ERROR_MORE_DATA and the part that fitted.
    Outcome finish(BOOL started, double deadlineMs, DWORD& bytes, DWORD& error) {
        bytes = 0;
        error = 0;
        if (!started) {
            error = GetLastError();
            // Pending means the call is still running, and more data means it has already ended
            // with a full buffer; every other code is a real failure.
            if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) return Outcome::Failed;
            if (error == ERROR_IO_PENDING && !waitUntil(deadlineMs)) {
                // The call writes into the caller's buffer: it must be over before we return.
                CancelIoEx(pipe_, &overlapped_);
                GetOverlappedResult(pipe_, &overlapped_, &bytes, TRUE);
                // Replaces the code of the cancelled call, so the message built by the caller
                // reports a time-out.
                error = ERROR_TIMEOUT;
                return Outcome::TimedOut;
            }
        }
        // No waiting is needed at this point, since the call has either ended at once or signalled
        // its event. The byte count comes from here because ReadFile and WriteFile are given no
        // counter of their own.
        if (GetOverlappedResult(pipe_, &overlapped_, &bytes, FALSE)) return Outcome::Done;
        error = GetLastError();
        return error == ERROR_MORE_DATA ? Outcome::MoreData : Outcome::Failed;
    }

    bool ready() const { return event_.valid(); }
    // Clears what the previous call left behind, so one PipeCall can serve the write and then each
    // read in turn. It must not be called while a call is still pending, as Windows is then still
    // using the structure.
    OVERLAPPED* overlapped() {
        overlapped_ = OVERLAPPED();
        overlapped_.hEvent = event_.get();
        return &overlapped_;
    }

private:
    bool waitUntil(double deadlineMs) {
        const double leftMs = deadlineMs - monotonicMs();
        // Rounds up so that the wait does not end before the deadline: 2.3 ms left becomes 3. Once
        // the deadline has passed the wait is 0, which only looks at whether the event is already
        // signalled.
        const DWORD waitMs = leftMs > 0.0 ? static_cast<DWORD>(leftMs) + 1 : 0;
        return WaitForSingleObject(event_.get(), waitMs) == WAIT_OBJECT_0;
    }

    HANDLE pipe_;
    WinHandle event_;
    OVERLAPPED overlapped_ = {};
};

}  // namespace

// Sends one request and returns its complete reply. A link that is not connected is reported
// without setting broken, as no exchange was begun.
SidecarReply sidecarTransact(SidecarLink& link, const std::string& request) {
    SidecarReply result;
    if (!link.isConnected()) {
        result.error = "Named Pipe not connected";
        return result;
    }
    const double startMs = monotonicMs();
    // One deadline for the write and all reads together: with a limit of 5000 ms, a write that
    // takes 1000 leaves 4000 for the reply.
    const double deadlineMs = startMs + link.replyTimeoutMs;
    PipeCall call(link.pipe.get());
    DWORD bytes = 0, code = 0;

    PipeCall::Outcome outcome = PipeCall::Outcome::Failed;
    if (call.ready()) {
        outcome = call.finish(WriteFile(link.pipe.get(), request.data(), static_cast<DWORD>(request.size()),
                                        nullptr, call.overlapped()),
                              deadlineMs, bytes, code);
    } else {
        code = GetLastError();
    }
    // A write that ends short also counts as broken, because the sidecar would have received only
    // part of the message.
    if (outcome != PipeCall::Outcome::Done || bytes < request.size()) {
        // Only a time-out ends the sidecar process; other pipe errors are just reported.
        if (outcome == PipeCall::Outcome::TimedOut) link.endHungSidecar();
        result.error = "WriteFile failed err=" + std::to_string(code);
        result.broken = true;
        return result;
    }

    std::string gathered;
    char buffer[kReplyReadChunk];
    // A reply longer than the buffer arrives in parts: with a chunk of 4096 bytes, 10000 bytes
    // take two MoreData rounds and a last one of 1808 that ends the loop.
    for (;;) {
        outcome = call.finish(ReadFile(link.pipe.get(), buffer, sizeof(buffer), nullptr, call.overlapped()),
                              deadlineMs, bytes, code);
        if (outcome == PipeCall::Outcome::Done) {
            gathered.append(buffer, bytes);
            break;
        }
        if (outcome != PipeCall::Outcome::MoreData) {
            if (outcome == PipeCall::Outcome::TimedOut) link.endHungSidecar();
            result.error = "ReadFile failed err=" + std::to_string(code);
            result.broken = true;
            return result;
        }
        gathered.append(buffer, bytes);
    }

    result.elapsedMs = monotonicMs() - startMs;
    result.reply = std::move(gathered);
    result.ok = replyIsOk(result.reply);
    // The sidecar answered but did not confirm, so its whole reply serves as the error text and
    // broken stays unset.
    if (!result.ok) result.error = result.reply;
    return result;
}

SidecarReply sendPing(SidecarLink& link, std::uint32_t hostPid) {
    return sidecarTransact(link, buildPingRequest(hostPid));
}

SidecarReply sendAnalyzeSequence(SidecarLink& link, const std::string& cacheKey,
                                 std::int32_t startFrame, std::int32_t endFrame,
                                 std::int32_t width, std::int32_t height, std::uint32_t workMode,
                                 std::int32_t dilatePx, std::int32_t padFrames, bool fullResMask) {
    return sidecarTransact(link,
                           buildAnalyzeSequenceRequest(cacheKey, startFrame, endFrame, width,
                                                       height, workMode, dilatePx, padFrames,
                                                       fullResMask));
}

// Disconnects whether or not the command got through, so the link has to be connected again before
// its next use; the result still tells how the exchange went.
SidecarReply sendShutdown(SidecarLink& link) {
    SidecarReply result = sidecarTransact(link, "{\"cmd\":\"SHUTDOWN\"}");
    link.disconnect();
    return result;
}

}  // namespace vantorelle
