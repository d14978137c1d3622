/*
 * Runs an OpenFX image-effect plug-in from a Windows DLL inside a small test host. Control goes
 * from loading the binary and selecting a plug-in to the load, describe and describe-in-context
 * actions, then to instances that are built from the context descriptors and rendered. Actions go
 * out through callAction, while the suites come back in with opaque handles that are object
 * addresses, checked against sets of registered objects. State shared with plug-in threads is
 * guarded by the recursive hostMutex, which must be free while an action runs. Switches in faults
 * withhold suites, arguments or features so that a plug-in's error paths can be exercised.
 */
#include "ofx_host/ofx_host.h"

#include <windows.h>

#include <algorithm>
#include <cfloat>
#include <climits>

#include "suites.h"

namespace ofxhost {

namespace {

// Host that answers suite requests, guarded by hostMutex. The most recently constructed Host takes
// the slot, and a dying Host clears it only if it still holds it.
Host* activeHost = nullptr;

// The C callback placed in the host record. It ignores the handle it is given and goes through the
// active host, so it gives null once no Host is alive.
const void* fetchSuiteEntry(OfxPropertySetHandle /*host*/, const char* suiteName, int suiteVersion) {
    Host* host = Host::active();
    return host != nullptr ? host->fetchSuite(suiteName, suiteVersion) : nullptr;
}

// The first call only measures and the second converts. The length is passed explicitly, so n has
// no room for a terminator: the two UTF-8 bytes of an accented e give n = 1. Empty input returns
// early because the Windows call treats a length of zero as an error.
std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &out[0], n);
    return out;
}

// The reverse of widen, with the same measure-then-convert pair. The last two arguments have to be
// null for CP_UTF8, since Windows rejects a default character with that code page.
std::string narrow(const std::wstring& wide) {
    if (wide.empty()) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &out[0], n, nullptr, nullptr);
    return out;
}

// Lets defineParam turn away types the host has no defaults for. Groups, pages and push buttons
// pass here although they carry no value.
bool knownParamType(const std::string& type) {
    static const char* const types[] = {
        kOfxParamTypeInteger,  kOfxParamTypeDouble,    kOfxParamTypeBoolean,   kOfxParamTypeChoice,
        kOfxParamTypeRGBA,     kOfxParamTypeRGB,       kOfxParamTypeDouble2D,  kOfxParamTypeInteger2D,
        kOfxParamTypeDouble3D, kOfxParamTypeInteger3D, kOfxParamTypeString,    kOfxParamTypeCustom,
        kOfxParamTypeGroup,    kOfxParamTypePage,      kOfxParamTypePushButton};
    for (const char* t : types)
        if (type == t) return true;
    return false;
}

// Number of integer components in a value of this type, or 0 if it isn't stored as integers.
// Choices and booleans count as one integer, which is why setParamBool can write to ints.
int intDimension(const std::string& type) {
    if (type == kOfxParamTypeInteger || type == kOfxParamTypeChoice || type == kOfxParamTypeBoolean) return 1;
    if (type == kOfxParamTypeInteger2D) return 2;
    if (type == kOfxParamTypeInteger3D) return 3;
    return 0;
}

// Number of double components, or 0 for other types. Colours are stored as doubles too, so RGB
// gives 3 and RGBA gives 4.
int doubleDimension(const std::string& type) {
    if (type == kOfxParamTypeDouble) return 1;
    if (type == kOfxParamTypeDouble2D) return 2;
    if (type == kOfxParamTypeDouble3D || type == kOfxParamTypeRGB) return 3;
    if (type == kOfxParamTypeRGBA) return 4;
    return 0;
}

bool hasText(const std::string& type) { return type == kOfxParamTypeString || type == kOfxParamTypeCustom; }

// Fills a new parameter's properties with defaults that the plug-in may then overwrite while
// describing itself. The value properties are sized by type: Integer2D gives ni = 2 and nd = 0, so
// its default is {0, 0} and each limit has two entries. Labels and script name start out as the
// parameter's name.
void defineParamDescriptorProps(PropertySet& p, const std::string& type, const std::string& name) {
    p.defineString(kOfxPropType, {kOfxTypeParameter});
    p.defineString(kOfxPropName, {name});
    p.defineString(kOfxParamPropType, {type});
    p.defineString(kOfxPropLabel, {name});
    p.defineString(kOfxPropShortLabel, {name});
    p.defineString(kOfxPropLongLabel, {name});
    p.defineString(kOfxParamPropHint, {""});
    p.defineString(kOfxParamPropScriptName, {name});
    p.defineString(kOfxParamPropParent, {""});
    p.defineInt(kOfxParamPropEnabled, {1});
    p.defineInt(kOfxParamPropSecret, {0});
    p.defineInt(kOfxParamPropEvaluateOnChange, {1});
    p.defineString(kOfxParamPropCacheInvalidation, {kOfxParamInvalidateValueChange});
    const int ni = intDimension(type);
    const int nd = doubleDimension(type);
    // Groups, pages and push buttons have no value in any of the three forms, so they get neither
    // an animation flag nor a default.
    if (ni > 0 || nd > 0 || hasText(type)) p.defineInt(kOfxParamPropAnimates, {1});
    if (ni > 0) {
        p.defineInt(kOfxParamPropDefault, std::vector<int>(static_cast<size_t>(ni), 0));
        // A choice starts with no options and gets no numeric limits; a boolean gets no limits
        // either. Only true integer types reach the min and max branch.
        if (type == kOfxParamTypeChoice) {
            p.defineString(kOfxParamPropChoiceOption, {}, 0);
        } else if (type != kOfxParamTypeBoolean) {
            p.defineInt(kOfxParamPropMin, std::vector<int>(static_cast<size_t>(ni), INT_MIN));
            p.defineInt(kOfxParamPropMax, std::vector<int>(static_cast<size_t>(ni), INT_MAX));
            p.defineInt(kOfxParamPropDisplayMin, std::vector<int>(static_cast<size_t>(ni), INT_MIN));
            p.defineInt(kOfxParamPropDisplayMax, std::vector<int>(static_cast<size_t>(ni), INT_MAX));
        }
    }
    if (nd > 0) {
        p.defineDouble(kOfxParamPropDefault, std::vector<double>(static_cast<size_t>(nd), 0.0));
        // RGB and RGBA get a default but no range properties, unlike the plain double types.
        if (type != kOfxParamTypeRGB && type != kOfxParamTypeRGBA) {
            p.defineDouble(kOfxParamPropMin, std::vector<double>(static_cast<size_t>(nd), -DBL_MAX));
            p.defineDouble(kOfxParamPropMax, std::vector<double>(static_cast<size_t>(nd), DBL_MAX));
            p.defineDouble(kOfxParamPropDisplayMin, std::vector<double>(static_cast<size_t>(nd), -DBL_MAX));
            p.defineDouble(kOfxParamPropDisplayMax, std::vector<double>(static_cast<size_t>(nd), DBL_MAX));
        }
    }
    if (hasText(type)) p.defineString(kOfxParamPropDefault, {""});
    if (type == kOfxParamTypeString) p.defineString(kOfxParamPropStringMode, {kOfxParamStringIsSingleLine});
}

