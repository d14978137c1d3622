// What a host sees first: the two exported functions, the plug-in record, set-host, and the
// main entry that hands every action to the code that serves it.

#include <cstring>
#include <exception>

#include "analyze_button.h"
#include "effect_describe.h"
#include "instance_state.h"
#include "render_action.h"
#include "suites.h"

namespace vantorelle {

OfxHost* hostRecord = nullptr;
const OfxPropertySuiteV1* propertySuite = nullptr;
const OfxImageEffectSuiteV1* imageEffectSuite = nullptr;
const OfxParameterSuiteV1* parameterSuite = nullptr;

namespace {

void pluginSetHost(OfxHost* host) { hostRecord = host; }

// Fetches the three suites, replacing whatever an earlier load stored (null included). Only
// the parameter suite may be missing: the effect then simply has no parameters.
OfxStatus loadAction() {
    if (hostRecord == nullptr || hostRecord->fetchSuite == nullptr) return kOfxStatErrMissingHostFeature;
    auto fetch = [](const char* name) { return hostRecord->fetchSuite(hostRecord->host, name, 1); };
    propertySuite = static_cast<const OfxPropertySuiteV1*>(fetch(kOfxPropertySuite));
    imageEffectSuite = static_cast<const OfxImageEffectSuiteV1*>(fetch(kOfxImageEffectSuite));
    parameterSuite = static_cast<const OfxParameterSuiteV1*>(fetch(kOfxParameterSuite));
    if (propertySuite == nullptr || imageEffectSuite == nullptr) return kOfxStatErrMissingHostFeature;
    return kOfxStatOK;
}

OfxStatus dispatchAction(const char* action, OfxImageEffectHandle handle, OfxPropertySetHandle inArgs) {
    auto is = [action](const char* name) { return std::strcmp(action, name) == 0; };
    if (is(kOfxActionLoad)) return loadAction();
    if (is(kOfxActionUnload)) {
        clearInstanceStates();
        return kOfxStatOK;
    }
    if (is(kOfxActionDescribe)) return describeAction(handle);
    if (is(kOfxImageEffectActionDescribeInContext)) return describeInContextAction(handle);
    if (is(kOfxActionCreateInstance)) {
        getOrCreateInstanceState(handle);
        return kOfxStatOK;
    }
    if (is(kOfxActionDestroyInstance)) {
        eraseInstanceState(handle);
        return kOfxStatOK;
    }
    if (is(kOfxActionInstanceChanged)) return instanceChangedAction(handle, inArgs);
    if (is(kOfxImageEffectActionRender)) return renderAction(handle, inArgs);
    return kOfxStatReplyDefault;
}

// outArgs is never used by any action the plug-in serves.
OfxStatus pluginMainEntry(const char* action, const void* handle, OfxPropertySetHandle inArgs,
                          OfxPropertySetHandle /*outArgs*/) {
    if (action == nullptr) return kOfxStatReplyDefault;
    // Nothing may unwind into the host; running out of memory is the only expected cause.
    try {
        return dispatchAction(action, static_cast<OfxImageEffectHandle>(const_cast<void*>(handle)), inArgs);
    } catch (...) {
        return kOfxStatFailed;
    }
}

OfxPlugin pluginRecord = {
    kOfxImageEffectPluginApi,  // "OfxImageEffectPluginAPI"
    1,
    "com.vantorelle.ai.ofx",
    1,
    0,
    pluginSetHost,
    pluginMainEntry,
};

}  // namespace
}  // namespace vantorelle

// Exported by name through the module definition file, so no other symbol leaks out.
extern "C" int OfxGetNumberOfPlugins(void) { return 1; }

extern "C" OfxPlugin* OfxGetPlugin(int nth) { return nth == 0 ? &vantorelle::pluginRecord : nullptr; }
