// The instance table and the reading of parameter values into an instance's state.

#include "instance_state.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "dev_locations.h"
#include "suites.h"

namespace vantorelle {
namespace {

// Each state is allocated on its own so its address survives the table's growth. Constructed
// when the library is loaded and destroyed when it is detached, which ends the sidecars that
// instances still alive then had started.
struct InstanceTable {
    InstanceTable() { states.max_load_factor(1.0f); }
    std::unordered_map<OfxImageEffectHandle, std::unique_ptr<InstanceState>> states;
};

InstanceTable instanceTable;
std::mutex globalMutex;  // guards the table's structure only, never held during sidecar traffic

// A parameter's current value, or false when the host cannot give it. For choices, integers
// and Booleans `value` points to an int, for strings to a const char*.
bool readParam(OfxParamSetHandle params, const char* name, void* value) {
    OfxParamHandle param = nullptr;
    if (parameterSuite->paramGetHandle(params, name, &param, nullptr) != kOfxStatOK || param == nullptr) return false;
    return parameterSuite->paramGetValue(param, value) == kOfxStatOK;
}

}  // namespace

WorkMode workModeFromChoice(int choice) {
    if (choice == 1) return MODE_JP_MOSAIC;
    if (choice == 2) return MODE_AESTHETIC_PRIVACY;
    return MODE_VANTORELLE;
}

const char* presetWord(int choice) {
    static const char* const kWords[] = {"P1", "P2", "P3", "P4", "P5"};
    return choice >= 0 && choice < 5 ? kWords[choice] : "P1";
}

InstanceState* getOrCreateInstanceState(OfxImageEffectHandle instance) {
    std::lock_guard<std::mutex> lock(globalMutex);
    std::unique_ptr<InstanceState>& slot = instanceTable.states[instance];
    if (!slot) slot = std::make_unique<InstanceState>();
    return slot.get();
}

void eraseInstanceState(OfxImageEffectHandle instance) {
    std::lock_guard<std::mutex> lock(globalMutex);
    instanceTable.states.erase(instance);
}

void clearInstanceStates() {
    std::lock_guard<std::mutex> lock(globalMutex);
    instanceTable.states.clear();
}

bool ensureSidecarConnected(InstanceState& state) {
    return ensureSidecarConnected(state.link, state.lastLaunchAttemptMs, builtInDevLocations());
}

ParamSnapshot readParamSnapshot(OfxImageEffectHandle instance, InstanceState& state) {
    ParamSnapshot snapshot;
    if (parameterSuite == nullptr || parameterSuite->paramGetHandle == nullptr ||
        parameterSuite->paramGetValue == nullptr || imageEffectSuite == nullptr ||
        imageEffectSuite->getParamSet == nullptr)
        return snapshot;
    OfxParamSetHandle params = nullptr;
    if (imageEffectSuite->getParamSet(instance, &params) != kOfxStatOK || params == nullptr) return snapshot;

    int value = 0;
    if (readParam(params, kParamEngineMode, &value)) snapshot.engineQuality = value == kParamEngineModeQuality ? 1 : 0;
    if (readParam(params, kParamDilatePx, &value)) snapshot.dilatePx = std::clamp(value, kParamDilatePxMin, kParamDilatePxMax);
    if (readParam(params, kParamExclusionMask, &value)) snapshot.exclusionMask = value != 0;

    // The state's fields are gathered first and stored under one short hold of linkMutex, so
    // no host call runs while it is held.
    int workModeChoice = 0, presetChoice = 0, sidecarSwitch = 0;
    const bool haveWorkMode = readParam(params, kParamWorkMode, &workModeChoice);
    const bool havePreset = readParam(params, kParamPrivacyPreset, &presetChoice);
    const bool haveSwitch = readParam(params, kParamUseSidecarIpc, &sidecarSwitch);
    const char* key = nullptr;
    const bool haveKey = readParam(params, kParamCacheKey, &key) && key != nullptr && key[0] != '\0';
    std::string newKey = haveKey ? std::string(key) : std::string();

    std::lock_guard<std::mutex> lock(state.linkMutex);
    if (haveWorkMode) state.workMode = workModeFromChoice(workModeChoice);
    if (havePreset) state.privacyPreset = presetWord(presetChoice);
    if (haveSwitch) state.useSidecarIpc = sidecarSwitch != 0;
    if (haveKey) state.cacheKey = std::move(newKey);
    return snapshot;
}

}  // namespace vantorelle