// Starting values for a plug-in descriptor, before the describe action lets the plug-in change
// them. Contexts, pixel depths and version start empty, so a plug-in that sets no depths leaves
// makeInstance to use its fallback.
void defineEffectDescriptorProps(PropertySet& p) {
    p.defineString(kOfxPropType, {kOfxTypeImageEffect});
    p.defineString(kOfxPropLabel, {""});
    p.defineString(kOfxPropShortLabel, {""});
    p.defineString(kOfxPropLongLabel, {""});
    p.defineInt(kOfxPropVersion, {}, 0);
    p.defineString(kOfxPropVersionLabel, {""});
    p.defineString(kOfxPropPluginDescription, {""});
    p.defineString(kOfxImageEffectPluginPropGrouping, {""});
    p.defineString(kOfxImageEffectPropSupportedContexts, {}, 0);
    p.defineString(kOfxImageEffectPropSupportedPixelDepths, {}, 0);
    p.defineInt(kOfxImageEffectPluginPropSingleInstance, {0});
    p.defineString(kOfxImageEffectPluginRenderThreadSafety, {kOfxImageEffectRenderInstanceSafe});
    p.defineInt(kOfxImageEffectPluginPropHostFrameThreading, {1});
    p.defineInt(kOfxImageEffectPropSupportsMultiResolution, {1});
    p.defineInt(kOfxImageEffectPropSupportsTiles, {1});
    p.defineInt(kOfxImageEffectPropTemporalClipAccess, {0});
    p.defineInt(kOfxImageEffectPluginPropFieldRenderTwiceAlways, {1});
    p.defineInt(kOfxImageEffectPropSupportsMultipleClipDepths, {0});
    p.defineInt(kOfxImageEffectPropSupportsMultipleClipPARs, {0});
}

// Starting values for a clip that a plug-in defines. The component list starts empty, and
// makeInstance later takes its first entry as the clip's format.
void defineClipDescriptorProps(PropertySet& p, const std::string& name) {
    p.defineString(kOfxPropType, {kOfxTypeClip});
    p.defineString(kOfxPropName, {name});
    p.defineString(kOfxPropLabel, {name});
    p.defineString(kOfxPropShortLabel, {name});
    p.defineString(kOfxPropLongLabel, {name});
    p.defineString(kOfxImageEffectPropSupportedComponents, {}, 0);
    p.defineInt(kOfxImageEffectPropTemporalClipAccess, {0});
    p.defineInt(kOfxImageClipPropOptional, {0});
    p.defineInt(kOfxImageClipPropIsMask, {0});
    p.defineInt(kOfxImageEffectPropSupportsTiles, {1});
}

// Keeps a clip's mapped and unmapped formats equal, since this host converts nothing between them.
// Premultiplication follows from the components: RGBA is reported as premultiplied and everything
// else as opaque. Both makeInstance and setClipImage go through here, so the five properties
// change together.
void setClipFormat(PropertySet& p, const std::string& depth, const std::string& components) {
    p.defineString(kOfxImageEffectPropPixelDepth, {depth});
    p.defineString(kOfxImageEffectPropComponents, {components});
    p.defineString(kOfxImageClipPropUnmappedPixelDepth, {depth});
    p.defineString(kOfxImageClipPropUnmappedComponents, {components});
    p.defineString(kOfxImageEffectPropPreMultiplication,
                   {components == kOfxImageComponentRGBA ? kOfxImagePreMultiplied : kOfxImageOpaque});
}

// Builds one log entry, such as "clipReleaseImage Source", or the bare function name when there is
// no argument. callsOf depends on the single space between the two parts.
std::string joinCall(const char* function, const char* argument) {
    std::string s = function;
    if (argument != nullptr) {
        s += ' ';
        s += argument;
    }
    return s;
}

}  // namespace

// Owns one loaded library and frees it on destruction. Copying is disabled because two owners
// would call FreeLibrary twice for one load.
struct Host::Module {
    HMODULE handle = nullptr;
    Module() = default;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    ~Module() {
        if (handle != nullptr) FreeLibrary(handle);
        handle = nullptr;
    }
};

// Linear search by exact name, giving null if there is no match. defineParam refuses duplicates,
// so the first match is the only one among parameters defined through it. The set keeps ownership
// of the result.
Param* ParamSet::find(const std::string& name) const {
    for (const auto& p : params)
        if (p->name == name) return p.get();
    return nullptr;
}

Clip* Effect::clip(const std::string& name) const {
    for (const auto& c : clips)
        if (c->name == name) return c.get();
    return nullptr;
}

