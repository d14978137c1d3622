/*
 * Builds the JSON commands for the sidecar as plain text, exchanges them over the link's pipe and
 * sorts the outcome into a SidecarReply. The send functions pair a request builder with
 * sidecarTransact, which does the pipe traffic. A failed exchange sets broken, while a reply that
 * reports an error only leaves ok false, so callers can tell a dead connection from a refused
 * command.
 */
#include "command_client.h"

#include <locale>
#include <sstream>

#include "monotonic_clock.h"
#include "pipe_client.h"
#include "reply_ok.h"

namespace vantorelle {

namespace {

// Numbers in requests must not pick up the host's locale (digit grouping).
std::ostringstream classicStream() {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    return out;
}

}  // namespace

// Puts a backslash before each quotation mark or backslash, so that C:\a becomes C:\\a and a
// quotation mark can't end the JSON string early.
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

const char* modeWord(std::uint32_t workMode) {
    if (workMode == MODE_JP_MOSAIC) return kModeWordMosaic;
    if (workMode == MODE_AESTHETIC_PRIVACY) return kModeWordPrivacy;
    return kModeWordVantorelle;
}

// For process 1234 the number goes out as 1234; a locale with digit grouping could write 1,234 and
// break the JSON.
std::string buildPingRequest(std::uint32_t hostPid) {
    std::ostringstream out = classicStream();
    out << "{\"cmd\":\"" << kCmdPing << "\",\"host_pid\":" << hostPid << "}";
    return out.str();
}

std::string buildAnalyzeSequenceRequest(const std::string& cacheKey, std::int32_t startFrame,
                                        std::int32_t endFrame, std::int32_t width,
                                        std::int32_t height, std::uint32_t workMode,
                                        std::int32_t dilatePx, std::int32_t padFrames,
                                        bool fullResMask) {
    std::ostringstream out = classicStream();
    out << "{\"cmd\":\"" << kCmdAnalyzeSequence << "\""
        << ",\"cache_key\":\"" << jsonEscape(cacheKey) << "\""
        << ",\"start_frame\":" << startFrame << ",\"end_frame\":" << endFrame
        << ",\"width\":" << width << ",\"height\":" << height
        << ",\"mode\":\"" << modeWord(workMode) << "\""
        << ",\"dilate_px\":" << dilatePx << ",\"pre_post_pad_frames\":" << padFrames
        << ",\"full_res_mask\":" << (fullResMask ? "true" : "false") << "}";
    return out.str();
}

std::string buildRenderFrameRequest(const RenderFrameRequest& request) {
    std::ostringstream out = classicStream();
    out << "{\"cmd\":\"" << kCmdRenderFrame << "\""
        << ",\"cache_key\":\"" << jsonEscape(request.cacheKey) << "\""
        << ",\"frame_idx\":" << request.frameIndex << ",\"mode\":\"" << modeWord(request.workMode) << "\""
        << ",\"mosaic_block_px\":" << request.mosaicBlockPx
        << ",\"privacy_preset\":\"" << jsonEscape(request.preset) << "\"";
    // Sent only when set; for top-down frames the field is left out instead of being false.
    if (request.bottomUp) out << ",\"ofx_bottom_up\":true";
    out << "}";
    return out.str();
}

SidecarReply sidecarTransact(SidecarLink& link, const std::string& request) {
    SidecarReply result;
    if (!link.isConnected()) {
        result.error = "Named Pipe not connected";
        return result;
    }
    const double startMs = monotonic_ms();
    PipeExchange exchange = transact(link.pipe.get(), request, link.replyTimeoutMs);
    // Comes before the early return below, so a hung sidecar is dealt with although the exchange
    // is reported as failed.
    if (exchange.timed_out) link.endHungSidecar();
    if (exchange.step != PipeExchange::Step::Replied) {
        // Every failure other than a failed write is reported as ReadFile.
        const char* call = exchange.step == PipeExchange::Step::WriteFailed ? "WriteFile" : "ReadFile";
        result.error = std::string(call) + " failed err=" + std::to_string(exchange.error);
        result.broken = true;
        // The elapsed time stays 0 here; it is filled in only when a reply was read.
        return result;
    }
    result.elapsedMs = monotonic_ms() - startMs;
    result.reply = std::move(exchange.reply);
    result.ok = reply_is_ok(result.reply);
    // The sidecar's whole reply serves as the error text, so its own explanation reaches the
    // caller.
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

// The result is complete before the disconnect, so it remains usable after the pipe is gone.
SidecarReply sendShutdown(SidecarLink& link) {
    SidecarReply result = sidecarTransact(link, std::string("{\"cmd\":\"") + kCmdShutdown + "\"}");
    link.disconnect();
    return result;
}

}  // namespace vantorelle
