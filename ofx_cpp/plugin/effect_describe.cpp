// The describe actions. Both only call the host and never report a failure: a property that
// the host refuses leaves everything else in place.

#include "effect_describe.h"

#include <cstddef>

#include "effect_params.h"
#include "suites.h"

namespace vantorelle {
namespace {

// One effect property: a text when `text` is set, else the int.
struct EffectProperty {
    // Rows fill these four fields by position. A row for an int has to pass nullptr as text,
    // because describeAction picks the setter by that pointer alone.
    const char* name;
    // Slot within a multi-valued property: rows that share a name count up from 0, as the three
    // pixel depths do with 0, 1 and 2.
    int index;
    const char* text;
    // Ignored when text is set; the text rows pass 0 as filler.
    int value;
};

// Written to the host from top to bottom. A row with nullptr and 0 is a real setting, not a
// skipped one: tiles 0 asks the host for whole render windows, and frame threading 0 keeps it from
// splitting a frame among threads. Instance-safe means that different instances may render at
// once, but one instance renders one frame at a time.
const EffectProperty kEffectProperties[] = {
    {kOfxPropLabel, 0, "Vantorelle AI", 0},
    {kOfxPropShortLabel, 0, "Vantorelle AI", 0},
    {kOfxPropLongLabel, 0, "Vantorelle AI - Local GPU Dynamic Object Removal", 0},
    {kOfxImageEffectPluginPropGrouping, 0, "Vantorelle AI", 0},
    {kOfxPropPluginDescription, 0,
     "100% Local GPU dynamic vanto-relle & object removal (SAM 2.1 + Moebius/PixelHacker + RAFT). "
     "Zero cloud media upload.",
     0},
    {kOfxImageEffectPropSupportedContexts, 0, kOfxImageEffectContextFilter, 0},
    {kOfxImageEffectPropSupportedContexts, 1, kOfxImageEffectContextGeneral, 0},
    {kOfxImageEffectPropSupportedPixelDepths, 0, kOfxBitDepthFloat, 0},
    {kOfxImageEffectPropSupportedPixelDepths, 1, kOfxBitDepthShort, 0},
    {kOfxImageEffectPropSupportedPixelDepths, 2, kOfxBitDepthByte, 0},
    {kOfxImageEffectPluginPropSingleInstance, 0, nullptr, 0},
    {kOfxImageEffectPluginRenderThreadSafety, 0, kOfxImageEffectRenderInstanceSafe, 0},
    {kOfxImageEffectPluginPropHostFrameThreading, 0, nullptr, 0},
    {kOfxImageEffectPropSupportsMultiResolution, 0, nullptr, 1},
    {kOfxImageEffectPropSupportsTiles, 0, nullptr, 0},
    // Declared, though a render fetches only the frame at its own time.
    {kOfxImageEffectPropTemporalClipAccess, 0, nullptr, 1},
};

// OFX reserves these two names for the main input and the result, so they can't be renamed freely.
const char* const kClipNames[] = {kOfxImageEffectSimpleSourceClipName, kOfxImageEffectOutputClipName};

// Defines one parameter with its label and hint; null when the host refuses it. The other
// properties follow in the order: choice options, cache invalidation, default, range.
OfxPropertySetHandle defineParam(OfxParamSetHandle params, const char* type, const char* name, const char* label,
                                 const char* hint) {
    // Starts null so that a host which reports success without handing over a property set is
    // caught as well.
    OfxPropertySetHandle props = nullptr;
    if (parameterSuite->paramDefine(params, type, name, &props) != kOfxStatOK || props == nullptr) return nullptr;
    propertySuite->propSetString(props, kOfxPropLabel, 0, label);
    propertySuite->propSetString(props, kOfxParamPropHint, 0, hint);
    return props;
}

// N comes from the array itself, so three options fill the indices 0, 1 and 2. The index is also
// the value read back later: workModeFromChoice takes 1 as mosaic and 2 as privacy, so reordering
// an option array changes what a choice means.
template <std::size_t N>
void defineChoice(OfxParamSetHandle params, const char* name, const char* label, const char* hint,
                  const char* const (&options)[N], int defaultOption, const char* cacheInvalidation = nullptr) {
    OfxPropertySetHandle props = defineParam(params, kOfxParamTypeChoice, name, label, hint);
    if (props == nullptr) return;
    for (std::size_t i = 0; i < N; ++i) propertySuite->propSetString(props, kOfxParamPropChoiceOption, int(i), options[i]);
    // Without this argument the property stays unset and the host applies its own default for the
    // parameter.
    if (cacheInvalidation != nullptr)
        propertySuite->propSetString(props, kOfxParamPropCacheInvalidation, 0, cacheInvalidation);
    // The default is an option index, not a text, and has to lie between 0 and N - 1.
    propertySuite->propSetInt(props, kOfxParamPropDefault, 0, defaultOption);
}

// The same bounds serve as range and display range.
void defineInteger(OfxParamSetHandle params, const char* name, const char* label, const char* hint, int defaultValue,
                   int minimum, int maximum) {
    OfxPropertySetHandle props = defineParam(params, kOfxParamTypeInteger, name, label, hint);
    if (props == nullptr) return;
    // The default has to lie within the bounds set next; readParamSnapshot clamps the dilation it
    // reads to the same two constants.
    propertySuite->propSetInt(props, kOfxParamPropDefault, 0, defaultValue);
    propertySuite->propSetInt(props, kOfxParamPropMin, 0, minimum);
    propertySuite->propSetInt(props, kOfxParamPropMax, 0, maximum);
    propertySuite->propSetInt(props, kOfxParamPropDisplayMin, 0, minimum);
    propertySuite->propSetInt(props, kOfxParamPropDisplayMax, 0, maximum);
}

// OFX carries Booleans as ints, so the default is written as 1 or 0, and readParamSnapshot reads
// the value back into an int.
void defineBoolean(OfxParamSetHandle params, const char* name, const char* label, const char* hint, bool defaultValue) {
    OfxPropertySetHandle props = defineParam(params, kOfxParamTypeBoolean, name, label, hint);
    if (props != nullptr) propertySuite->propSetInt(props, kOfxParamPropDefault, 0, defaultValue ? 1 : 0);
}

void defineString(OfxParamSetHandle params, const char* name, const char* label, const char* hint,
                  const char* defaultValue) {
    OfxPropertySetHandle props = defineParam(params, kOfxParamTypeString, name, label, hint);
    if (props != nullptr) propertySuite->propSetString(props, kOfxParamPropDefault, 0, defaultValue);
}

}  // namespace

// Fetches the descriptor's property set once and applies the whole table to it. The image effect
// and property suites must have been obtained before this runs.
OfxStatus describeAction(OfxImageEffectHandle descriptor) {
    OfxPropertySetHandle props = nullptr;
    imageEffectSuite->getPropertySet(descriptor, &props);
    for (const EffectProperty& p : kEffectProperties) {
        if (p.text != nullptr)
            propertySuite->propSetString(props, p.name, p.index, p.text);
        else
            propertySuite->propSetInt(props, p.name, p.index, p.value);
    }
    return kOfxStatOK;
}

OfxStatus describeInContextAction(OfxImageEffectHandle descriptor) {
    for (const char* clip : kClipNames) {
        OfxPropertySetHandle props = nullptr;
        imageEffectSuite->clipDefine(descriptor, clip, &props);
        propertySuite->propSetString(props, kOfxImageEffectPropSupportedComponents, 0, kOfxImageComponentRGBA);
        propertySuite->propSetString(props, kOfxImageEffectPropSupportedComponents, 1, kOfxImageComponentRGB);
    }

    // Parameters are optional: on a host without them the effect is still described with its
    // clips, and the action succeeds.
    if (parameterSuite == nullptr || parameterSuite->paramDefine == nullptr ||
        imageEffectSuite->getParamSet == nullptr)
        return kOfxStatOK;
    OfxParamSetHandle params = nullptr;
    if (imageEffectSuite->getParamSet(descriptor, &params) != kOfxStatOK || params == nullptr) return kOfxStatOK;

    // The engine mode, dilation and exclusion mask end up in the snapshot that readParamSnapshot
    // returns; the work mode, preset, sidecar switch and cache key go into the instance's state
    // instead.
    defineChoice(params, kParamEngineMode, kParamEngineModeLabel, kParamEngineModeHint, kParamEngineModeOptions,
                 kParamEngineModeDefault);
    defineInteger(params, kParamDilatePx, kParamDilatePxLabel, kParamDilatePxHint, kParamDilatePxDefault,
                  kParamDilatePxMin, kParamDilatePxMax);
    defineBoolean(params, kParamExclusionMask, kParamExclusionMaskLabel, kParamExclusionMaskHint,
                  kParamExclusionMaskDefault);
    // A push button has no value and so no default to set, which is why the returned property set
    // is dropped.
    defineParam(params, kOfxParamTypePushButton, kParamAnalyzeClip, kParamAnalyzeClipLabel, kParamAnalyzeClipHint);
    // The mode goes out with each render request, so a change affects frames already rendered;
    // invalidating everything keeps the host from showing cached ones.
    defineChoice(params, kParamWorkMode, kParamWorkModeLabel, kParamWorkModeHint, kParamWorkModeOptions,
                 kParamWorkModeDefault, kOfxParamInvalidateAll);
    // The option order has to match presetWord, where index 0 stands for P1 and index 4 for P5.
    defineChoice(params, kParamPrivacyPreset, kParamPrivacyPresetLabel, kParamPrivacyPresetHint,
                 kParamPrivacyPresetOptions, kParamPrivacyPresetDefault, kOfxParamInvalidateAll);
    defineBoolean(params, kParamUseSidecarIpc, kParamUseSidecarIpcLabel, kParamUseSidecarIpcHint,
                  kParamUseSidecarIpcDefault);
    // An empty text here does not clear a key: readParamSnapshot skips it and the state keeps its
    // earlier key.
    defineString(params, kParamCacheKey, kParamCacheKeyLabel, kParamCacheKeyHint, kParamCacheKeyDefault);
    return kOfxStatOK;
}

}  // namespace vantorelle
