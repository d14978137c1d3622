// A small OpenFX host for tests and for running an effect on image files: loads a plug-in
// binary, offers the property, image-effect and parameter suites (version 1) and drives the
// actions. One Host is active at a time in a process (the suites reach it through a global).
#pragma once

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ofxCore.h"
#include "ofxImageEffect.h"
#include "ofxParam.h"
#include "ofxProperty.h"
#include "ofx_host/image_buffer.h"
#include "ofx_host/property_set.h"

namespace ofxhost {

// Ways to take host features away or make host calls fail, so a plug-in's failure paths can be
// driven against the real binary. Names are parameter or clip names as the plug-in uses them.
struct FaultInjection {
    bool skipSetHost = false;          // the plug-in record's setHost (and OfxSetHost) is not called
    bool noPropertySuite = false;      // fetchSuite answers null for the suite
    bool noImageEffectSuite = false;
    bool noParameterSuite = false;
    bool noGetParamSetMember = false;  // the image-effect suite's getParamSet member is null
    bool failGetParamSet = false;      // getParamSet gives kOfxStatFailed and a null set
    bool failInstanceGetPropertySet = false;  // getPropertySet on an instance gives kOfxStatFailed
    bool refuseNewInstanceProperties = false; // the instance set refuses properties it does not hold
    std::set<std::string> failParamDefine;    // paramDefine gives kOfxStatFailed, no property set
    std::set<std::string> failParamGetHandle; // paramGetHandle gives kOfxStatErrUnknown, null handle
    std::set<std::string> failParamGetValue;  // paramGetValue(AtTime) gives kOfxStatFailed
    std::set<std::string> failClipGetHandle;  // clipGetHandle gives kOfxStatErrUnknown, null handle
    std::set<std::string> failClipGetImage;   // clipGetImage gives kOfxStatFailed, null image
    std::set<std::string> nullClipImage;      // clipGetImage gives kOfxStatOK with a null image
    std::set<std::string> omitRenderArgs;     // properties left out of render's inArgs
    std::set<std::string> omitInstanceChangedArgs;
    bool nullRenderArgs = false;              // render gets null inArgs
    bool nullInstanceChangedArgs = false;
};

struct Param {
    std::string name;
    std::string type;  // kOfxParamType...
    PropertySet props;
    // The value: ints for integer, choice and boolean kinds, doubles for double, RGB(A) and 2D/3D
    // double kinds, text for string and custom; push buttons, groups and pages have none.
    std::vector<int> ints;
    std::vector<double> doubles;
    std::string text;
    bool isInstance = false;  // descriptor parameters have no value
    int getValueCalls = 0;  // paramGetValue and paramGetValueAtTime, successful or not
    int setValueCalls = 0;
    Param() : props(false) {}
};

struct ParamSet {
    PropertySet props{true};
    std::vector<std::unique_ptr<Param>> params;  // in definition order
    Param* find(const std::string& name) const;
};

struct Clip {
    std::string name;
    PropertySet props;
    bool hasImage = false;
    ImageDesc image;  // what clipGetImage hands out on an instance
    int imagesAcquired = 0;  // successful clipGetImage calls
    int imagesReleased = 0;  // clipReleaseImage calls for images of this clip
    std::vector<double> imageTimes;  // the time of every clipGetImage call
    Clip() : props(false) {}
};

enum class EffectKind { Descriptor, ContextDescriptor, Instance };

// A descriptor (describe), a context descriptor (describe-in-context) or an instance; its
// address is the OfxImageEffectHandle that the plug-in sees.
struct Effect {
    EffectKind kind = EffectKind::Descriptor;
    std::string context;
    PropertySet props;
    ParamSet params;
    std::vector<std::unique_ptr<Clip>> clips;  // in definition order
    int createCalls = 0;
    int destroyCalls = 0;
    explicit Effect(bool acceptsNewProps) : props(acceptsNewProps) {}
    Clip* clip(const std::string& name) const;
    Param* param(const std::string& name) const;
    OfxImageEffectHandle handle() const;
};

struct RenderArgs {
    double time = 0.0;
    OfxRectI window{0, 0, 0, 0};
    OfxPointD renderScale{1.0, 1.0};
    std::string field = kOfxImageFieldNone;
    int sequentialRender = 0;
    int interactiveRender = 0;
    int draft = 0;
};

// One exported symbol of a PE binary.
struct DllExport {
    unsigned ordinal;
    std::string name;  // empty for an export by ordinal only
};
// Reads the export table of a DLL file without loading it; false when it cannot be read.
bool readDllExports(const std::string& path, std::vector<DllExport>* exports, std::string* error);

// Paths of the program's own folder (where the build puts every binary), ending in a separator.
std::string executableFolder();

class Host {
public:
    Host();
    ~Host();  // shutdown(), then frees the binary
    // Sends destroy-instance for every instance created and not destroyed, then unload, when the
    // last load succeeded and no unload was sent since.
    void shutdown();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    static Host* active();

    FaultInjection faults;
    bool recordCalls = true;  // keep calls() (off for long runs)

    // Binary. loadBinary loads the file (UTF-8 path) and finds its entry points; selectPlugin
    // takes plug-in nth (OfxGetPlugin), hands over the host record (OfxSetHost first when the
    // binary exports it, then the record's setHost) and keeps it for the actions.
    bool loadBinary(const std::string& path, std::string* error = nullptr);
    int numberOfPlugins() const;
    OfxPlugin* getPlugin(int nth) const;
    bool selectPlugin(int nth = 0, std::string* error = nullptr);
    const OfxPlugin* plugin() const { return plugin_; }
    void* symbol(const char* name) const;