Param* Effect::param(const std::string& name) const { return params.find(name); }

// The handle is simply the object's address, so effectFromHandle can recognise it by looking it up
// in effects_. The const_cast is needed because the OFX handle type has no const form.
OfxImageEffectHandle Effect::handle() const {
    return reinterpret_cast<OfxImageEffectHandle>(const_cast<Effect*>(this));
}

// Folder of the running executable as UTF-8, with its trailing separator kept so a file name can
// be appended directly: C:\tools\host.exe gives C:\tools\. A path without any separator gives an
// empty string.
std::string executableFolder() {
    // 32768 characters covers the longest path Windows supports, so no retry with a larger buffer
    // is needed.
    std::wstring path(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    path.resize(n);
    size_t slash = path.find_last_of(L"\\/");
    return narrow(slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1));
}

// The lock is held until the properties are filled, so another thread calling active() waits
// rather than seeing a half-built host. Plug-ins receive the address of hostRecord_, so the Host
// must stay at that address as long as they may use it.
Host::Host() : hostProps_(false) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    activeHost = this;
    hostRecord_.host = hostProps_.handle();
    hostRecord_.fetchSuite = &fetchSuiteEntry;
    fillHostProperties();
}

// Sends the pending destroy actions and then the unload action, in that order, because instances
// must be gone before their plug-in unloads. It does nothing without a successful load, and a
// second call is harmless since unload clears loaded_.
void Host::shutdown() {
    if (plugin_ == nullptr || !loaded_) return;
    for (auto& instance : instances_)
        if (instance->createCalls > instance->destroyCalls) destroyInstance(instance.get());
    unload();
}

// The order matters: the closing actions need both the objects and the library, so shutdown comes
// first and the library goes last. Lent images hold plain pointers to clips, so they are dropped
// before the instances that own those clips.
Host::~Host() {
    shutdown();
    {
        std::lock_guard<std::recursive_mutex> lock(hostMutex());
        images_.clear();
        instances_.clear();
        contextDescriptors_.clear();
        descriptor_.reset();
    }
    // Freed outside the lock because FreeLibrary can run the plug-in's own cleanup code. This host
    // is still the active one at that point, so a suite request made during cleanup still finds
    // it.
    module_.reset();
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    if (activeHost == this) activeHost = nullptr;
}

Host* Host::active() {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    return activeHost;
}

// What the plug-in can read about this host: the OFX API level 1.4, the pixel formats and contexts
// on offer, and which optional features are absent, such as overlays and clips of mixed depth. The
// entries only advertise; describeInContext doesn't compare its argument with the context list.
void Host::fillHostProperties() {
    PropertySet& p = hostProps_;
    p.defineString(kOfxPropType, {kOfxTypeImageEffectHost});
    p.defineString(kOfxPropName, {"org.vantorelle.ofxhost"});
    p.defineString(kOfxPropLabel, {"Vantorelle test host"});
    p.defineInt(kOfxPropAPIVersion, {1, 4});
    p.defineInt(kOfxPropVersion, {1, 0, 0});
    p.defineString(kOfxPropVersionLabel, {"1.0"});
    p.defineInt(kOfxImageEffectHostPropIsBackground, {0});
    p.defineInt(kOfxImageEffectPropSupportsOverlays, {0});
    p.defineInt(kOfxImageEffectPropSupportsMultiResolution, {1});
    p.defineInt(kOfxImageEffectPropSupportsTiles, {1});
    p.defineInt(kOfxImageEffectPropTemporalClipAccess, {1});
    p.defineString(kOfxImageEffectPropSupportedComponents,
                   {kOfxImageComponentRGBA, kOfxImageComponentRGB, kOfxImageComponentAlpha}, 0);
    p.defineString(kOfxImageEffectPropSupportedContexts,
                   {kOfxImageEffectContextFilter, kOfxImageEffectContextGeneral}, 0);
    p.defineString(kOfxImageEffectPropSupportedPixelDepths, {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat},
                   0);
    p.defineInt(kOfxImageEffectPropSupportsMultipleClipDepths, {0});
    p.defineInt(kOfxImageEffectPropSupportsMultipleClipPARs, {0});
    p.defineInt(kOfxImageEffectPropSetableFrameRate, {0});
    p.defineInt(kOfxImageEffectPropSetableFielding, {0});
}

// Loads a DLL and accepts it only if it exports the two functions OFX requires. The new module
// stays in a local until both are found, so a failure frees it and leaves the earlier module and
// plug-in selection as they were. The error pointer may be null.
bool Host::loadBinary(const std::string& path, std::string* error) {
    auto module = std::make_unique<Module>();
    module->handle = LoadLibraryW(widen(path).c_str());
    if (module->handle == nullptr) {
        if (error != nullptr) *error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    if (GetProcAddress(module->handle, "OfxGetNumberOfPlugins") == nullptr ||
        GetProcAddress(module->handle, "OfxGetPlugin") == nullptr) {
        if (error != nullptr) *error = path + " does not export OfxGetNumberOfPlugins and OfxGetPlugin";
        return false;
    }
    // Replacing module_ frees the library held before. plugin_ pointed into that library, so it
    // must be cleared and selectPlugin called again.
    module_ = std::move(module);
    plugin_ = nullptr;
    return true;
}

// Gives null before loadBinary has succeeded or when the export doesn't exist. Callers cast the
// result to the right function type and test it, which is how numberOfPlugins comes to return 0
// with nothing loaded.
void* Host::symbol(const char* name) const {
    if (module_ == nullptr) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(module_->handle, name));
}

int Host::numberOfPlugins() const {
    auto fn = reinterpret_cast<OfxGetNumberOfPluginsFn>(symbol("OfxGetNumberOfPlugins"));
    return fn != nullptr ? fn() : 0;
}

