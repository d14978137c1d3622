// The instance-changed action and the "Analyze Sequence" button. A press is counted and its
// choices recorded; with the sidecar switch on the sidecar is pinged and asked to analyse, and
// the outcome is shown to the host as custom properties on the instance.

#include "analyze_button.h"

#include <mutex>
#include <string>

#include <windows.h>

#include "command_client.h"
#include "effect_params.h"
#include "instance_state.h"
#include "suites.h"

namespace vantorelle {
namespace {

// What an analysis request asks for: a fixed range and frame size.
constexpr std::int32_t kAnalyzeStartFrame = 0;
constexpr std::int32_t kAnalyzeEndFrame = 99;
constexpr std::int32_t kAnalyzeWidth = 3840;
constexpr std::int32_t kAnalyzeHeight = 2160;
constexpr std::int32_t kAnalyzePadFrames = 2;

// Talks to the sidecar for one press; the caller holds the instance's link mutex. A broken
// exchange drops the connection, so the next press connects or starts a sidecar again; after a
// broken ping the analysis is not sent into the same broken pipe.
std::string analyzeThroughSidecar(InstanceState& state, const ParamSnapshot& snapshot) {
    if (!ensureSidecarConnected(state)) return "Sidecar Offline (Safe Passthrough)";
    const SidecarReply ping = sendPing(state.link, GetCurrentProcessId());
    const SidecarReply analysis =
        ping.broken ? ping
                    : sendAnalyzeSequence(state.link, state.cacheKey, kAnalyzeStartFrame, kAnalyzeEndFrame,
                                          kAnalyzeWidth, kAnalyzeHeight, state.workMode, snapshot.dilatePx,
                                          kAnalyzePadFrames, true);
    if (ping.broken || analysis.broken) state.link.disconnect();
    if (ping.ok && analysis.ok) return "Sidecar IPC Analyzed (" + state.cacheKey + ")";
    return "Sidecar IPC Fallback: " + analysis.error;
}

void publishPress(OfxImageEffectHandle instance, const InstanceState& state) {
    OfxPropertySetHandle props = nullptr;
    if (imageEffectSuite->getPropertySet(instance, &props) != kOfxStatOK || props == nullptr) return;
    propertySuite->propSetInt(props, "VantorelleAnalyzeTriggerCount", 0,
                              static_cast<int>(static_cast<std::uint32_t>(state.analyzeTriggerCount)));
    propertySuite->propSetInt(props, "VantorelleAnalyzeLastDilatePx", 0, state.lastDilatePx);
    propertySuite->propSetInt(props, "VantorelleAnalyzeLastEngine", 0, state.lastEngine);
    propertySuite->propSetInt(props, "VantorelleAnalyzeLastExclusionMask", 0, state.lastExclusionMask ? 1 : 0);
    propertySuite->propSetString(props, "VantorelleAnalyzeLastStatus", 0, state.lastStatus.c_str());
}

}  // namespace

OfxStatus instanceChangedAction(OfxImageEffectHandle instance, OfxPropertySetHandle inArgs) {
    if (inArgs == nullptr) return kOfxStatReplyDefault;
    char* name = nullptr;
    if (propertySuite->propGetString(inArgs, kOfxPropName, 0, &name) != kOfxStatOK || name == nullptr)
        return kOfxStatReplyDefault;
    const std::string changed(name);  // the host's text may not outlive the calls below

    // Every change refreshes the parameter fields, so the state follows edits between renders.
    InstanceState* state = getOrCreateInstanceState(instance);
    const ParamSnapshot snapshot = readParamSnapshot(instance, *state);
    if (changed != kParamAnalyzeClip) return kOfxStatReplyDefault;

    state->analyzeTriggerCount += 1;
    state->lastEngine = snapshot.engineQuality;
    state->lastDilatePx = snapshot.dilatePx;
    state->lastExclusionMask = snapshot.exclusionMask;
    state->lastStatus = snapshot.engineQuality == kParamEngineModeQuality ? "Queued Quality (PixelHacker 0.86B)" : "Queued Fast (Moebius 0.22B)";
    {
        std::lock_guard<std::mutex> lock(state->linkMutex);
        if (state->useSidecarIpc) state->lastStatus = analyzeThroughSidecar(*state, snapshot);
    }

    publishPress(instance, *state);
    return kOfxStatOK;
}

}  // namespace vantorelle
