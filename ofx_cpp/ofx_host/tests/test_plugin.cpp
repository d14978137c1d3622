// A tiny effect that exercises the host: it logs what it receives, defines one parameter of
// each kind, reads them all in render and copies the source to the output over the common area.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "ofxCore.h"
#include "ofxImageEffect.h"
#include "ofxParam.h"
#include "ofxProperty.h"

namespace {

// Implements an OpenFX filter whose behaviour can be checked from outside through a text log.
// mainEntry logs the action name and passes the call to the matching handler, which appends its
// own findings to eventLog until hostTestTakeLog collects them. setHostRecord has to run before
// the load action, because load fetches the suites through host and the later handlers use those
// shared pointers. The parameters defined in describeInContext are looked up again by name in
// readParams, which render calls before it copies pixels.
OfxHost* host = nullptr;
const OfxPropertySuiteV1* props = nullptr;
const OfxImageEffectSuiteV1* effects = nullptr;
// May stay null after a successful load: parameters are optional here, so describeInContext and
// readParams test this pointer before using it.
const OfxParameterSuiteV1* params = nullptr;
std::string eventLog;

// Entries are joined into one string and each ends with a semicolon, so two events read as
// "setHost;OfxActionLoad;".
void note(const std::string& event) {
    eventLog += event;
    eventLog += ';';
}

// Six significant digits without trailing zeros: 10.0 becomes "10" and 0.5 stays "0.5", which
// keeps log entries easy to compare.
std::string num(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

void setHostRecord(OfxHost* h) {
    host = h;
    note("setHost");
}

OfxStatus load() {
    if (host == nullptr) return kOfxStatErrMissingHostFeature;
    props = static_cast<const OfxPropertySuiteV1*>(host->fetchSuite(host->host, kOfxPropertySuite, 1));
    effects = static_cast<const OfxImageEffectSuiteV1*>(host->fetchSuite(host->host, kOfxImageEffectSuite, 1));
    params = static_cast<const OfxParameterSuiteV1*>(host->fetchSuite(host->host, kOfxParameterSuite, 1));
    // The parameter suite is left out of this check on purpose of the null tests elsewhere:
    // without it the effect still loads and copies images.
    if (props == nullptr || effects == nullptr) return kOfxStatErrMissingHostFeature;
    return kOfxStatOK;
}

// Properties with several values are filled one index at a time from 0. The statuses of the two
// deliberate bad writes at the end are logged as numbers and do not change the result of the
// action.
OfxStatus describe(OfxImageEffectHandle effect) {
    OfxPropertySetHandle p = nullptr;
    effects->getPropertySet(effect, &p);
    props->propSetString(p, kOfxPropLabel, 0, "Host Test");
    props->propSetString(p, kOfxImageEffectPropSupportedContexts, 0, kOfxImageEffectContextFilter);
    props->propSetString(p, kOfxImageEffectPropSupportedContexts, 1, kOfxImageEffectContextGeneral);
    props->propSetString(p, kOfxImageEffectPropSupportedPixelDepths, 0, kOfxBitDepthFloat);
    props->propSetString(p, kOfxImageEffectPropSupportedPixelDepths, 1, kOfxBitDepthShort);
    props->propSetString(p, kOfxImageEffectPropSupportedPixelDepths, 2, kOfxBitDepthByte);
    // The effect declares that it does not support tiles, so it expects whole images rather than
    // parts of them.
    props->propSetInt(p, kOfxImageEffectPropSupportsTiles, 0, 0);
    // A wrongly typed write and an unknown property: the host must refuse both.
    note("wrongType=" + std::to_string(props->propSetInt(p, kOfxPropLabel, 0, 1)));
    note("unknown=" + std::to_string(props->propSetInt(p, "NoSuchProperty", 0, 1)));
    return kOfxStatOK;
}

// On success out holds the property set of the new parameter. On failure the status goes into the
// log and out is null, which callers test before they write defaults.
void defineParam(OfxParamSetHandle set, const char* type, const char* name, OfxPropertySetHandle* out) {
    *out = nullptr;
    OfxStatus st = params->paramDefine(set, type, name, out);
    if (st != kOfxStatOK) {
        note(std::string("define ") + name + "=" + std::to_string(st));
        *out = nullptr;
    }
}

OfxStatus describeInContext(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs) {
    char* context = nullptr;
    props->propGetString(inArgs, kOfxImageEffectPropContext, 0, &context);
    note(std::string("context=") + (context != nullptr ? context : "?"));
    // Source and output offer the same two component types, and viewOf knows the pixel size of
    // exactly these two.
    const char* clipNames[] = {kOfxImageEffectSimpleSourceClipName, kOfxImageEffectOutputClipName};
    for (const char* name : clipNames) {
        OfxPropertySetHandle c = nullptr;
        effects->clipDefine(effect, name, &c);
        props->propSetString(c, kOfxImageEffectPropSupportedComponents, 0, kOfxImageComponentRGBA);
        props->propSetString(c, kOfxImageEffectPropSupportedComponents, 1, kOfxImageComponentRGB);
    }
    OfxParamSetHandle set = nullptr;
    if (params == nullptr || effects->getParamSet == nullptr || effects->getParamSet(effect, &set) != kOfxStatOK ||
        set == nullptr) {
        note("no params");
        // A host without parameters is still accepted. Rendering then logs "params=none" and
        // copies as usual.
        return kOfxStatOK;
    }
    // One variable serves all the definitions below. defineParam clears it first, so a failed
    // definition cannot send its defaults to the parameter before it.
    OfxPropertySetHandle p = nullptr;
    defineParam(set, kOfxParamTypeInteger, "count", &p);
    if (p != nullptr) {
        props->propSetString(p, kOfxPropLabel, 0, "Count");
        props->propSetInt(p, kOfxParamPropDefault, 0, 3);
        props->propSetInt(p, kOfxParamPropMin, 0, 1);
        props->propSetInt(p, kOfxParamPropMax, 0, 9);
    }
    defineParam(set, kOfxParamTypeDouble, "gain", &p);
    if (p != nullptr) props->propSetDouble(p, kOfxParamPropDefault, 0, 0.5);
    defineParam(set, kOfxParamTypeBoolean, "flag", &p);
    if (p != nullptr) props->propSetInt(p, kOfxParamPropDefault, 0, 1);
    defineParam(set, kOfxParamTypeChoice, "mode", &p);
    if (p != nullptr) {
        props->propSetString(p, kOfxParamPropChoiceOption, 0, "A");
        props->propSetString(p, kOfxParamPropChoiceOption, 1, "B");
        props->propSetString(p, kOfxParamPropChoiceOption, 2, "C");
        // The default is a zero-based option index, so 2 selects "C".
        props->propSetInt(p, kOfxParamPropDefault, 0, 2);
        props->propSetString(p, kOfxParamPropCacheInvalidation, 0, kOfxParamInvalidateAll);
    }
    defineParam(set, kOfxParamTypeString, "label", &p);
    if (p != nullptr) props->propSetString(p, kOfxParamPropDefault, 0, "hello");
    defineParam(set, kOfxParamTypePushButton, "go", &p);
    if (p != nullptr) props->propSetString(p, kOfxPropLabel, 0, "Go");
    defineParam(set, kOfxParamTypeInteger2D, "offset", &p);
    if (p != nullptr) {
        const int offset[2] = {1, 2};
        // Sets both components in one call; the count must match the length of the array and the
        // dimension of the parameter.
        props->propSetIntN(p, kOfxParamPropDefault, 2, offset);
    }
    defineParam(set, kOfxParamTypeRGBA, "colour", &p);
    if (p != nullptr) {
        // These fractions are exact in binary, so the log shows them as 0.25,0.5,0.75,1 with no
        // rounding noise.
        const double colour[4] = {0.25, 0.5, 0.75, 1.0};
        props->propSetDoubleN(p, kOfxParamPropDefault, 4, colour);
    }
    // A parameter type that does not exist.
    OfxPropertySetHandle bogus = nullptr;
    note("bogusType=" + std::to_string(params->paramDefine(set, "OfxParamTypeBogus", "bogus", &bogus)));
    return kOfxStatOK;
}

// Reads every parameter through the variadic getters, as "name=value" entries.
std::string readParams(OfxImageEffectHandle instance, double time) {
    // Entries are separated by blanks. With the defaults of describeInContext in place the text
    // starts "count=3 gain=0.5 flag=1 mode=2 label=hello".
    std::string out;
    OfxParamSetHandle set = nullptr;
    if (params == nullptr || effects->getParamSet == nullptr || effects->getParamSet(instance, &set) != kOfxStatOK ||
        set == nullptr)
        return "params=none";
    // A name added here also needs a branch below, because the variadic getters must be given
    // pointers of the right type and number and the compiler cannot check them.
    const char* names[] = {"count", "gain", "flag", "mode", "label", "go", "offset", "colour"};
    for (const char* name : names) {
        OfxParamHandle h = nullptr;
        out += name;
        out += '=';
        if (params->paramGetHandle(set, name, &h, nullptr) != kOfxStatOK || h == nullptr) {
            out += "nohandle ";
            // A parameter without a handle is recorded and skipped, so the remaining ones are
            // still read.
            continue;
        }
        OfxStatus st = kOfxStatOK;
        const std::string n = name;
        if (n == "count" || n == "flag" || n == "mode") {
            // The start value -99 lies outside the normal range of these parameters, so a getter
            // that reports success without writing anything shows up in the log. An exclamation
            // mark after the number means that the plain getter and the one at a given time
            // disagree.
            int v = -99, w = -99;
            st = params->paramGetValue(h, &v);
            if (st == kOfxStatOK) st = params->paramGetValueAtTime(h, time, &w);
            if (st == kOfxStatOK) out += std::to_string(v) + (v == w ? "" : "!");
        } else if (n == "gain") {
            // Same double check as for the integers, but the getters need pointers to double here.
            double v = -99, w = -99;
            st = params->paramGetValue(h, &v);
            if (st == kOfxStatOK) st = params->paramGetValueAtTime(h, time, &w);
            if (st == kOfxStatOK) out += num(v) + (v == w ? "" : "!");
        } else if (n == "label") {
            char* v = nullptr;
            st = params->paramGetValue(h, &v);
            // The text is copied into out straight away, so nothing later depends on how long the
            // host keeps the string.
            if (st == kOfxStatOK) out += v != nullptr ? v : "(null)";
        } else if (n == "go") {
            int v = 0;
            st = params->paramGetValue(h, &v);
            out += "status" + std::to_string(st);
            // A push button has no value to read, so the status itself is the entry. Resetting it
            // keeps a "fail" from being added after it.
            st = kOfxStatOK;
        } else if (n == "offset") {
            int x = 0, y = 0;
            st = params->paramGetValue(h, &x, &y);
            if (st == kOfxStatOK) out += std::to_string(x) + "," + std::to_string(y);
        } else if (n == "colour") {
            double r = 0, g = 0, b = 0, a = 0;
            st = params->paramGetValueAtTime(h, time, &r, &g, &b, &a);
            if (st == kOfxStatOK) out += num(r) + "," + num(g) + "," + num(b) + "," + num(a);
        }
        // A failed getter leaves its status in place of the value, for example "gain=fail"
        // followed by the number.
        if (st != kOfxStatOK) out += "fail" + std::to_string(st);
        out += ' ';
    }
    // Drops the blank after the last entry.
    if (!out.empty()) out.pop_back();
    return out;
}

// Bounds hold x1, y1, x2, y2 with the upper ends exclusive. rowBytes may be negative when rows are
// stored top to bottom, and a bytesPerPixel of 0 marks a format that is not known.
struct View {
    unsigned char* data = nullptr;
    int rowBytes = 0;
    int bounds[4] = {0, 0, 0, 0};
    int bytesPerPixel = 0;
};

// The getter statuses are not looked at. A property that cannot be read leaves null or zero
// behind, and render refuses a view without data or pixel size.
View viewOf(OfxPropertySetHandle image) {
    View v;
    void* data = nullptr;
    char* depth = nullptr;
    char* comps = nullptr;
    props->propGetPointer(image, kOfxImagePropData, 0, &data);
    props->propGetInt(image, kOfxImagePropRowBytes, 0, &v.rowBytes);
    props->propGetIntN(image, kOfxImagePropBounds, 4, v.bounds);
    props->propGetString(image, kOfxImageEffectPropPixelDepth, 0, &depth);
    props->propGetString(image, kOfxImageEffectPropComponents, 0, &comps);
    v.data = static_cast<unsigned char*>(data);
    const std::string d = depth != nullptr ? depth : "";
    const std::string c = comps != nullptr ? comps : "";
    const int bpc = d == kOfxBitDepthByte ? 1 : d == kOfxBitDepthShort ? 2 : d == kOfxBitDepthFloat ? 4 : 0;
    const int n = c == kOfxImageComponentRGBA ? 4 : c == kOfxImageComponentRGB ? 3 : 0;
    // Bytes per component times components: short RGB gives 2 * 3 = 6. An unknown depth or
    // component type makes the product 0.
    v.bytesPerPixel = bpc * n;
    return v;
}

// data points at the pixel in the corner (bounds[0], bounds[1]), and the signed product lets a
// negative rowBytes step backwards. With bounds from 0, 4-byte pixels and 148 bytes per row, pixel
// (2, 3) lies at 3 * 148 + 2 * 4 = 452; with -148 it lies at -436. The wide type keeps large
// images from overflowing int.
unsigned char* pixelAt(const View& v, int x, int y) {
    return v.data + static_cast<long long>(y - v.bounds[1]) * v.rowBytes +
           static_cast<long long>(x - v.bounds[0]) * v.bytesPerPixel;
}

OfxStatus render(OfxImageEffectHandle instance, OfxPropertySetHandle inArgs) {
    double time = 0;
    int window[4] = {0, 0, 0, 0};
    const OfxStatus timeStatus = props->propGetDouble(inArgs, kOfxPropTime, 0, &time);
    const OfxStatus windowStatus = props->propGetIntN(inArgs, kOfxImageEffectPropRenderWindow, 4, window);
    note("render time=" + (timeStatus == kOfxStatOK ? num(time) : "status" + std::to_string(timeStatus)) +
         " window=" +
         (windowStatus == kOfxStatOK ? std::to_string(window[0]) + "," + std::to_string(window[1]) + "," +
                                           std::to_string(window[2]) + "," + std::to_string(window[3])
                                     : "status" + std::to_string(windowStatus)));
    // Parameters are logged before any image is fetched, so the entry exists even if the render
    // fails afterwards.
    note(readParams(instance, time));

    OfxImageClipHandle source = nullptr, output = nullptr;
    effects->clipGetHandle(instance, kOfxImageEffectSimpleSourceClipName, &source, nullptr);
    effects->clipGetHandle(instance, kOfxImageEffectOutputClipName, &output, nullptr);
    OfxPropertySetHandle src = nullptr, dst = nullptr;
    if (effects->clipGetImage(source, time, nullptr, &src) != kOfxStatOK || src == nullptr) return kOfxStatFailed;
    if (effects->clipGetImage(output, time, nullptr, &dst) != kOfxStatOK || dst == nullptr) {
        // The source has been fetched already and must be given back on this path too, or the
        // host's counts would not match.
        effects->clipReleaseImage(src);
        return kOfxStatFailed;
    }
    const View s = viewOf(src);
    const View d = viewOf(dst);
    OfxStatus result = kOfxStatOK;
    // The possible sizes 3, 4, 6, 8, 12 and 16 all differ, so equal sizes mean equal formats and
    // the bytes can be copied without conversion.
    if (s.data == nullptr || d.data == nullptr || s.bytesPerPixel == 0 || s.bytesPerPixel != d.bytesPerPixel) {
        result = kOfxStatFailed;
    } else {
        // Intersects both images with the render window. For images from 0 to 37 and a window from
        // 10 to 50, x runs from 10 to 37, which is 27 pixels or 108 bytes of a byte RGBA row.
        const int x1 = std::max(std::max(s.bounds[0], d.bounds[0]), window[0]);
        const int y1 = std::max(std::max(s.bounds[1], d.bounds[1]), window[1]);
        const int x2 = std::min(std::min(s.bounds[2], d.bounds[2]), window[2]);
        const int y2 = std::min(std::min(s.bounds[3], d.bounds[3]), window[3]);
        // The test on x stops an empty overlap from turning into a huge unsigned length. Rows are
        // copied singly because the two images may differ in row stride or direction.
        for (int y = y1; y < y2 && x1 < x2; ++y)
            std::memcpy(pixelAt(d, x1, y), pixelAt(s, x1, y), static_cast<size_t>(x2 - x1) * s.bytesPerPixel);
    }
    // Reached after a format mismatch as well, so both images are released whatever the result.
    effects->clipReleaseImage(src);
    effects->clipReleaseImage(dst);
    return result;
}

// Arguments that cannot be read appear as "?" or keep their start values. The joined text has the
// form "OfxTypeParameter|go|OfxChangeUserEdited|10|1,1".
OfxStatus instanceChanged(OfxImageEffectHandle instance, OfxPropertySetHandle inArgs) {
    char* type = nullptr;
    char* name = nullptr;
    char* reason = nullptr;
    double time = -1;
    double scale[2] = {0, 0};
    props->propGetString(inArgs, kOfxPropType, 0, &type);
    props->propGetString(inArgs, kOfxPropName, 0, &name);
    props->propGetString(inArgs, kOfxPropChangeReason, 0, &reason);
    props->propGetDouble(inArgs, kOfxPropTime, 0, &time);
    props->propGetDoubleN(inArgs, kOfxImageEffectPropRenderScale, 2, scale);
    const std::string change = std::string(type != nullptr ? type : "?") + "|" + (name != nullptr ? name : "?") +
                               "|" + (reason != nullptr ? reason : "?") + "|" + num(time) + "|" + num(scale[0]) +
                               "," + num(scale[1]);
    note("changed " + change);
    OfxPropertySetHandle p = nullptr;
    // Also stores the text in a property of the instance, where the host can see it, and logs
    // whether that write was accepted.
    if (effects->getPropertySet(instance, &p) == kOfxStatOK && p != nullptr)
        note("custom=" + std::to_string(props->propSetString(p, "HostTestLastChange", 0, change.c_str())));
    // Only the button "go" counts as handled; for other changes the host is told to carry on with
    // its default.
    return name != nullptr && std::strcmp(name, "go") == 0 ? kOfxStatOK : kOfxStatReplyDefault;
}

OfxStatus mainEntry(const char* action, const void* handle, OfxPropertySetHandle inArgs, OfxPropertySetHandle) {
    // Logged before the dispatch, so the entries of a handler follow the name of its action.
    note(action);
    auto effect = static_cast<OfxImageEffectHandle>(const_cast<void*>(handle));
    // The copy makes the comparisons below compare text; comparing the raw pointers would not.
    const std::string a = action;
    if (a == kOfxActionLoad) return load();
    if (a == kOfxActionDescribe) return describe(effect);
    if (a == kOfxImageEffectActionDescribeInContext) return describeInContext(effect, inArgs);
    if (a == kOfxImageEffectActionRender) return render(effect, inArgs);
    if (a == kOfxActionInstanceChanged) return instanceChanged(effect, inArgs);
    // These actions have nothing to set up or free but are still answered with OK, whereas an
    // unknown action gets the default reply.
    if (a == kOfxActionCreateInstance || a == kOfxActionDestroyInstance || a == kOfxActionUnload) return kOfxStatOK;
    return kOfxStatReplyDefault;
}

// OfxGetPlugin hands out a pointer to this record, so it has static lifetime. setHostRecord is the
// entry that supplies the host used by load.
OfxPlugin plugin = {kOfxImageEffectPluginApi, 1, "org.vantorelle.hosttest.ofx", 1, 0, setHostRecord, mainEntry};

}  // namespace

OfxExport int OfxGetNumberOfPlugins(void) { return 1; }

OfxExport OfxPlugin* OfxGetPlugin(int nth) { return nth == 0 ? &plugin : nullptr; }

// Only logs the call. The pointer is not stored, so load still depends on setHostRecord.
OfxExport OfxStatus OfxSetHost(const OfxHost* h) {
    note(h != nullptr ? "OfxSetHost" : "OfxSetHost(null)");
    return kOfxStatOK;
}

// What the plug-in saw, for the tests; clears the log.
OfxExport const char* hostTestTakeLog(void) {
    // Static so that the returned pointer outlives the call. It stays valid until the next call,
    // which overwrites the text.
    static std::string taken;
    taken = eventLog;
    eventLog.clear();
    return taken.c_str();
}