OfxPlugin* Host::getPlugin(int nth) const {
    auto fn = reinterpret_cast<OfxGetPluginFn>(symbol("OfxGetPlugin"));
    return fn != nullptr ? fn(nth) : nullptr;
}

// Makes one plug-in the target of later actions. It hands over the host, checks the index and
// checks the record before storing plugin_, so a failure keeps the earlier selection. Valid
// indexes run from 0 to numberOfPlugins() - 1; with two plug-ins, 2 is refused.
bool Host::selectPlugin(int nth, std::string* error) {
    // The OfxSetHost export is optional, so its absence is no error, but an answer other than
    // kOfxStatOK stops the selection. It comes before the count because a binary may decide what
    // to offer once it knows the host.
    if (!faults.skipSetHost) {
        auto setHost = reinterpret_cast<OfxSetHostFn>(symbol("OfxSetHost"));
        if (setHost != nullptr && setHost(&hostRecord_) != kOfxStatOK) {
            if (error != nullptr) *error = "OfxSetHost declined this host";
            return false;
        }
    }
    if (nth < 0 || nth >= numberOfPlugins()) {
        if (error != nullptr) *error = "no plug-in " + std::to_string(nth);
        return false;
    }
    OfxPlugin* plugin = getPlugin(nth);
    if (plugin == nullptr || plugin->mainEntry == nullptr) {
        if (error != nullptr) *error = "OfxGetPlugin(" + std::to_string(nth) + ") gave no usable record";
        return false;
    }
    plugin_ = plugin;
    // The second way of passing the host, through the plug-in's own record. It has to happen
    // before the load action, as that is where plug-ins normally begin fetching suites.
    if (!faults.skipSetHost && plugin->setHost != nullptr) plugin->setHost(&hostRecord_);
    return true;
}

// Looks up a suite table by name for the plug-in. The request is logged before anything is
// checked, so refused ones show up in fetchedSuites too, and a null name is stored as an empty
// string. Only version 1 exists: asking for version 2 of the property suite gives null.
const void* Host::fetchSuite(const char* name, int version) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    const std::string suite = name != nullptr ? name : "";
    fetchedSuites.emplace_back(suite, version);
    recordCall("fetchSuite", name);
    if (version != 1) return nullptr;
    if (suite == kOfxPropertySuite) return faults.noPropertySuite ? nullptr : propertySuiteV1();
    if (suite == kOfxImageEffectSuite) {
        if (faults.noImageEffectSuite) return nullptr;
        // This fault offers the suite from a table without getParamSet, so the plug-in meets a
        // missing member rather than a missing suite.
        return faults.noGetParamSetMember ? imageEffectSuiteV1WithoutGetParamSet() : imageEffectSuiteV1();
    }
    if (suite == kOfxParameterSuite) return faults.noParameterSuite ? nullptr : parameterSuiteV1();
    return nullptr;
}

// Appends to calls_ only while recordCalls is on. It takes no lock itself, so the caller should
// already hold hostMutex, as fetchSuite does.
void Host::recordCall(const char* function, const char* argument) {
    if (recordCalls) calls_.push_back(joinCall(function, argument));
}

// Collects the arguments logged for one function, oldest first. "clipReleaseImage Source" yields
// "Source", and an entry without an argument yields an empty string, so the result's size is still
// the number of calls.
std::vector<std::string> Host::callsOf(const std::string& function) const {
    std::vector<std::string> out;
    for (const std::string& c : calls_) {
        if (c == function) {
            out.emplace_back();
        } else if (c.size() > function.size() && c.compare(0, function.size(), function) == 0 &&
                   c[function.size()] == ' ') {
            out.push_back(c.substr(function.size() + 1));
        }
    }
    return out;
}

void Host::clearLogs() {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    actions_.clear();
    calls_.clear();
    fetchedSuites.clear();
}

// The one place where actions reach the plug-in. The action is logged before the check for a
// plug-in, so attempts made with none selected appear in actions_ as well and return
// kOfxStatErrFatal.
OfxStatus Host::callAction(const char* action, const void* handle, OfxPropertySetHandle inArgs,
                           OfxPropertySetHandle outArgs) {
    {
        std::lock_guard<std::recursive_mutex> lock(hostMutex());
        actions_.push_back(action);
    }
    if (plugin_ == nullptr || plugin_->mainEntry == nullptr) return kOfxStatErrFatal;
    // Not under the host lock: the plug-in calls back into the suites, maybe from other threads.
    return plugin_->mainEntry(action, handle, inArgs, outArgs);
}

// Remembers success in loaded_, which decides whether shutdown has anything to undo. Only
// kOfxStatOK sets it.
OfxStatus Host::load() {
    OfxStatus st = callAction(kOfxActionLoad, nullptr, nullptr, nullptr);
    loaded_ = st == kOfxStatOK;
    return st;
}

// The flag is cleared before the action goes out, so shutdown won't send a second unload, whatever
// the plug-in answers.
OfxStatus Host::unload() {
    loaded_ = false;
    return callAction(kOfxActionUnload, nullptr, nullptr, nullptr);
}

// Creates an effect and registers its address and that of its parameter set, so that handles to
// them are accepted. The constructor flag is true only for instances, and only while the
// refuseNewInstanceProperties fault is off. The caller must hold the lock, and must call forget
// before destroying the effect while the host lives on.
std::unique_ptr<Effect> Host::newEffect(EffectKind kind, const std::string& context) {
    auto effect = std::make_unique<Effect>(kind == EffectKind::Instance && !faults.refuseNewInstanceProperties);
    effect->kind = kind;
    effect->context = context;
    effects_.insert(effect.get());
    paramSets_.insert(&effect->params);
    return effect;
}

// Removes an effect, its parameter set, clips and parameters from the handle tables. It must run
// while the effect still exists, because it walks the effect's own lists; left behind, those
// addresses would go on passing as valid handles.
void Host::forget(const Effect& effect) {
    effects_.erase(&effect);
    paramSets_.erase(&effect.params);
    for (const auto& c : effect.clips) clips_.erase(c.get());
    for (const auto& p : effect.params.params) params_.erase(p.get());
}

