// What the plug-in remembers about each effect instance between actions, and the table that
// holds one such record per instance handle.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "effect_params.h"
#include "ofxImageEffect.h"
#include "protocol_constants.h"
#include "sidecar_link.h"

namespace vantorelle {

// What the choice parameters send: the work mode of a workMode option (1 mosaic, 2 privacy,
// anything else removal) and the preset word of a privacyPreset option (P1 for any unknown one).
WorkMode workModeFromChoice(int choice);
const char* presetWord(int choice);

struct InstanceState {
    // Last analyze press; touched only by the instance-changed action of this instance.
    std::uint64_t analyzeTriggerCount = 0;
    std::int32_t lastEngine = kParamEngineModeDefault;
    std::int32_t lastDilatePx = kParamDilatePxDefault;
    bool lastExclusionMask = kParamExclusionMaskDefault;

    // Everything below is guarded by linkMutex, which also serialises all sidecar traffic.
    SidecarLink link;
    std::mutex linkMutex;
    double lastLaunchAttemptMs = -1000000000.0;  // so far back that the first launch is never held back
    WorkMode workMode = workModeFromChoice(kParamWorkModeDefault);
    std::string privacyPreset = presetWord(kParamPrivacyPresetDefault);
    bool useSidecarIpc = kParamUseSidecarIpcDefault;
    std::string cacheKey = kParamCacheKeyDefault;

    std::string lastStatus = "Idle";  // unguarded, like the analyze fields above
};

// The parameter values that one action reads for itself.
struct ParamSnapshot {
    std::int32_t engineQuality = kParamEngineModeDefault;  // 1 Quality, 0 Fast
    std::int32_t dilatePx = kParamDilatePxDefault;         // within the parameter's range
    bool exclusionMask = kParamExclusionMaskDefault;
};

// The instance's state, created with defaults when the handle has none. Never null; valid
// until the entry is erased, the table cleared or the library unloaded.
InstanceState* getOrCreateInstanceState(OfxImageEffectHandle instance);

// Destroys the handle's state, if any (ending any sidecar that the instance started).
void eraseInstanceState(OfxImageEffectHandle instance);

// Destroys every state; the table stays usable.
void clearInstanceStates();

// Connects the instance's link (ensureSidecarConnected of the link), with the built-in
// development locations. The caller holds the instance's link mutex.
bool ensureSidecarConnected(InstanceState& state);

// Reads the current parameter values: three into the returned snapshot, four into the state
// (written under its linkMutex). Parameters that cannot be read keep defaults or earlier values.
ParamSnapshot readParamSnapshot(OfxImageEffectHandle instance, InstanceState& state);

}  // namespace vantorelle
