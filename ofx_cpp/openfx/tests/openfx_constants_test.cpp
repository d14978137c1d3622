// The OpenFX declarations hold the standard's values: a host or plug-in built against the official
// headers finds actions, properties and suites only by these exact strings and numbers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "ofxCore.h"
#include "ofxImageEffect.h"
#include "ofxParam.h"
#include "ofxProperty.h"

namespace {

// One row of the string table. The macro's own name is kept beside its two values so that a
// failure can say which constant is wrong, and so that the last test can compare the rows with the
// headers' text.
struct StringConstant {
    const char* name;
    // What the header's macro expands to when this test is compiled; a row whose macro has been
    // removed or renamed therefore stops the build instead of failing at run time.
    const char* value;
    // The expected text, typed out by hand in each row. It must not be written in terms of the
    // macro, since the comparison would then hold whatever the header says.
    const char* standard;
};
// The # operator turns the argument into text without expanding it, while the plain use in the
// middle is expanded. STRING_CONSTANT(kOfxImageFieldNone, "OfxFieldNone") thus becomes
// {"kOfxImageFieldNone", "OfxFieldNone", "OfxFieldNone"}: the name from the spelling, the value
// from the header, the expected text from the row. A helper function could not do this, as it
// would see only the expanded value.
#define STRING_CONSTANT(macro, standard) {#macro, macro, standard}

// A few values differ from their macro's name (kOfxImagePreMultiplied is "OfxImageAlphaPremultiplied");
// the standard's value is what counts.
const StringConstant kStringConstants[] = {
    // ofxCore.h
    STRING_CONSTANT(kOfxActionLoad, "OfxActionLoad"),
    STRING_CONSTANT(kOfxActionUnload, "OfxActionUnload"),
    STRING_CONSTANT(kOfxActionDescribe, "OfxActionDescribe"),
    STRING_CONSTANT(kOfxActionPurgeCaches, "OfxActionPurgeCaches"),
    STRING_CONSTANT(kOfxActionSyncPrivateData, "OfxActionSyncPrivateData"),
    STRING_CONSTANT(kOfxActionCreateInstance, "OfxActionCreateInstance"),
    STRING_CONSTANT(kOfxActionDestroyInstance, "OfxActionDestroyInstance"),
    STRING_CONSTANT(kOfxActionInstanceChanged, "OfxActionInstanceChanged"),
    STRING_CONSTANT(kOfxActionBeginInstanceChanged, "OfxActionBeginInstanceChanged"),
    STRING_CONSTANT(kOfxActionEndInstanceChanged, "OfxActionEndInstanceChanged"),
    STRING_CONSTANT(kOfxActionBeginInstanceEdit, "OfxActionBeginInstanceEdit"),
    STRING_CONSTANT(kOfxActionEndInstanceEdit, "OfxActionEndInstanceEdit"),
    STRING_CONSTANT(kOfxPropAPIVersion, "OfxPropAPIVersion"),
    STRING_CONSTANT(kOfxPropTime, "OfxPropTime"),
    STRING_CONSTANT(kOfxPropIsInteractive, "OfxPropIsInteractive"),
    STRING_CONSTANT(kOfxPropPluginDescription, "OfxPropPluginDescription"),
    STRING_CONSTANT(kOfxPropChangeReason, "OfxPropChangeReason"),
    STRING_CONSTANT(kOfxPropEffectInstance, "OfxPropEffectInstance"),
    STRING_CONSTANT(kOfxPropHostOSHandle, "OfxPropHostOSHandle"),
    STRING_CONSTANT(kOfxPropType, "OfxPropType"),
    STRING_CONSTANT(kOfxPropName, "OfxPropName"),
    STRING_CONSTANT(kOfxPropVersion, "OfxPropVersion"),
    STRING_CONSTANT(kOfxPropVersionLabel, "OfxPropVersionLabel"),
    STRING_CONSTANT(kOfxPropLabel, "OfxPropLabel"),
    STRING_CONSTANT(kOfxPropShortLabel, "OfxPropShortLabel"),
    STRING_CONSTANT(kOfxPropLongLabel, "OfxPropLongLabel"),
    STRING_CONSTANT(kOfxPropInstanceData, "OfxPropInstanceData"),
    STRING_CONSTANT(kOfxChangeUserEdited, "OfxChangeUserEdited"),
    STRING_CONSTANT(kOfxChangePluginEdited, "OfxChangePluginEdited"),
    STRING_CONSTANT(kOfxChangeTime, "OfxChangeTime"),
    STRING_CONSTANT(kOfxTypeImageEffectHost, "OfxTypeImageEffectHost"),
    STRING_CONSTANT(kOfxTypeImageEffect, "OfxTypeImageEffect"),
    STRING_CONSTANT(kOfxTypeImageEffectInstance, "OfxTypeImageEffectInstance"),
    STRING_CONSTANT(kOfxTypeParameter, "OfxTypeParameter"),
    STRING_CONSTANT(kOfxTypeParameterInstance, "OfxTypeParameterInstance"),
    STRING_CONSTANT(kOfxTypeClip, "OfxTypeClip"),
    STRING_CONSTANT(kOfxTypeImage, "OfxTypeImage"),
    // ofxProperty.h
    STRING_CONSTANT(kOfxPropertySuite, "OfxPropertySuite"),
    // ofxParam.h
    STRING_CONSTANT(kOfxParameterSuite, "OfxParameterSuite"),
    STRING_CONSTANT(kOfxParamTypeInteger, "OfxParamTypeInteger"),
    STRING_CONSTANT(kOfxParamTypeDouble, "OfxParamTypeDouble"),
    STRING_CONSTANT(kOfxParamTypeBoolean, "OfxParamTypeBoolean"),
    STRING_CONSTANT(kOfxParamTypeChoice, "OfxParamTypeChoice"),
    STRING_CONSTANT(kOfxParamTypeRGBA, "OfxParamTypeRGBA"),
    STRING_CONSTANT(kOfxParamTypeRGB, "OfxParamTypeRGB"),
    STRING_CONSTANT(kOfxParamTypeDouble2D, "OfxParamTypeDouble2D"),
    STRING_CONSTANT(kOfxParamTypeInteger2D, "OfxParamTypeInteger2D"),
    STRING_CONSTANT(kOfxParamTypeDouble3D, "OfxParamTypeDouble3D"),
    STRING_CONSTANT(kOfxParamTypeInteger3D, "OfxParamTypeInteger3D"),
    STRING_CONSTANT(kOfxParamTypeString, "OfxParamTypeString"),
    STRING_CONSTANT(kOfxParamTypeCustom, "OfxParamTypeCustom"),
    STRING_CONSTANT(kOfxParamTypeGroup, "OfxParamTypeGroup"),
    STRING_CONSTANT(kOfxParamTypePage, "OfxParamTypePage"),
    STRING_CONSTANT(kOfxParamTypePushButton, "OfxParamTypePushButton"),
    STRING_CONSTANT(kOfxParamPropType, "OfxParamPropType"),
    STRING_CONSTANT(kOfxParamPropScriptName, "OfxParamPropScriptName"),
    STRING_CONSTANT(kOfxParamPropHint, "OfxParamPropHint"),
    STRING_CONSTANT(kOfxParamPropDefault, "OfxParamPropDefault"),
    STRING_CONSTANT(kOfxParamPropMin, "OfxParamPropMin"),
    STRING_CONSTANT(kOfxParamPropMax, "OfxParamPropMax"),
    STRING_CONSTANT(kOfxParamPropDisplayMin, "OfxParamPropDisplayMin"),
    STRING_CONSTANT(kOfxParamPropDisplayMax, "OfxParamPropDisplayMax"),
    STRING_CONSTANT(kOfxParamPropChoiceOption, "OfxParamPropChoiceOption"),
    STRING_CONSTANT(kOfxParamPropAnimates, "OfxParamPropAnimates"),
    STRING_CONSTANT(kOfxParamPropEnabled, "OfxParamPropEnabled"),
    STRING_CONSTANT(kOfxParamPropSecret, "OfxParamPropSecret"),
    STRING_CONSTANT(kOfxParamPropParent, "OfxParamPropParent"),
    STRING_CONSTANT(kOfxParamPropEvaluateOnChange, "OfxParamPropEvaluateOnChange"),
    STRING_CONSTANT(kOfxParamPropCacheInvalidation, "OfxParamPropCacheInvalidation"),
    STRING_CONSTANT(kOfxParamPropStringMode, "OfxParamPropStringMode"),
    STRING_CONSTANT(kOfxParamInvalidateValueChange, "OfxParamInvalidateValueChange"),
    STRING_CONSTANT(kOfxParamInvalidateValueChangeToEnd, "OfxParamInvalidateValueChangeToEnd"),
    STRING_CONSTANT(kOfxParamInvalidateAll, "OfxParamInvalidateAll"),
    STRING_CONSTANT(kOfxParamStringIsSingleLine, "OfxParamStringIsSingleLine"),
    STRING_CONSTANT(kOfxParamStringIsMultiLine, "OfxParamStringIsMultiLine"),
    STRING_CONSTANT(kOfxParamStringIsFilePath, "OfxParamStringIsFilePath"),
    STRING_CONSTANT(kOfxParamStringIsDirectoryPath, "OfxParamStringIsDirectoryPath"),
    STRING_CONSTANT(kOfxParamStringIsLabel, "OfxParamStringIsLabel"),
    // ofxImageEffect.h
    STRING_CONSTANT(kOfxImageEffectPluginApi, "OfxImageEffectPluginAPI"),
    STRING_CONSTANT(kOfxImageEffectSuite, "OfxImageEffectSuite"),
    STRING_CONSTANT(kOfxImageEffectActionGetRegionOfDefinition, "OfxImageEffectActionGetRegionOfDefinition"),
    STRING_CONSTANT(kOfxImageEffectActionGetRegionsOfInterest, "OfxImageEffectActionGetRegionsOfInterest"),
    STRING_CONSTANT(kOfxImageEffectActionGetTimeDomain, "OfxImageEffectActionGetTimeDomain"),
    STRING_CONSTANT(kOfxImageEffectActionGetFramesNeeded, "OfxImageEffectActionGetFramesNeeded"),
    STRING_CONSTANT(kOfxImageEffectActionGetClipPreferences, "OfxImageEffectActionGetClipPreferences"),
    STRING_CONSTANT(kOfxImageEffectActionIsIdentity, "OfxImageEffectActionIsIdentity"),
    STRING_CONSTANT(kOfxImageEffectActionRender, "OfxImageEffectActionRender"),
    STRING_CONSTANT(kOfxImageEffectActionBeginSequenceRender, "OfxImageEffectActionBeginSequenceRender"),
    STRING_CONSTANT(kOfxImageEffectActionEndSequenceRender, "OfxImageEffectActionEndSequenceRender"),
    STRING_CONSTANT(kOfxImageEffectActionDescribeInContext, "OfxImageEffectActionDescribeInContext"),
    STRING_CONSTANT(kOfxImageEffectContextGenerator, "OfxImageEffectContextGenerator"),
    STRING_CONSTANT(kOfxImageEffectContextFilter, "OfxImageEffectContextFilter"),
    STRING_CONSTANT(kOfxImageEffectContextTransition, "OfxImageEffectContextTransition"),
    STRING_CONSTANT(kOfxImageEffectContextPaint, "OfxImageEffectContextPaint"),
    STRING_CONSTANT(kOfxImageEffectContextGeneral, "OfxImageEffectContextGeneral"),
    STRING_CONSTANT(kOfxImageEffectContextRetimer, "OfxImageEffectContextRetimer"),
    STRING_CONSTANT(kOfxImageEffectOutputClipName, "Output"),
    STRING_CONSTANT(kOfxImageEffectSimpleSourceClipName, "Source"),
    STRING_CONSTANT(kOfxImageEffectHostPropIsBackground, "OfxImageEffectHostPropIsBackground"),
    STRING_CONSTANT(kOfxImageEffectPropSupportsOverlays, "OfxImageEffectPropSupportsOverlays"),
    STRING_CONSTANT(kOfxImageEffectPropSupportsMultipleClipDepths, "OfxImageEffectPropMultipleClipDepths"),
    STRING_CONSTANT(kOfxImageEffectPropSupportsMultipleClipPARs, "OfxImageEffectPropSupportsMultipleClipPARs"),
    STRING_CONSTANT(kOfxImageEffectPropSetableFrameRate, "OfxImageEffectPropSetableFrameRate"),
    STRING_CONSTANT(kOfxImageEffectPropSetableFielding, "OfxImageEffectPropSetableFielding"),
    STRING_CONSTANT(kOfxImageEffectPropContext, "OfxImageEffectPropContext"),
    STRING_CONSTANT(kOfxImageEffectPluginPropGrouping, "OfxImageEffectPluginPropGrouping"),
    STRING_CONSTANT(kOfxImageEffectPropSupportedContexts, "OfxImageEffectPropSupportedContexts"),
    STRING_CONSTANT(kOfxImageEffectPropSupportedPixelDepths, "OfxImageEffectPropSupportedPixelDepths"),
    STRING_CONSTANT(kOfxImageEffectPropSupportedComponents, "OfxImageEffectPropSupportedComponents"),
    STRING_CONSTANT(kOfxImageEffectPluginPropSingleInstance, "OfxImageEffectPluginPropSingleInstance"),
    STRING_CONSTANT(kOfxImageEffectPluginRenderThreadSafety, "OfxImageEffectPluginRenderThreadSafety"),
    STRING_CONSTANT(kOfxImageEffectPluginPropHostFrameThreading, "OfxImageEffectPluginPropHostFrameThreading"),
    STRING_CONSTANT(kOfxImageEffectPropSupportsMultiResolution, "OfxImageEffectPropSupportsMultiResolution"),
    STRING_CONSTANT(kOfxImageEffectPropSupportsTiles, "OfxImageEffectPropSupportsTiles"),
    STRING_CONSTANT(kOfxImageEffectPropTemporalClipAccess, "OfxImageEffectPropTemporalClipAccess"),
    STRING_CONSTANT(kOfxImageEffectPluginPropFieldRenderTwiceAlways, "OfxImageEffectPluginPropFieldRenderTwiceAlways"),
    STRING_CONSTANT(kOfxImageEffectInstancePropSequentialRender, "OfxImageEffectInstancePropSequentialRender"),
    STRING_CONSTANT(kOfxImageEffectPropProjectSize, "OfxImageEffectPropProjectSize"),
    STRING_CONSTANT(kOfxImageEffectPropProjectOffset, "OfxImageEffectPropProjectOffset"),
    STRING_CONSTANT(kOfxImageEffectPropProjectExtent, "OfxImageEffectPropProjectExtent"),
    STRING_CONSTANT(kOfxImageEffectPropProjectPixelAspectRatio, "OfxImageEffectPropPixelAspectRatio"),
    STRING_CONSTANT(kOfxImageEffectInstancePropEffectDuration, "OfxImageEffectInstancePropEffectDuration"),
    STRING_CONSTANT(kOfxImageEffectPropFrameRate, "OfxImageEffectPropFrameRate"),
    STRING_CONSTANT(kOfxImageEffectPropFrameRange, "OfxImageEffectPropFrameRange"),
    STRING_CONSTANT(kOfxImageEffectPropFrameStep, "OfxImageEffectPropFrameStep"),
    STRING_CONSTANT(kOfxImageEffectRenderUnsafe, "OfxImageEffectRenderUnsafe"),
    STRING_CONSTANT(kOfxImageEffectRenderInstanceSafe, "OfxImageEffectRenderInstanceSafe"),
    STRING_CONSTANT(kOfxImageEffectRenderFullySafe, "OfxImageEffectRenderFullySafe"),
    STRING_CONSTANT(kOfxImageEffectPropRenderScale, "OfxImageEffectPropRenderScale"),
    STRING_CONSTANT(kOfxImageEffectPropRenderWindow, "OfxImageEffectPropRenderWindow"),
    STRING_CONSTANT(kOfxImageEffectPropFieldToRender, "OfxImageEffectPropFieldToRender"),
    STRING_CONSTANT(kOfxImageEffectPropSequentialRenderStatus, "OfxImageEffectPropSequentialRenderStatus"),
    STRING_CONSTANT(kOfxImageEffectPropInteractiveRenderStatus, "OfxImageEffectPropInteractiveRenderStatus"),
    STRING_CONSTANT(kOfxImageEffectPropRenderQualityDraft, "OfxImageEffectPropRenderQualityDraft"),
    STRING_CONSTANT(kOfxImageClipPropOptional, "OfxImageClipPropOptional"),
    STRING_CONSTANT(kOfxImageClipPropIsMask, "OfxImageClipPropIsMask"),
    STRING_CONSTANT(kOfxImageClipPropConnected, "OfxImageClipPropConnected"),
    STRING_CONSTANT(kOfxImageClipPropUnmappedPixelDepth, "OfxImageClipPropUnmappedPixelDepth"),
    STRING_CONSTANT(kOfxImageClipPropUnmappedComponents, "OfxImageClipPropUnmappedComponents"),
    STRING_CONSTANT(kOfxImageClipPropFieldOrder, "OfxImageClipPropFieldOrder"),
    STRING_CONSTANT(kOfxImageClipPropContinuousSamples, "OfxImageClipPropContinuousSamples"),
    STRING_CONSTANT(kOfxImageEffectPropPixelDepth, "OfxImageEffectPropPixelDepth"),
    STRING_CONSTANT(kOfxImageEffectPropComponents, "OfxImageEffectPropComponents"),
    STRING_CONSTANT(kOfxImageEffectPropPreMultiplication, "OfxImageEffectPropPreMultiplication"),
    STRING_CONSTANT(kOfxImagePropPixelAspectRatio, "OfxImagePropPixelAspectRatio"),
    STRING_CONSTANT(kOfxImagePropData, "OfxImagePropData"),
    STRING_CONSTANT(kOfxImagePropBounds, "OfxImagePropBounds"),
    STRING_CONSTANT(kOfxImagePropRegionOfDefinition, "OfxImagePropRegionOfDefinition"),
    STRING_CONSTANT(kOfxImagePropRowBytes, "OfxImagePropRowBytes"),
    STRING_CONSTANT(kOfxImagePropField, "OfxImagePropField"),
    STRING_CONSTANT(kOfxImagePropUniqueIdentifier, "OfxImagePropUniqueIdentifier"),
    STRING_CONSTANT(kOfxBitDepthNone, "OfxBitDepthNone"),
    STRING_CONSTANT(kOfxBitDepthByte, "OfxBitDepthByte"),
    STRING_CONSTANT(kOfxBitDepthShort, "OfxBitDepthShort"),
    STRING_CONSTANT(kOfxBitDepthHalf, "OfxBitDepthHalf"),
    STRING_CONSTANT(kOfxBitDepthFloat, "OfxBitDepthFloat"),
    STRING_CONSTANT(kOfxImageComponentNone, "OfxImageComponentNone"),
    STRING_CONSTANT(kOfxImageComponentRGBA, "OfxImageComponentRGBA"),
    STRING_CONSTANT(kOfxImageComponentRGB, "OfxImageComponentRGB"),
    STRING_CONSTANT(kOfxImageComponentAlpha, "OfxImageComponentAlpha"),
    STRING_CONSTANT(kOfxImageOpaque, "OfxImageOpaque"),
    STRING_CONSTANT(kOfxImagePreMultiplied, "OfxImageAlphaPremultiplied"),
    STRING_CONSTANT(kOfxImageUnPreMultiplied, "OfxImageAlphaUnPremultiplied"),
    STRING_CONSTANT(kOfxImageFieldNone, "OfxFieldNone"),
    STRING_CONSTANT(kOfxImageFieldBoth, "OfxFieldBoth"),
    STRING_CONSTANT(kOfxImageFieldLower, "OfxFieldLower"),
    STRING_CONSTANT(kOfxImageFieldUpper, "OfxFieldUpper"),
    STRING_CONSTANT(kOfxImageFieldSingle, "OfxFieldSingle"),
    STRING_CONSTANT(kOfxImageFieldDoubled, "OfxFieldDoubled"),
};

// The same layout for constants that are integers. They need a row type of their own because a
// value such as ((int)1) does not convert to const char*.
struct NumberConstant {
    const char* name;
    // An int matches OfxStatus, which is a typedef of int, so the status codes are stored without
    // any conversion.
    int value;
    int standard;
};
// Works like STRING_CONSTANT: NUMBER_CONSTANT(kOfxStatErrImageFormat, 1000) becomes
// {"kOfxStatErrImageFormat", ((int)1000), 1000}, keeping the macro's spelling as the name.
#define NUMBER_CONSTANT(macro, standard) {#macro, macro, standard}

// Holds the generic status codes 0 to 14 from ofxCore.h, then the API version and the image format
// status from ofxImageEffect.h. A new integer constant with the kOfx prefix needs a row here;
// without one, the last test reports it by name.
const NumberConstant kNumberConstants[] = {
    NUMBER_CONSTANT(kOfxStatOK, 0),
    NUMBER_CONSTANT(kOfxStatFailed, 1),
    NUMBER_CONSTANT(kOfxStatErrFatal, 2),
    NUMBER_CONSTANT(kOfxStatErrUnknown, 3),
    NUMBER_CONSTANT(kOfxStatErrMissingHostFeature, 4),
    NUMBER_CONSTANT(kOfxStatErrUnsupported, 5),
    NUMBER_CONSTANT(kOfxStatErrExists, 6),
    NUMBER_CONSTANT(kOfxStatErrFormat, 7),
    NUMBER_CONSTANT(kOfxStatErrMemory, 8),
    NUMBER_CONSTANT(kOfxStatErrBadHandle, 9),
    NUMBER_CONSTANT(kOfxStatErrBadIndex, 10),
    NUMBER_CONSTANT(kOfxStatErrValue, 11),
    NUMBER_CONSTANT(kOfxStatReplyYes, 12),
    NUMBER_CONSTANT(kOfxStatReplyNo, 13),
    NUMBER_CONSTANT(kOfxStatReplyDefault, 14),
    NUMBER_CONSTANT(kOfxImageEffectPluginApiVersion, 1),
    NUMBER_CONSTANT(kOfxStatErrImageFormat, 1000),
};

// Checks the values only for constants that have a row; that the rows are complete is the business
// of the last test. The two belong together, since a constant absent from the table would simply
// not be looked at here.
TEST(OpenFxConstants, StringsHoldTheStandardValues) {
    // EXPECT_STREQ compares the characters, whereas EXPECT_EQ on two const char* would compare
    // addresses, which may differ for equal literals. The comparison is case-sensitive, so
    // "OfxImageEffectPluginApi" in place of "OfxImageEffectPluginAPI" fails. As an EXPECT it lets
    // the loop go on, so one run lists all the wrong constants, each with its macro name.
    for (const StringConstant& c : kStringConstants) EXPECT_STREQ(c.value, c.standard) << c.name;
}

// Guards against a renumbered status code, which would still compile on both sides but make a host
// and a plug-in read the same return value differently.
TEST(OpenFxConstants, NumbersHoldTheStandardValues) {
    for (const NumberConstant& c : kNumberConstants) EXPECT_EQ(c.value, c.standard) << c.name;
}

// A constant declared without a row above would go unchecked.
TEST(OpenFxConstants, EveryDeclaredConstantHasARow) {
    // Collects the macro names, not their values, because several macros have a value that differs
    // from their name and the headers are searched by name. Being a set, it counts a row entered
    // twice once, so its size is the number of distinct constants with a row.
    std::set<std::string> pinned;
    // Inserting builds a std::string from the name, so the set orders and finds entries by their
    // text rather than by pointer.
    for (const StringConstant& c : kStringConstants) pinned.insert(c.name);
    // Both tables go into one set because the scan below reads only the macro's name and does not
    // tell a string constant from a number.
    for (const NumberConstant& c : kNumberConstants) pinned.insert(c.name);

    // Kept as a std::string so that the prefix can be joined to it with + and its length, 8 with
    // the trailing space, can serve as the position where a macro's name begins.
    const std::string define = "#define ";
    // Counts matching lines over all the headers, for the comparison with the size of the set
    // after the loop. The lookup inside the loop catches a constant without a row; the count
    // catches the other direction, such as a row whose macro is defined outside the scanned
    // directory, and a macro defined on two lines. If no header is found it stays 0, and the test
    // fails instead of passing with nothing checked.
    int declared = 0;
    // OPENFX_INCLUDE_DIR must name the directory of the same headers that are included above, or
    // the rows and the scanned text would describe different sets. Subdirectories are not entered.
    // The order of the entries is unspecified, which does no harm because each line is looked up
    // on its own. A directory that can't be opened makes the iterator throw, which ends the test
    // as a failure.
    for (const auto& entry : std::filesystem::directory_iterator(OPENFX_INCLUDE_DIR)) {
        // The extension includes its dot and is compared exactly, so a header named with .hpp or
        // .H would not be scanned.
        if (entry.path().extension() != ".h") continue;
        // The headers are read as text because the preprocessor offers no way to list the macros
        // it knows; including them, as the top of the test does, only gives access to names
        // already written in a row.
        std::ifstream in(entry.path());
        // An ASSERT rather than an EXPECT: an unopened file would yield no lines, and going on
        // would end in a bare count mismatch. Stopping here names the path that could not be read.
        ASSERT_TRUE(in) << entry.path().string();
        std::string line;
        // Reads physical lines and knows nothing of comments or conditional blocks, so a matching
        // define inside an #if branch that is not compiled would be counted as well.
        while (std::getline(in, line)) {
            // Calling rfind with position 0 can match only at the start of the line, so this is a
            // starts-with test. It passes over include guards such as VANTORELLE_OFX_PARAM_H and
            // the indented OfxExport definitions. A new constant has to follow the same form to be
            // seen: # in the first column, one space after define, and the kOfx prefix.
            if (line.rfind(define + "kOfx", 0) != 0) continue;
            // Takes the text from position 8 up to the next space or tab. For "#define kOfxStatOK
            // 0" the blank is found at 18, so 18 - 8 = 10 characters are taken, giving
            // "kOfxStatOK". If no blank follows the name, find_first_of returns npos, the length
            // becomes huge, and substr cuts it at the end of the line.
            const std::string name =
                line.substr(define.size(), line.find_first_of(" \t", define.size()) - define.size());
            // Raised before the lookup and whatever its result, so a constant without a row fails
            // twice: once by name here and, unless something offsets it, once more in the final
            // count.
            ++declared;
            // A set's count is 0 or 1, and the u suffix keeps both sides unsigned. The loop
            // continues after a failure, so one run names each constant that still needs a row,
            // along with the header that declares it.
            EXPECT_EQ(pinned.count(name), 1u) << name << " (" << entry.path().filename().string() << ") has no row";
        }
    }
    // Also fails when the headers were not found at all.
    EXPECT_EQ(declared, static_cast<int>(pinned.size()));
}

}  // namespace