// Starts a fresh descriptor each time, dropping the handles of the previous one first. The lock
// ends before the action so that the plug-in can call the suites from any thread while it
// describes itself.
OfxStatus Host::describe() {
    {
        std::lock_guard<std::recursive_mutex> lock(hostMutex());
        if (descriptor_ != nullptr) forget(*descriptor_);
        descriptor_ = newEffect(EffectKind::Descriptor, "");
        defineEffectDescriptorProps(descriptor_->props);
    }
    return callAction(kOfxActionDescribe, descriptor_.get(), nullptr, nullptr);
}

Effect* Host::contextDescriptor(const std::string& context) const {
    for (const auto& d : contextDescriptors_)
        if (d->context == context) return d.get();
    return nullptr;
}

// Builds the descriptor for one context and lets the plug-in define its clips and parameters on
// it. It starts as a copy of the main descriptor's properties, so describe normally comes first;
// without it, plain defaults are used.
OfxStatus Host::describeInContext(const std::string& context) {
    Effect* desc = nullptr;
    PropertySet inArgs(true);
    {
        std::lock_guard<std::recursive_mutex> lock(hostMutex());
        auto effect = newEffect(EffectKind::ContextDescriptor, context);
        if (descriptor_ != nullptr)
            effect->props.copyFrom(descriptor_->props);
        else
            defineEffectDescriptorProps(effect->props);
        effect->props.defineString(kOfxImageEffectPropContext, {context});
        // A repeated context replaces its old descriptor in place, so there is at most one per
        // context and effect is moved from at most once. Existing instances are unaffected,
        // because makeInstance copied what they need.
        for (auto& d : contextDescriptors_) {
            if (d->context == context) {
                forget(*d);
                d = std::move(effect);
                desc = d.get();
            }
        }
        if (desc == nullptr) {
            contextDescriptors_.push_back(std::move(effect));
            desc = contextDescriptors_.back().get();
        }
        inArgs.defineString(kOfxImageEffectPropContext, {context});
    }
    return callAction(kOfxImageEffectActionDescribeInContext, desc, inArgs.handle(), nullptr);
}

// Builds an instance from the context's descriptor without telling the plug-in; createInstance
// sends the action. It returns null if describeInContext hasn't been run for this context.
// instances_ owns the result, and the pointer stays valid as more instances are added because each
// one is held through its own unique_ptr.
Effect* Host::makeInstance(const std::string& context) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    const Effect* desc = contextDescriptor(context);
    if (desc == nullptr) return nullptr;
    auto inst = newEffect(EffectKind::Instance, context);
    PropertySet& p = inst->props;
    p.defineString(kOfxPropType, {kOfxTypeImageEffectInstance});
    p.defineString(kOfxImageEffectPropContext, {context});
    p.defineInt(kOfxPropIsInteractive, {0});
    p.definePointer(kOfxPropInstanceData, {nullptr});
    p.defineDouble(kOfxImageEffectPropProjectSize, {1920.0, 1080.0});
    p.defineDouble(kOfxImageEffectPropProjectOffset, {0.0, 0.0});
    p.defineDouble(kOfxImageEffectPropProjectExtent, {1920.0, 1080.0});
    p.defineDouble(kOfxImageEffectPropProjectPixelAspectRatio, {1.0});
    // 100 frames at 25 per second, matching the clips' frame range below, which runs from 0 to 99
    // inclusive.
    p.defineDouble(kOfxImageEffectInstancePropEffectDuration, {100.0});
    p.defineInt(kOfxImageEffectInstancePropSequentialRender, {0});
    p.defineDouble(kOfxImageEffectPropFrameRate, {25.0});
    p.defineInt(kOfxImageEffectPropSupportsTiles, {desc->props.intAt(kOfxImageEffectPropSupportsTiles, 0, 1)});

    // The first depth the plug-in listed becomes the clip format, so a list of float then byte
    // gives float. With no list, the fallback is byte, and likewise RGBA for components.
    // setClipImage replaces this with the real image's format.
    const std::vector<std::string> depths = desc->props.strings(kOfxImageEffectPropSupportedPixelDepths);
    for (const auto& dc : desc->clips) {
        auto clip = std::make_unique<Clip>();
        clip->name = dc->name;
        clip->props.copyFrom(dc->props);
        const std::vector<std::string> comps = dc->props.strings(kOfxImageEffectPropSupportedComponents);
        setClipFormat(clip->props, depths.empty() ? kOfxBitDepthByte : depths.front(),
                      comps.empty() ? kOfxImageComponentRGBA : comps.front());
        // Each clip is reported as connected, even an optional one or one with no image yet. In
        // the latter case acquireImage answers kOfxStatFailed.
        clip->props.defineInt(kOfxImageClipPropConnected, {1});
        clip->props.defineDouble(kOfxImagePropPixelAspectRatio, {1.0});
        clip->props.defineDouble(kOfxImageEffectPropFrameRate, {25.0});
        clip->props.defineDouble(kOfxImageEffectPropFrameRange, {0.0, 99.0});
        clip->props.defineString(kOfxImageClipPropFieldOrder, {kOfxImageFieldNone});
        clip->props.defineInt(kOfxImageClipPropContinuousSamples, {0});
        clips_.insert(clip.get());
        inst->clips.push_back(std::move(clip));
    }
    for (const auto& dp : desc->params.params) {
        auto param = std::make_unique<Param>();
        param->name = dp->name;
        param->type = dp->type;
        param->isInstance = true;
        param->props.copyFrom(dp->props);
        param->props.defineString(kOfxPropType, {kOfxTypeParameterInstance});
        // The current value starts as a copy of the descriptor's default, so an Integer2D default
        // of {3, 4} gives ints = {3, 4}. Later setParam calls change only this copy.
        param->ints = dp->props.ints(kOfxParamPropDefault);
        param->doubles = dp->props.doubles(kOfxParamPropDefault);
        if (hasText(dp->type)) param->text = dp->props.stringAt(kOfxParamPropDefault);
        params_.insert(param.get());
        inst->params.params.push_back(std::move(param));
    }
    instances_.push_back(std::move(inst));
    return instances_.back().get();
}

