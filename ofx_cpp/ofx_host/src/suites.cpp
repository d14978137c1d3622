/*
 * Implements the C function tables through which a plug-in reaches the host: properties, image
 * effects with their clips and memory, and parameters. Nearly every entry takes hostMutex, records
 * the call on the active Host, turns the opaque handle into an object and only then acts. Handles
 * are object addresses, so they are looked up before use and an unknown one gives
 * kOfxStatErrBadHandle. The host's faults settings can make chosen calls fail on purpose, mostly
 * by clip or parameter name. Parameter values do not vary with time, which is why times are
 * ignored and the key functions find no keys.
 */
#include "suites.h"

#include <cstdarg>
#include <map>
#include <memory>
#include <vector>

#include "ofx_host/ofx_host.h"

namespace ofxhost {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// ---- property suite -------------------------------------------------------------------------

template <class Fn>
OfxStatus withSet(OfxPropertySetHandle handle, const char* function, const char* property, Fn fn) {
    // The lock is held until fn returns, so the handle check and the access to the set happen as
    // one step with respect to other callers of the suite.
    Lock lock(hostMutex());
    Host* host = Host::active();
    // Recorded before the handle is checked, so calls with a bad handle show up too. Without an
    // active host the property call still works, only unrecorded.
    if (host != nullptr) host->recordCall(function, property);
    PropertySet* set = PropertySet::fromHandle(handle);
    if (set == nullptr) return kOfxStatErrBadHandle;
    return fn(*set);
}

// This and the other property entries differ only in the recorded name and the PropertySet method
// called; the checks on name, type, index and null pointers are made there.
OfxStatus propSetPointer(OfxPropertySetHandle h, const char* prop, int index, void* value) {
    return withSet(h, "propSetPointer", prop, [&](PropertySet& s) { return s.setPointer(prop, index, value); });
}
OfxStatus propSetString(OfxPropertySetHandle h, const char* prop, int index, const char* value) {
    return withSet(h, "propSetString", prop, [&](PropertySet& s) { return s.setString(prop, index, value); });
}
OfxStatus propSetDouble(OfxPropertySetHandle h, const char* prop, int index, double value) {
    return withSet(h, "propSetDouble", prop, [&](PropertySet& s) { return s.setDouble(prop, index, value); });
}
OfxStatus propSetInt(OfxPropertySetHandle h, const char* prop, int index, int value) {
    return withSet(h, "propSetInt", prop, [&](PropertySet& s) { return s.setInt(prop, index, value); });
}
OfxStatus propSetPointerN(OfxPropertySetHandle h, const char* prop, int count, void* const* value) {
    return withSet(h, "propSetPointerN", prop, [&](PropertySet& s) { return s.setPointerN(prop, count, value); });
}
OfxStatus propSetStringN(OfxPropertySetHandle h, const char* prop, int count, const char* const* value) {
    return withSet(h, "propSetStringN", prop, [&](PropertySet& s) { return s.setStringN(prop, count, value); });
}
OfxStatus propSetDoubleN(OfxPropertySetHandle h, const char* prop, int count, const double* value) {
    return withSet(h, "propSetDoubleN", prop, [&](PropertySet& s) { return s.setDoubleN(prop, count, value); });
}
OfxStatus propSetIntN(OfxPropertySetHandle h, const char* prop, int count, const int* value) {
    return withSet(h, "propSetIntN", prop, [&](PropertySet& s) { return s.setIntN(prop, count, value); });
}
OfxStatus propGetPointer(OfxPropertySetHandle h, const char* prop, int index, void** value) {
    return withSet(h, "propGetPointer", prop, [&](PropertySet& s) { return s.getPointer(prop, index, value); });
}
// The returned pointer outlives the lock taken in withSet, so the caller must copy the text before
// anything changes the property.
OfxStatus propGetString(OfxPropertySetHandle h, const char* prop, int index, char** value) {
    return withSet(h, "propGetString", prop, [&](PropertySet& s) { return s.getString(prop, index, value); });
}
OfxStatus propGetDouble(OfxPropertySetHandle h, const char* prop, int index, double* value) {
    return withSet(h, "propGetDouble", prop, [&](PropertySet& s) { return s.getDouble(prop, index, value); });
}
OfxStatus propGetInt(OfxPropertySetHandle h, const char* prop, int index, int* value) {
    return withSet(h, "propGetInt", prop, [&](PropertySet& s) { return s.getInt(prop, index, value); });
}
OfxStatus propGetPointerN(OfxPropertySetHandle h, const char* prop, int count, void** value) {
    return withSet(h, "propGetPointerN", prop, [&](PropertySet& s) { return s.getPointerN(prop, count, value); });
}
OfxStatus propGetStringN(OfxPropertySetHandle h, const char* prop, int count, char** value) {
    return withSet(h, "propGetStringN", prop, [&](PropertySet& s) { return s.getStringN(prop, count, value); });
}
OfxStatus propGetDoubleN(OfxPropertySetHandle h, const char* prop, int count, double* value) {
    return withSet(h, "propGetDoubleN", prop, [&](PropertySet& s) { return s.getDoubleN(prop, count, value); });
}
OfxStatus propGetIntN(OfxPropertySetHandle h, const char* prop, int count, int* value) {
    return withSet(h, "propGetIntN", prop, [&](PropertySet& s) { return s.getIntN(prop, count, value); });
}
OfxStatus propReset(OfxPropertySetHandle h, const char* prop) {
    return withSet(h, "propReset", prop, [&](PropertySet& s) { return s.reset(prop); });
}
OfxStatus propGetDimension(OfxPropertySetHandle h, const char* prop, int* count) {
    return withSet(h, "propGetDimension", prop, [&](PropertySet& s) { return s.getDimension(prop, count); });
}

// ---- image-effect suite ---------------------------------------------------------------------

Host* activeHost(const char* function, const char* argument) {
    Host* host = Host::active();
    if (host != nullptr) host->recordCall(function, argument);
    return host;
}

// The returned handle refers to the property set inside the effect, so it is valid only as long as
// the effect is.
OfxStatus getPropertySet(OfxImageEffectHandle effect, OfxPropertySetHandle* props) {
    Lock lock(hostMutex());
    Host* host = activeHost("getPropertySet", nullptr);
    Effect* e = host != nullptr ? host->effectFromHandle(effect) : nullptr;
    if (e == nullptr) return kOfxStatErrBadHandle;
    if (props == nullptr) return kOfxStatErrValue;
    // The forced failure applies to instances only; other kinds of effect still get their
    // properties. The output is nulled so the caller is not left with an old handle.
    if (e->kind == EffectKind::Instance && host->faults.failInstanceGetPropertySet) {
        *props = nullptr;
        return kOfxStatFailed;
    }
    *props = e->props.handle();
    return kOfxStatOK;
}

// The parameter set is a member of the effect, and its address serves as the handle that
// paramSetFromHandle later resolves.
OfxStatus getParamSet(OfxImageEffectHandle effect, OfxParamSetHandle* paramSet) {
    Lock lock(hostMutex());
    Host* host = activeHost("getParamSet", nullptr);
    Effect* e = host != nullptr ? host->effectFromHandle(effect) : nullptr;
    if (e == nullptr) return kOfxStatErrBadHandle;
    if (paramSet == nullptr) return kOfxStatErrValue;
    if (host->faults.failGetParamSet) {
        *paramSet = nullptr;
        return kOfxStatFailed;
    }
    *paramSet = reinterpret_cast<OfxParamSetHandle>(&e->params);
    return kOfxStatOK;
}

// Checks only the effect; the name and the optional output are passed to defineClip as they came.
OfxStatus clipDefine(OfxImageEffectHandle effect, const char* name, OfxPropertySetHandle* props) {
    Lock lock(hostMutex());
    Host* host = activeHost("clipDefine", name);
    Effect* e = host != nullptr ? host->effectFromHandle(effect) : nullptr;
    if (e == nullptr) return kOfxStatErrBadHandle;
    return host->defineClip(e, name, props);
}

OfxStatus clipGetHandle(OfxImageEffectHandle effect, const char* name, OfxImageClipHandle* clip,
                        OfxPropertySetHandle* props) {
    Lock lock(hostMutex());
    Host* host = activeHost("clipGetHandle", name);
    Effect* e = host != nullptr ? host->effectFromHandle(effect) : nullptr;
    // Clips can be fetched only from an instance. Any other kind of effect is treated as a bad
    // handle, even if it has a clip of that name.
    if (e == nullptr || e->kind != EffectKind::Instance) return kOfxStatErrBadHandle;
    if (name == nullptr || clip == nullptr) return kOfxStatErrValue;
    Clip* c = e->clip(name);
    // A forced failure looks exactly like an unknown clip: same status, both outputs null. The
    // null test on name above must come first, because name is used as a lookup key here.
    if (c == nullptr || host->faults.failClipGetHandle.count(name) != 0) {
        *clip = nullptr;
        if (props != nullptr) *props = nullptr;
        return kOfxStatErrUnknown;
    }
    *clip = reinterpret_cast<OfxImageClipHandle>(c);
    // The property handle is optional, so a caller that wants only the clip may pass null.
    if (props != nullptr) *props = c->props.handle();
    return kOfxStatOK;
}

// Gives the same property handle that clipGetHandle can return along with the clip.
OfxStatus clipGetPropertySet(OfxImageClipHandle clip, OfxPropertySetHandle* props) {
    Lock lock(hostMutex());
    Host* host = activeHost("clipGetPropertySet", nullptr);
    Clip* c = host != nullptr ? host->clipFromHandle(clip) : nullptr;
    if (c == nullptr) return kOfxStatErrBadHandle;
    if (props == nullptr) return kOfxStatErrValue;
    *props = c->props.handle();
    return kOfxStatOK;
}

OfxStatus clipGetImage(OfxImageClipHandle clip, OfxTime time, const OfxRectD* /*region*/,
                       OfxPropertySetHandle* image) {
    Lock lock(hostMutex());
    Host* host = Host::active();
    Clip* c = host != nullptr ? host->clipFromHandle(clip) : nullptr;
    // Recorded after the lookup so the entry can carry the clip's name; an unknown handle is
    // recorded with a null name.
    if (host != nullptr) host->recordCall("clipGetImage", c != nullptr ? c->name.c_str() : nullptr);
    if (c == nullptr) return kOfxStatErrBadHandle;
    if (image == nullptr) return kOfxStatErrValue;
    *image = nullptr;
    // The output is already null at this point, so both forced cases below leave no stale image
    // behind.
    if (host->faults.failClipGetImage.count(c->name) != 0) return kOfxStatFailed;
    // Success with a null image: a plug-in that tests only the status and not the handle would go
    // wrong here.
    if (host->faults.nullClipImage.count(c->name) != 0) return kOfxStatOK;
    // The whole image is lent whatever region is asked for: a plug-in must honour the bounds.
    return host->acquireImage(c, time, image);
}

// Takes the image handle obtained from clipGetImage. Without an active host there is nothing that
// could own it, so it counts as a bad handle.
OfxStatus clipReleaseImage(OfxPropertySetHandle image) {
    Lock lock(hostMutex());
    Host* host = Host::active();
    return host != nullptr ? host->releaseImage(image) : kOfxStatErrBadHandle;
}

// The region is the bounds of the clip's image, whatever the time. A clip without an image still
// succeeds and reports an empty rectangle of zeros.
OfxStatus clipGetRegionOfDefinition(OfxImageClipHandle clip, OfxTime /*time*/, OfxRectD* bounds) {
    Lock lock(hostMutex());
    Host* host = activeHost("clipGetRegionOfDefinition", nullptr);
    Clip* c = host != nullptr ? host->clipFromHandle(clip) : nullptr;
    if (c == nullptr) return kOfxStatErrBadHandle;
    if (bounds == nullptr) return kOfxStatErrValue;
    const OfxRectI& b = c->image.bounds;
    *bounds = c->hasImage ? OfxRectD{double(b.x1), double(b.y1), double(b.x2), double(b.y2)} : OfxRectD{0, 0, 0, 0};
    return kOfxStatOK;
}

// Rendering is never asked to stop. This entry takes no lock and records nothing.
int abortRender(OfxImageEffectHandle /*effect*/) { return 0; }

// Owns the memory blocks given to plug-ins, keyed by the address of the vector object, which is
// also the handle. The unique_ptr keeps that address fixed while the map changes.
std::map<const void*, std::unique_ptr<std::vector<unsigned char>>>& memoryBlocks() {
    static std::map<const void*, std::unique_ptr<std::vector<unsigned char>>> blocks;
    return blocks;
}

// The effect handle is ignored, so a block belongs to no effect and stays until imageMemoryFree is
// called for it.
OfxStatus imageMemoryAlloc(OfxImageEffectHandle /*instance*/, size_t nBytes, OfxImageMemoryHandle* memory) {
    Lock lock(hostMutex());
    activeHost("imageMemoryAlloc", nullptr);
    if (memory == nullptr) return kOfxStatErrValue;
    auto block = std::make_unique<std::vector<unsigned char>>();
    try {
        // resize throws when the size cannot be met. The exception is turned into a status here
        // because it must not escape through a C function table.
        block->resize(nBytes);
    } catch (...) {
        *memory = nullptr;
        return kOfxStatErrMemory;
    }
    // The address has to be read before the move below, which leaves block null.
    const void* key = block.get();
    memoryBlocks()[key] = std::move(block);
    *memory = reinterpret_cast<OfxImageMemoryHandle>(const_cast<void*>(key));
    return kOfxStatOK;
}

// Erasing the entry destroys the vector, so pointers from imageMemoryLock end with it. A second
// free of the same handle finds no entry and reports a bad handle.
OfxStatus imageMemoryFree(OfxImageMemoryHandle memory) {
    Lock lock(hostMutex());
    activeHost("imageMemoryFree", nullptr);
    return memoryBlocks().erase(memory) != 0 ? kOfxStatOK : kOfxStatErrBadHandle;
}

// Locks are not counted. The block is not resized after allocation, so repeated calls return the
// same pointer until the block is freed.
OfxStatus imageMemoryLock(OfxImageMemoryHandle memory, void** returnedPtr) {
    Lock lock(hostMutex());
    activeHost("imageMemoryLock", nullptr);
    auto it = memoryBlocks().find(memory);
    if (it == memoryBlocks().end()) return kOfxStatErrBadHandle;
    if (returnedPtr == nullptr) return kOfxStatErrValue;
    *returnedPtr = it->second->data();
    return kOfxStatOK;
}

// Only confirms that the handle is known; the memory stays in place and nothing changes.
OfxStatus imageMemoryUnlock(OfxImageMemoryHandle memory) {
    Lock lock(hostMutex());
    activeHost("imageMemoryUnlock", nullptr);
    return memoryBlocks().count(memory) != 0 ? kOfxStatOK : kOfxStatErrBadHandle;
}

// ---- parameter suite ------------------------------------------------------------------------

bool isValueless(const std::string& type) {
    return type == kOfxParamTypePushButton || type == kOfxParamTypeGroup || type == kOfxParamTypePage;
}

// Text types use the text member, while other types with values use ints and doubles. readValue
// and writeValue branch on this to know which variadic arguments to expect.
bool isText(const std::string& type) { return type == kOfxParamTypeString || type == kOfxParamTypeCustom; }

OfxStatus paramDefine(OfxParamSetHandle paramSet, const char* type, const char* name, OfxPropertySetHandle* props) {
    Lock lock(hostMutex());
    Host* host = activeHost("paramDefine", name);
    ParamSet* set = host != nullptr ? host->paramSetFromHandle(paramSet) : nullptr;
    if (set == nullptr) return kOfxStatErrBadHandle;
    // The forced failure comes before defineParam, so the parameter is not created at all.
    if (name != nullptr && host->faults.failParamDefine.count(name) != 0) {
        if (props != nullptr) *props = nullptr;
        return kOfxStatFailed;
    }
    return host->defineParam(set, type, name, props);
}

// Unlike clipGetHandle, this makes no demand on the kind of effect, so handles to parameters that
// are not instances can be obtained; the value functions refuse those later.
OfxStatus paramGetHandle(OfxParamSetHandle paramSet, const char* name, OfxParamHandle* param,
                         OfxPropertySetHandle* props) {
    Lock lock(hostMutex());
    Host* host = activeHost("paramGetHandle", name);
    ParamSet* set = host != nullptr ? host->paramSetFromHandle(paramSet) : nullptr;
    if (set == nullptr) return kOfxStatErrBadHandle;
    if (name == nullptr || param == nullptr) return kOfxStatErrValue;
    Param* p = set->find(name);
    // An unknown name and a forced failure both null the outputs and give the same status, so the
    // caller cannot tell them apart.
    if (p == nullptr || host->faults.failParamGetHandle.count(name) != 0) {
        *param = nullptr;
        if (props != nullptr) *props = nullptr;
        return kOfxStatErrUnknown;
    }
    *param = reinterpret_cast<OfxParamHandle>(p);
    if (props != nullptr) *props = p->props.handle();
    return kOfxStatOK;
}

// These are the properties of the set as a whole; those of a single parameter come from
// paramGetPropertySet.
OfxStatus paramSetGetPropertySet(OfxParamSetHandle paramSet, OfxPropertySetHandle* props) {
    Lock lock(hostMutex());
    Host* host = activeHost("paramSetGetPropertySet", nullptr);
    ParamSet* set = host != nullptr ? host->paramSetFromHandle(paramSet) : nullptr;
    if (set == nullptr) return kOfxStatErrBadHandle;
    if (props == nullptr) return kOfxStatErrValue;
    *props = set->props.handle();
    return kOfxStatOK;
}

// Looks up before recording so that the parameter's name appears in the record. It works for
// parameters that are not instances as well.
OfxStatus paramGetPropertySet(OfxParamHandle param, OfxPropertySetHandle* props) {
    Lock lock(hostMutex());
    Host* host = Host::active();
    Param* p = host != nullptr ? host->paramFromHandle(param) : nullptr;
    if (host != nullptr) host->recordCall("paramGetPropertySet", p != nullptr ? p->name.c_str() : nullptr);
    if (p == nullptr) return kOfxStatErrBadHandle;
    if (props == nullptr) return kOfxStatErrValue;
    *props = p->props.handle();
    return kOfxStatOK;
}

// Looks the parameter up and records the call; null with a status when it cannot give a value.
Param* valueParam(OfxParamHandle param, const char* function, OfxStatus* status) {
    Host* host = Host::active();
    Param* p = host != nullptr ? host->paramFromHandle(param) : nullptr;
    if (host != nullptr) host->recordCall(function, p != nullptr ? p->name.c_str() : nullptr);
    if (p == nullptr) {
        *status = kOfxStatErrBadHandle;
        return nullptr;
    }
    // Counted before the remaining checks, so attempts that then fail are included in the number.
    ++p->getValueCalls;
    if (host->faults.failParamGetValue.count(p->name) != 0) {
        *status = kOfxStatFailed;
        return nullptr;
    }
    // This comes before the instance test, so a push button gives kOfxStatErrUnsupported whether
    // it is an instance or not.
    if (isValueless(p->type)) {
        *status = kOfxStatErrUnsupported;
        return nullptr;
    }
    // A parameter that is only a definition has no value to read, so its handle is refused here
    // although the lookup succeeded.
    if (!p->isInstance) {
        *status = kOfxStatErrBadHandle;
        return nullptr;
    }
    return p;
}

// Writes the value through the variadic pointers: int* per integer component, double* per
// double component, char** for text (the text stays the host's).
OfxStatus readValue(const Param& p, va_list ap) {
    // A text parameter takes exactly one argument, so the function returns before the numeric
    // loops.
    if (isText(p.type)) {
        char** out = va_arg(ap, char**);
        if (out == nullptr) return kOfxStatErrValue;
        *out = const_cast<char*>(p.text.c_str());
        return kOfxStatOK;
    }
    // The number of stored components decides how many pointers are read; the caller must pass at
    // least that many of the right type, as varargs cannot be checked. With two doubles stored,
    // two double* are taken.
    for (int v : p.ints) {
        int* out = va_arg(ap, int*);
        // Stops at the first null pointer. Components before it have already been written, so a
        // failed read may leave some outputs changed.
        if (out == nullptr) return kOfxStatErrValue;
        *out = v;
    }
    for (double v : p.doubles) {
        double* out = va_arg(ap, double*);
        if (out == nullptr) return kOfxStatErrValue;
        *out = v;
    }
    return kOfxStatOK;
}

// Takes the new value by value from the variadic arguments: one string, or one number per stored
// component. Component counts stay fixed, and numbers are stored as given with no limit applied.
OfxStatus writeValue(Param& p, va_list ap) {
    if (isText(p.type)) {
        const char* in = va_arg(ap, const char*);
        // A null string is refused before the assignment, so the old text stays.
        if (in == nullptr) return kOfxStatErrValue;
        p.text = in;
        return kOfxStatOK;
    }
    // The arguments must match int and double exactly. A float passed by the caller arrives as
    // double by the language's promotion rules, but an int passed where a double is expected is
    // undefined behaviour.
    for (int& v : p.ints) v = va_arg(ap, int);
    for (double& v : p.doubles) v = va_arg(ap, double);
    return kOfxStatOK;
}

// The lock covers both lookup and copying, so a value with several components is not read half
// changed by another suite call.
OfxStatus paramGetValue(OfxParamHandle param, ...) {
    Lock lock(hostMutex());
    OfxStatus st = kOfxStatOK;
    Param* p = valueParam(param, "paramGetValue", &st);
    if (p == nullptr) return st;
    va_list ap;
    va_start(ap, param);
    // readValue reports null outputs by status instead of leaving early from here, so va_end runs
    // in every case.
    st = readValue(*p, ap);
    va_end(ap);
    return st;
}

// Gives the same result as paramGetValue at any time. va_start must name the last fixed parameter,
// which is time here.
OfxStatus paramGetValueAtTime(OfxParamHandle param, OfxTime time, ...) {
    Lock lock(hostMutex());
    OfxStatus st = kOfxStatOK;
    Param* p = valueParam(param, "paramGetValueAtTime", &st);
    if (p == nullptr) return st;
    va_list ap;
    va_start(ap, time);
    st = readValue(*p, ap);  // values do not animate in this host
    va_end(ap);
    return st;
}

// A constant value has a derivative of 0 in each component. The call still goes through
// valueParam, so it raises getValueCalls and obeys the same forced failure.
OfxStatus paramGetDerivative(OfxParamHandle param, OfxTime time, ...) {
    Lock lock(hostMutex());
    OfxStatus st = kOfxStatOK;
    Param* p = valueParam(param, "paramGetDerivative", &st);
    if (p == nullptr) return st;
    // Only parameters stored as doubles have a derivative; integer and text ones are refused
    // before any variadic argument is read.
    if (p->doubles.empty()) return kOfxStatErrUnsupported;
    va_list ap;
    va_start(ap, time);
    for (size_t k = 0; k < p->doubles.size(); ++k) {
        double* out = va_arg(ap, double*);
        // A null pointer is skipped and the rest are still written, whereas readValue stops with
        // an error.
        if (out != nullptr) *out = 0.0;
    }
    va_end(ap);
    return kOfxStatOK;
}

// The integral of a constant is the value times the length of the interval: 0.5 from time 10 to 30
// gives 10. Swapped times give the negative of that.
OfxStatus paramGetIntegral(OfxParamHandle param, OfxTime time1, OfxTime time2, ...) {
    Lock lock(hostMutex());
    OfxStatus st = kOfxStatOK;
    Param* p = valueParam(param, "paramGetIntegral", &st);
    if (p == nullptr) return st;
    if (p->doubles.empty()) return kOfxStatErrUnsupported;
    va_list ap;
    va_start(ap, time2);
    for (double v : p->doubles) {
        double* out = va_arg(ap, double*);
        if (out != nullptr) *out = v * (time2 - time1);
    }
    va_end(ap);
    return kOfxStatOK;
}

// The setters' counterpart of valueParam: it finds the parameter, records the call and checks that
// a value can be stored. On null, status holds the reason. Callers must already hold the lock.
Param* settableParam(OfxParamHandle param, const char* function, OfxStatus* status) {
    Host* host = Host::active();
    Param* p = host != nullptr ? host->paramFromHandle(param) : nullptr;
    if (host != nullptr) host->recordCall(function, p != nullptr ? p->name.c_str() : nullptr);
    // A parameter that is not an instance is turned away before the counter is raised, while
    // valueParam counts such a call first.
    if (p == nullptr || !p->isInstance) {
        *status = kOfxStatErrBadHandle;
        return nullptr;
    }
    // Counts attempts on instances, including those that fail below or later in writeValue.
    ++p->setValueCalls;
    if (isValueless(p->type)) {
        *status = kOfxStatErrUnsupported;
        return nullptr;
    }
    return p;
}

OfxStatus paramSetValue(OfxParamHandle param, ...) {
    Lock lock(hostMutex());
    OfxStatus st = kOfxStatOK;
    Param* p = settableParam(param, "paramSetValue", &st);
    if (p == nullptr) return st;
    va_list ap;
    va_start(ap, param);
    st = writeValue(*p, ap);
    va_end(ap);
    return st;
}

// The time is ignored and no key is made: the value replaces the single stored one, and later
// reads at any time return it.
OfxStatus paramSetValueAtTime(OfxParamHandle param, OfxTime time, ...) {
    Lock lock(hostMutex());
    OfxStatus st = kOfxStatOK;
    Param* p = settableParam(param, "paramSetValueAtTime", &st);
    if (p == nullptr) return st;
    va_list ap;
    va_start(ap, time);
    st = writeValue(*p, ap);
    va_end(ap);
    return st;
}

// Values never animate here: there are no keys.
OfxStatus paramGetNumKeys(OfxParamHandle param, unsigned int* numberOfKeys) {
    Lock lock(hostMutex());
    Host* host = activeHost("paramGetNumKeys", nullptr);
    if (host == nullptr || host->paramFromHandle(param) == nullptr) return kOfxStatErrBadHandle;
    if (numberOfKeys == nullptr) return kOfxStatErrValue;
    *numberOfKeys = 0;
    return kOfxStatOK;
}

// With no keys, every index is out of range, so a valid parameter always gets kOfxStatErrBadIndex
// and the output is left alone.
OfxStatus paramGetKeyTime(OfxParamHandle param, unsigned int /*nthKey*/, OfxTime* /*time*/) {
    Lock lock(hostMutex());
    Host* host = activeHost("paramGetKeyTime", nullptr);
    if (host == nullptr || host->paramFromHandle(param) == nullptr) return kOfxStatErrBadHandle;
    return kOfxStatErrBadIndex;
}

// The handle is valid but no key can be found, which is reported as a plain failure; index is not
// written.
OfxStatus paramGetKeyIndex(OfxParamHandle param, OfxTime /*time*/, int /*direction*/, int* /*index*/) {
    Lock lock(hostMutex());
    Host* host = activeHost("paramGetKeyIndex", nullptr);
    if (host == nullptr || host->paramFromHandle(param) == nullptr) return kOfxStatErrBadHandle;
    return kOfxStatFailed;
}

// There is no key at any time to delete, so even a valid parameter gives an error, unlike
// paramDeleteAllKeys.
OfxStatus paramDeleteKey(OfxParamHandle param, OfxTime /*time*/) {
    Lock lock(hostMutex());
    Host* host = activeHost("paramDeleteKey", nullptr);
    if (host == nullptr || host->paramFromHandle(param) == nullptr) return kOfxStatErrBadHandle;
    return kOfxStatErrBadIndex;
}

// Succeeds on a valid parameter because having no keys is already the requested state. The current
// value is kept.
OfxStatus paramDeleteAllKeys(OfxParamHandle param) {
    Lock lock(hostMutex());
    Host* host = activeHost("paramDeleteAllKeys", nullptr);
    if (host == nullptr || host->paramFromHandle(param) == nullptr) return kOfxStatErrBadHandle;
    return kOfxStatOK;
}

// Offset and frame range are ignored because a parameter has one value for all times. The copy
// raises neither getValueCalls nor setValueCalls.
OfxStatus paramCopy(OfxParamHandle paramTo, OfxParamHandle paramFrom, OfxTime /*dstOffset*/,
                    const OfxRangeD* /*frameRange*/) {
    Lock lock(hostMutex());
    Host* host = activeHost("paramCopy", nullptr);
    Param* to = host != nullptr ? host->paramFromHandle(paramTo) : nullptr;
    Param* from = host != nullptr ? host->paramFromHandle(paramFrom) : nullptr;
    if (to == nullptr || from == nullptr || !to->isInstance || !from->isInstance) return kOfxStatErrBadHandle;
    // Types must be equal, since the copy also replaces the component lists; mixing types would
    // give the target a number of components that its type does not expect.
    if (to->type != from->type) return kOfxStatErrValue;
    to->ints = from->ints;
    to->doubles = from->doubles;
    to->text = from->text;
    return kOfxStatOK;
}

// Checks the handle and records the name, but opens no group and keeps no state. A begin without
// an end is therefore not noticed, and value changes take effect at once either way.
OfxStatus paramEditBegin(OfxParamSetHandle paramSet, const char* name) {
    Lock lock(hostMutex());
    Host* host = activeHost("paramEditBegin", name);
    if (host == nullptr || host->paramSetFromHandle(paramSet) == nullptr) return kOfxStatErrBadHandle;
    return kOfxStatOK;
}

OfxStatus paramEditEnd(OfxParamSetHandle paramSet) {
    Lock lock(hostMutex());
    Host* host = activeHost("paramEditEnd", nullptr);
    if (host == nullptr || host->paramSetFromHandle(paramSet) == nullptr) return kOfxStatErrBadHandle;
    return kOfxStatOK;
}

// The table is filled by position, so the order must follow the struct declaration. Some entries
// share a signature, such as propGetInt and propGetIntN, and swapping them would compile without
// complaint.
const OfxPropertySuiteV1 kPropertySuite = {
    propSetPointer, propSetString,  propSetDouble,  propSetInt,     propSetPointerN, propSetStringN,
    propSetDoubleN, propSetIntN,    propGetPointer, propGetString,  propGetDouble,   propGetInt,
    propGetPointerN, propGetStringN, propGetDoubleN, propGetIntN,   propReset,       propGetDimension};

// Order matters here too: imageMemoryFree and imageMemoryUnlock have the same signature, so the
// compiler would not catch them being exchanged.
const OfxImageEffectSuiteV1 kImageEffectSuite = {
    getPropertySet, getParamSet,      clipDefine,       clipGetHandle,   clipGetPropertySet,
    clipGetImage,   clipReleaseImage, clipGetRegionOfDefinition, abortRender, imageMemoryAlloc,
    imageMemoryFree, imageMemoryLock, imageMemoryUnlock};

// The same functions as in the table above except for a null getParamSet slot, which gives a
// plug-in a suite with a missing entry. A change to the other entries has to be made in both
// tables.
const OfxImageEffectSuiteV1 kImageEffectSuiteWithoutGetParamSet = {
    getPropertySet, nullptr,          clipDefine,       clipGetHandle,   clipGetPropertySet,
    clipGetImage,   clipReleaseImage, clipGetRegionOfDefinition, abortRender, imageMemoryAlloc,
    imageMemoryFree, imageMemoryLock, imageMemoryUnlock};

// Also positional. paramGetValueAtTime, paramGetDerivative and paramSetValueAtTime share one
// signature, so a wrong order would show only when the functions run.
const OfxParameterSuiteV1 kParameterSuite = {
    paramDefine,         paramGetHandle,   paramSetGetPropertySet, paramGetPropertySet, paramGetValue,
    paramGetValueAtTime, paramGetDerivative, paramGetIntegral,     paramSetValue,       paramSetValueAtTime,
    paramGetNumKeys,     paramGetKeyTime,  paramGetKeyIndex,       paramDeleteKey,      paramDeleteAllKeys,
    paramCopy,           paramEditBegin,   paramEditEnd};

}  // namespace

// The accessors return the address of a constant table that lasts as long as the program, so
// callers may keep the pointer and must not free it.
const OfxPropertySuiteV1* propertySuiteV1() { return &kPropertySuite; }
const OfxImageEffectSuiteV1* imageEffectSuiteV1() { return &kImageEffectSuite; }
// Whoever hands out the suites chooses between this table and the complete one; nothing here
// switches between them.
const OfxImageEffectSuiteV1* imageEffectSuiteV1WithoutGetParamSet() { return &kImageEffectSuiteWithoutGetParamSet; }
const OfxParameterSuiteV1* parameterSuiteV1() { return &kParameterSuite; }

}  // namespace ofxhost