    // The host record and suites as the plug-in receives them.
    OfxHost* hostRecord() { return &hostRecord_; }
    PropertySet& hostProperties() { return hostProps_; }
    const void* fetchSuite(const char* name, int version);

    // Actions, in the standard order. Every action goes through callAction.
    OfxStatus callAction(const char* action, const void* handle, OfxPropertySetHandle inArgs,
                         OfxPropertySetHandle outArgs);
    OfxStatus load();
    OfxStatus describe();
    OfxStatus describeInContext(const std::string& context);
    // Builds an instance of a described context on the host side only (no action): its clips
    // and parameters (at their defaults) follow the context descriptor.
    Effect* makeInstance(const std::string& context);
    OfxStatus createInstance(Effect* instance);
    Effect* createInstance(const std::string& context, OfxStatus* status = nullptr);
    // Sends the action; the host keeps the instance's objects, so it may be sent again.
    OfxStatus destroyInstance(Effect* instance);
    OfxStatus instanceChanged(Effect* instance, const std::string& type, const std::string& name,
                              const std::string& reason = kOfxChangeUserEdited, double time = 0.0);
    // Begin-instance-changed, instance-changed for a parameter, end-instance-changed; returns the
    // status of instance-changed.
    OfxStatus paramChanged(Effect* instance, const std::string& name, double time = 0.0);
    OfxStatus pressButton(Effect* instance, const std::string& name, double time = 0.0);
    OfxStatus render(Effect* instance, const RenderArgs& args);
    OfxStatus beginSequenceRender(Effect* instance, double first, double last);
    OfxStatus endSequenceRender(Effect* instance, double first, double last);
    OfxStatus unload();

    Effect* descriptor() const { return descriptor_.get(); }
    Effect* contextDescriptor(const std::string& context) const;
    const std::vector<std::unique_ptr<Effect>>& instances() const { return instances_; }

    // Parameter values as a user would set them (no range applied). False for an unknown name
    // or a value kind the parameter does not have.
    bool setParamInt(Effect* instance, const std::string& name, int value);
    bool setParamDouble(Effect* instance, const std::string& name, double value);
    bool setParamString(Effect* instance, const std::string& name, const std::string& value);
    bool setParamBool(Effect* instance, const std::string& name, bool value);

    // The image a clip of the instance lends on clipGetImage; also sets the clip's depth and
    // components. The memory stays the caller's.
    bool setClipImage(Effect* instance, const std::string& clip, const ImageDesc& image);
    void clearClipImage(Effect* instance, const std::string& clip);

    // Images handed out and not released, and releases of handles that were not live images.
    int liveImageCount() const;
    int badReleaseCount() const { return badReleases_; }

    // Every action sent, and (with recordCalls) every suite call as "function argument" (the
    // property, parameter, clip or suite name), in order.
    const std::vector<std::string>& actions() const { return actions_; }
    const std::vector<std::string>& calls() const { return calls_; }
    std::vector<std::string> callsOf(const std::string& function) const;  // arguments only
    void clearLogs();
    std::vector<std::pair<std::string, int>> fetchedSuites;  // name and version of every fetchSuite

    // Used by the suites.
    void recordCall(const char* function, const char* argument);
    Effect* effectFromHandle(const void* handle) const;
    Clip* clipFromHandle(const void* handle) const;
    Param* paramFromHandle(const void* handle) const;
    ParamSet* paramSetFromHandle(const void* handle) const;
    OfxStatus defineClip(Effect* descriptor, const char* name, OfxPropertySetHandle* props);
    OfxStatus defineParam(ParamSet* set, const char* type, const char* name, OfxPropertySetHandle* props);
    OfxStatus acquireImage(Clip* clip, double time, OfxPropertySetHandle* image);
    OfxStatus releaseImage(OfxPropertySetHandle image);
    bool ownedByInstance(const ParamSet* set) const;
    bool ownedByInstance(const Effect* effect) const { return effect != nullptr && effect->kind == EffectKind::Instance; }

private:
    struct Module;
    struct LentImage {
        std::unique_ptr<PropertySet> props;
        Clip* clip = nullptr;
    };

    void fillHostProperties();
    std::unique_ptr<Effect> newEffect(EffectKind kind, const std::string& context);
    void forget(const Effect& effect);
    OfxStatus sendInstanceChanged(Effect* instance, const std::string& type, const std::string& name,
                                  const std::string& reason, double time, bool wrap);

    std::unique_ptr<Module> module_;
    OfxPlugin* plugin_ = nullptr;
    OfxHost hostRecord_{};
    PropertySet hostProps_;
    bool loaded_ = false;  // load returned kOfxStatOK and unload has not been sent
    std::unique_ptr<Effect> descriptor_;
    std::vector<std::unique_ptr<Effect>> contextDescriptors_;
    std::vector<std::unique_ptr<Effect>> instances_;
    std::set<const void*> effects_, clips_, params_, paramSets_;
    std::vector<LentImage> images_;
    int badReleases_ = 0;
    std::vector<std::string> actions_;
    std::vector<std::string> calls_;
};

const char* statusName(OfxStatus status);

}  // namespace ofxhost