// The count goes up before the action is sent. shutdown compares it with destroyCalls to find the
// instances that still need a destroy action.
OfxStatus Host::createInstance(Effect* instance) {
    if (instance == nullptr) return kOfxStatErrBadHandle;
    ++instance->createCalls;
    return callAction(kOfxActionCreateInstance, instance, nullptr, nullptr);
}

// Builds and announces an instance in one step. The pointer comes back even if the plug-in refused
// the action, so callers should check status; null means the context was never described, reported
// as kOfxStatErrValue.
Effect* Host::createInstance(const std::string& context, OfxStatus* status) {
    Effect* inst = makeInstance(context);
    OfxStatus st = inst != nullptr ? createInstance(inst) : kOfxStatErrValue;
    if (status != nullptr) *status = st;
    return inst;
}

// Only sends the action. The object stays in instances_ with its handles registered, so its
// counters can still be read afterwards.
OfxStatus Host::destroyInstance(Effect* instance) {
    if (instance == nullptr) return kOfxStatErrBadHandle;
    ++instance->destroyCalls;
    return callAction(kOfxActionDestroyInstance, instance, nullptr, nullptr);
}

// Common path for change notices. With wrap set, the notice is enclosed in begin and end actions
// that carry just the reason, and the end goes out even if the middle one fails. The returned
// status is that of the middle action alone.
OfxStatus Host::sendInstanceChanged(Effect* instance, const std::string& type, const std::string& name,
                                    const std::string& reason, double time, bool wrap) {
    PropertySet reasonArgs(true);
    PropertySet args(true);
    {
        std::lock_guard<std::recursive_mutex> lock(hostMutex());
        reasonArgs.defineString(kOfxPropChangeReason, {reason});
        // An omitted argument is left undefined rather than set to zero, so the plug-in's attempt
        // to read it fails the way it would on a host that doesn't supply it.
        const std::set<std::string>& omit = faults.omitInstanceChangedArgs;
        if (!omit.count(kOfxPropType)) args.defineString(kOfxPropType, {type});
        if (!omit.count(kOfxPropName)) args.defineString(kOfxPropName, {name});
        if (!omit.count(kOfxPropChangeReason)) args.defineString(kOfxPropChangeReason, {reason});
        if (!omit.count(kOfxPropTime)) args.defineDouble(kOfxPropTime, {time});
        if (!omit.count(kOfxImageEffectPropRenderScale)) args.defineDouble(kOfxImageEffectPropRenderScale, {1.0, 1.0});
    }
    if (wrap) callAction(kOfxActionBeginInstanceChanged, instance, reasonArgs.handle(), nullptr);
    OfxStatus st = callAction(kOfxActionInstanceChanged, instance,
                              faults.nullInstanceChangedArgs ? nullptr : args.handle(), nullptr);
    if (wrap) callAction(kOfxActionEndInstanceChanged, instance, reasonArgs.handle(), nullptr);
    return st;
}

OfxStatus Host::instanceChanged(Effect* instance, const std::string& type, const std::string& name,
                                const std::string& reason, double time) {
    return sendInstanceChanged(instance, type, name, reason, time, false);
}

// Announces a user edit but changes no value. Call one of the setParam functions first, so that
// the plug-in reads the new value when notified.
OfxStatus Host::paramChanged(Effect* instance, const std::string& name, double time) {
    return sendInstanceChanged(instance, kOfxTypeParameter, name, kOfxChangeUserEdited, time, true);
}

// A push button has no value to set, so pressing it amounts to the change notice alone.
OfxStatus Host::pressButton(Effect* instance, const std::string& name, double time) {
    return paramChanged(instance, name, time);
}

// Sends a single render action with arguments taken from r. The begin and end sequence actions are
// left to the caller. The argument set is local, so its handle is good only until the action
// returns.
OfxStatus Host::render(Effect* instance, const RenderArgs& r) {
    PropertySet args(true);
    {
        std::lock_guard<std::recursive_mutex> lock(hostMutex());
        const std::set<std::string>& omit = faults.omitRenderArgs;
        if (!omit.count(kOfxPropTime)) args.defineDouble(kOfxPropTime, {r.time});
        if (!omit.count(kOfxImageEffectPropFieldToRender)) args.defineString(kOfxImageEffectPropFieldToRender, {r.field});
        // The window is in pixels, in the order x1, y1, x2, y2, where the OFX upper bounds are
        // exclusive: {0, 0, 64, 32} covers 64 by 32 pixels.
        if (!omit.count(kOfxImageEffectPropRenderWindow))
            args.defineInt(kOfxImageEffectPropRenderWindow, {r.window.x1, r.window.y1, r.window.x2, r.window.y2});
        if (!omit.count(kOfxImageEffectPropRenderScale))
            args.defineDouble(kOfxImageEffectPropRenderScale, {r.renderScale.x, r.renderScale.y});
        if (!omit.count(kOfxImageEffectPropSequentialRenderStatus))
            args.defineInt(kOfxImageEffectPropSequentialRenderStatus, {r.sequentialRender});
        if (!omit.count(kOfxImageEffectPropInteractiveRenderStatus))
            args.defineInt(kOfxImageEffectPropInteractiveRenderStatus, {r.interactiveRender});
        if (!omit.count(kOfxImageEffectPropRenderQualityDraft))
            args.defineInt(kOfxImageEffectPropRenderQualityDraft, {r.draft});
    }
    return callAction(kOfxImageEffectActionRender, instance, faults.nullRenderArgs ? nullptr : args.handle(), nullptr);
}

