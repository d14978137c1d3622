#include "command_client.h"

#include <locale>
#include <sstream>

#include "monotonic_clock.h"

namespace vantorelle {

namespace {

// Numbers in requests must not pick up the host's locale (digit grouping).
std::ostringstream classicStream() {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    return out;
}

}  // namespace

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

bool replyIsOk(const std::string& reply) {
    return reply.find("\"ok\":true") != std::string::npos ||
           reply.find("\"ok\": true") != std::string::npos;
}

std::string buildPingRequest(std::uint32_t hostPid) {
    std::ostringstream out = classicStream();
    out << "{\"cmd\":\"PING\",\"host_pid\":" << hostPid << "}";
    return out.str();
}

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

std::string buildRenderFrameRequest(const std::string& cacheKey, std::int32_t frameIndex,
                                    std::uint32_t workMode, std::int32_t mosaicBlockPx,
                                    const std::string& preset, bool bottomUp) {
    std::ostringstream out = classicStream();
    out << "{\"cmd\":\"RENDER_FRAME\""
        << ",\"cache_key\":\"" << jsonEscape(cacheKey) << "\""
        << ",\"frame_idx\":" << frameIndex << ",\"mode\":\"" << modeWord(workMode) << "\""
        << ",\"mosaic_block_px\":" << mosaicBlockPx
        << ",\"privacy_preset\":\"" << jsonEscape(preset) << "\"";
    if (bottomUp) out << ",\"ofx_bottom_up\":true";
    out << "}";
    return out.str();
}

SidecarReply sidecarTransact(SidecarLink& link, const std::string& request) {
    SidecarReply result;
    if (!link.isConnected()) {
        result.error = "Named Pipe not connected";
        return result;
    }
    const double startMs = monotonicMs();

    DWORD written = 0;
    const BOOL wroteOk = WriteFile(link.pipe.get(), request.data(),
                                   static_cast<DWORD>(request.size()), &written, nullptr);
    if (!wroteOk || written < request.size()) {
        const DWORD code = GetLastError();
        result.error = "WriteFile failed err=" + std::to_string(code);
        return result;
    }

    std::string gathered;
    char buffer[kReplyReadChunk];
    for (;;) {
        DWORD read = 0;
        if (ReadFile(link.pipe.get(), buffer, sizeof(buffer), &read, nullptr)) {
            gathered.append(buffer, read);
            break;
        }
        const DWORD code = GetLastError();
        if (code != ERROR_MORE_DATA) {
            result.error = "ReadFile failed err=" + std::to_string(code);
            return result;
        }
        gathered.append(buffer, read);
    }

    result.elapsedMs = monotonicMs() - startMs;
    result.reply = std::move(gathered);
    result.ok = replyIsOk(result.reply);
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

SidecarReply sendShutdown(SidecarLink& link) {
    SidecarReply result = sidecarTransact(link, "{\"cmd\":\"SHUTDOWN\"}");
    link.disconnect();
    return result;
}

}  // namespace vantorelle
