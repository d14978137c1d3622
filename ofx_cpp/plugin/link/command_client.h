// The plug-in's side of the command protocol: one request message out, one reply message in.
#pragma once

#include <cstdint>
#include <string>

#include "sidecar_link.h"

namespace vantorelle {

// Outcome of one exchange with the sidecar.
struct SidecarReply {
    bool ok = false;
    std::string reply;   // the whole reply message; empty when none was read
    std::string error;   // empty when ok; a failure text, or the whole reply when not ok
    double elapsedMs = 0.0;
    // The write or the read failed or ran out of time: the connection is unusable. A reply
    // that is not ok leaves this false.
    bool broken = false;
};

// Escapes quotation marks and backslashes, and nothing else.
std::string jsonEscape(const std::string& text);

// The wire word of a work mode; any value but 1 and 2 is object removal.
const char* modeWord(std::uint32_t workMode);

std::string buildPingRequest(std::uint32_t hostPid);
std::string buildAnalyzeSequenceRequest(const std::string& cacheKey, std::int32_t startFrame,
                                        std::int32_t endFrame, std::int32_t width,
                                        std::int32_t height, std::uint32_t workMode,
                                        std::int32_t dilatePx, std::int32_t padFrames,
                                        bool fullResMask);
// The fields of one RENDER_FRAME request; the frame itself travels in the region.
struct RenderFrameRequest {
    std::string cacheKey;
    std::int32_t frameIndex = 0;
    std::uint32_t workMode = MODE_VANTORELLE;  // also the header's mode
    std::int32_t mosaicBlockPx = 0;
    std::string preset;     // the preset word, P1 to P5
    bool bottomUp = false;  // adds "ofx_bottom_up":true: region row 0 is the frame's lowest row
};
std::string buildRenderFrameRequest(const RenderFrameRequest& request);

// Writes `request` as one message and reads the whole reply message (transact), within the
// link's reply time-out; ok by reply_is_ok. Never closes the pipe; when the time runs out, a sidecar that this link started is
// ended (see SidecarLink::endHungSidecar) and the exchange counts as broken.
SidecarReply sidecarTransact(SidecarLink& link, const std::string& request);

SidecarReply sendPing(SidecarLink& link, std::uint32_t hostPid);
SidecarReply sendAnalyzeSequence(SidecarLink& link, const std::string& cacheKey,
                                 std::int32_t startFrame, std::int32_t endFrame,
                                 std::int32_t width, std::int32_t height, std::uint32_t workMode,
                                 std::int32_t dilatePx, std::int32_t padFrames, bool fullResMask);
// Asks the sidecar to stop, then drops this link's connection whatever the outcome.
SidecarReply sendShutdown(SidecarLink& link);

}  // namespace vantorelle