// Opens a run of renders over frames first to last, at a step of 1 and full scale. Close it with
// endSequenceRender using the same range, since nothing here remembers it.
OfxStatus Host::beginSequenceRender(Effect* instance, double first, double last) {
    PropertySet args(true);
    args.defineDouble(kOfxImageEffectPropFrameRange, {first, last});
    args.defineDouble(kOfxImageEffectPropFrameStep, {1.0});
    args.defineInt(kOfxPropIsInteractive, {0});
    args.defineDouble(kOfxImageEffectPropRenderScale, {1.0, 1.0});
    args.defineInt(kOfxImageEffectPropSequentialRenderStatus, {1});
    args.defineInt(kOfxImageEffectPropInteractiveRenderStatus, {0});
    return callAction(kOfxImageEffectActionBeginSequenceRender, instance, args.handle(), nullptr);
}

OfxStatus Host::endSequenceRender(Effect* instance, double first, double last) {
    PropertySet args(true);
    args.defineDouble(kOfxImageEffectPropFrameRange, {first, last});
    args.defineDouble(kOfxImageEffectPropFrameStep, {1.0});
    args.defineInt(kOfxPropIsInteractive, {0});
    args.defineDouble(kOfxImageEffectPropRenderScale, {1.0, 1.0});
    args.defineInt(kOfxImageEffectPropSequentialRenderStatus, {1});
    args.defineInt(kOfxImageEffectPropInteractiveRenderStatus, {0});
    return callAction(kOfxImageEffectActionEndSequenceRender, instance, args.handle(), nullptr);
}

// Sets the first integer component only: 9 written to {3, 4} leaves {9, 4}. The test is whether
// the parameter holds integers, so choices are accepted too. Limits aren't applied, and the
// plug-in isn't told until paramChanged is called.
bool Host::setParamInt(Effect* instance, const std::string& name, int value) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    Param* p = instance != nullptr ? instance->param(name) : nullptr;
    if (p == nullptr || p->ints.empty()) return false;
    p->ints[0] = value;
    return true;
}

// Stricter than setParamInt: the type must be boolean, and the stored value is exactly 0 or 1.
bool Host::setParamBool(Effect* instance, const std::string& name, bool value) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    Param* p = instance != nullptr ? instance->param(name) : nullptr;
    if (p == nullptr || p->type != kOfxParamTypeBoolean) return false;
    p->ints[0] = value ? 1 : 0;
    return true;
}

// Like setParamInt but for doubles, so on an RGBA parameter it changes red and leaves the other
// three components alone.
bool Host::setParamDouble(Effect* instance, const std::string& name, double value) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    Param* p = instance != nullptr ? instance->param(name) : nullptr;
    if (p == nullptr || p->doubles.empty()) return false;
    p->doubles[0] = value;
    return true;
}

bool Host::setParamString(Effect* instance, const std::string& name, const std::string& value) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    Param* p = instance != nullptr ? instance->param(name) : nullptr;
    if (p == nullptr || !hasText(p->type)) return false;
    p->text = value;
    return true;
}

// Attaches an image to a clip and makes the clip's format properties agree with it. Only the
// description is copied, not the pixels, so the caller must keep the pixel memory alive while the
// plug-in may read or write it.
bool Host::setClipImage(Effect* instance, const std::string& clipName, const ImageDesc& image) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    Clip* clip = instance != nullptr ? instance->clip(clipName) : nullptr;
    if (clip == nullptr) return false;
    clip->image = image;
    clip->hasImage = true;
    setClipFormat(clip->props, image.depth, image.components);
    return true;
}

// Stops further acquires but leaves the clip's format properties and any images already lent out
// untouched. An unknown clip or null instance is ignored.
void Host::clearClipImage(Effect* instance, const std::string& clipName) {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    Clip* clip = instance != nullptr ? instance->clip(clipName) : nullptr;
    if (clip != nullptr) clip->hasImage = false;
}

// Images acquired and not yet released. A count above zero after a render shows that the plug-in
// kept one.
int Host::liveImageCount() const {
    std::lock_guard<std::recursive_mutex> lock(hostMutex());
    return static_cast<int>(images_.size());
}

// Checks the address against the registered effects before it is cast, so an unknown or stale
// pointer is never dereferenced and gives null. The clip, param and param-set versions work alike,
// each with its own set, so a clip handle passed as an effect is refused.
Effect* Host::effectFromHandle(const void* handle) const {
    return effects_.count(handle) ? static_cast<Effect*>(const_cast<void*>(handle)) : nullptr;
}

Clip* Host::clipFromHandle(const void* handle) const {
    return clips_.count(handle) ? static_cast<Clip*>(const_cast<void*>(handle)) : nullptr;
}

Param* Host::paramFromHandle(const void* handle) const {
    return params_.count(handle) ? static_cast<Param*>(const_cast<void*>(handle)) : nullptr;
}

ParamSet* Host::paramSetFromHandle(const void* handle) const {
    return paramSets_.count(handle) ? static_cast<ParamSet*>(const_cast<void*>(handle)) : nullptr;
}

// Tells whether a parameter set belongs to an instance by comparing addresses. defineParam needs
// this because it receives only the set, not the effect around it.
bool Host::ownedByInstance(const ParamSet* set) const {
    for (const auto& inst : instances_)
        if (&inst->params == set) return true;
    return false;
}

// Adds a clip to a descriptor; instances can't gain clips. The handle written to props stays valid
// after the move into clips, because only ownership moves and not the Clip itself. props may be
// null if the plug-in doesn't want it.
OfxStatus Host::defineClip(Effect* descriptor, const char* name, OfxPropertySetHandle* props) {
    if (descriptor == nullptr || descriptor->kind == EffectKind::Instance) return kOfxStatErrBadHandle;
    if (name == nullptr) return kOfxStatErrValue;
    if (descriptor->clip(name) != nullptr) return kOfxStatErrExists;
    auto clip = std::make_unique<Clip>();
    clip->name = name;
    defineClipDescriptorProps(clip->props, name);
    if (props != nullptr) *props = clip->props.handle();
    clips_.insert(clip.get());
    descriptor->clips.push_back(std::move(clip));
    return kOfxStatOK;
}

// Adds a parameter to a descriptor's set. The checks run in a fixed order, so a duplicate name
// with an unknown type reports kOfxStatErrExists rather than kOfxStatErrUnknown. makeInstance
// fills its sets directly, since this function refuses those of instances.
OfxStatus Host::defineParam(ParamSet* set, const char* type, const char* name, OfxPropertySetHandle* props) {
    if (set == nullptr || ownedByInstance(set)) return kOfxStatErrBadHandle;
    if (type == nullptr || name == nullptr) return kOfxStatErrValue;
    if (set->find(name) != nullptr) return kOfxStatErrExists;
    if (!knownParamType(type)) return kOfxStatErrUnknown;
    auto param = std::make_unique<Param>();
    param->name = name;
    param->type = type;
    defineParamDescriptorProps(param->props, type, name);
    if (props != nullptr) *props = param->props.handle();
    params_.insert(param.get());
    set->params.push_back(std::move(param));
    return kOfxStatOK;
}

// Lends the clip's image as a new property set that lives in images_ until releaseImage. Repeated
// acquires give separate handles onto the same pixels. clip and image must not be null, and the
// caller must hold the lock.
OfxStatus Host::acquireImage(Clip* clip, double time, OfxPropertySetHandle* image) {
    if (!clip->hasImage) return kOfxStatFailed;
    const ImageDesc& d = clip->image;
    LentImage lent;
    lent.props = std::make_unique<PropertySet>(false);
    lent.clip = clip;
    PropertySet& p = *lent.props;
    p.defineString(kOfxPropType, {kOfxTypeImage});
    p.definePointer(kOfxImagePropData, {d.data});
    p.defineInt(kOfxImagePropBounds, {d.bounds.x1, d.bounds.y1, d.bounds.x2, d.bounds.y2});
    p.defineInt(kOfxImagePropRegionOfDefinition, {d.bounds.x1, d.bounds.y1, d.bounds.x2, d.bounds.y2});
    p.defineInt(kOfxImagePropRowBytes, {d.rowBytes});
    p.defineString(kOfxImageEffectPropPixelDepth, {d.depth});
    p.defineString(kOfxImageEffectPropComponents, {d.components});
    p.defineString(kOfxImageEffectPropPreMultiplication,
                   {d.components == kOfxImageComponentRGBA ? kOfxImagePreMultiplied : kOfxImageOpaque});
    p.defineDouble(kOfxImagePropPixelAspectRatio, {1.0});
    p.defineDouble(kOfxImageEffectPropRenderScale, {1.0, 1.0});
    p.defineString(kOfxImagePropField, {kOfxImageFieldNone});
    p.defineString(kOfxImagePropUniqueIdentifier,
                   {clip->name + "#" + std::to_string(clip->imagesAcquired) + "@" + std::to_string(time)});
    // Faults are applied last, since a property removed earlier would be put back by the
    // definitions above.
    for (const std::string& name : d.omit) p.remove(name);
    *image = p.handle();
    ++clip->imagesAcquired;
    clip->imageTimes.push_back(time);
    // Moving the entry doesn't move the property set, which sits on the heap, so the handle
    // already given out stays correct.
    images_.push_back(std::move(lent));
    return kOfxStatOK;
}

// Takes back an image lent by acquireImage, matched by its handle. A handle that isn't on loan,
// such as one released twice, is logged without a clip name and counted in badReleases_.
OfxStatus Host::releaseImage(OfxPropertySetHandle image) {
    auto it = std::find_if(images_.begin(), images_.end(),
                           [image](const LentImage& l) { return l.props->handle() == image; });
    if (it == images_.end()) {
        recordCall("clipReleaseImage", nullptr);
        ++badReleases_;
        return kOfxStatErrBadHandle;
    }
    // The clip is reached through the entry, so logging and counting must come before the erase,
    // which destroys the property set and ends the handle.
    recordCall("clipReleaseImage", it->clip->name.c_str());
    ++it->clip->imagesReleased;
    images_.erase(it);
    return kOfxStatOK;
}

// Readable status names for messages. Any value outside the list gives a fixed text, so the result
// is never null, and the strings are literals that need no freeing.
const char* statusName(OfxStatus status) {
    switch (status) {
        case kOfxStatOK: return "kOfxStatOK";
        case kOfxStatFailed: return "kOfxStatFailed";
        case kOfxStatErrFatal: return "kOfxStatErrFatal";
        case kOfxStatErrUnknown: return "kOfxStatErrUnknown";
        case kOfxStatErrMissingHostFeature: return "kOfxStatErrMissingHostFeature";
        case kOfxStatErrUnsupported: return "kOfxStatErrUnsupported";
        case kOfxStatErrExists: return "kOfxStatErrExists";
        case kOfxStatErrFormat: return "kOfxStatErrFormat";
        case kOfxStatErrMemory: return "kOfxStatErrMemory";
        case kOfxStatErrBadHandle: return "kOfxStatErrBadHandle";
        case kOfxStatErrBadIndex: return "kOfxStatErrBadIndex";
        case kOfxStatErrValue: return "kOfxStatErrValue";
        case kOfxStatReplyYes: return "kOfxStatReplyYes";
        case kOfxStatReplyNo: return "kOfxStatReplyNo";
        case kOfxStatReplyDefault: return "kOfxStatReplyDefault";
        case kOfxStatErrImageFormat: return "kOfxStatErrImageFormat";
        default: return "unknown status";
    }
}

}  // namespace ofxhost
