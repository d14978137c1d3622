// The render action: one frame through the sidecar when the instance's switch is on and the
// source suits it, otherwise (and whenever that road fails) an unchanged copy of the source.

#include "render_action.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "frame_transfer.h"
#include "image_view.h"
#include "instance_state.h"
#include "suites.h"

namespace vantorelle {
namespace {

constexpr std::int32_t kMosaicBlockPx = 36;

// The two images a render holds; every path releases what it fetched, source first.
struct HeldImages {
    OfxPropertySetHandle source = nullptr;
    OfxPropertySetHandle output = nullptr;
    ~HeldImages() {
        if (source != nullptr) imageEffectSuite->clipReleaseImage(source);
        if (output != nullptr) imageEffectSuite->clipReleaseImage(output);
    }
};

bool fetchImage(OfxImageEffectHandle instance, const char* clipName, OfxTime time, OfxPropertySetHandle& image) {
    OfxImageClipHandle clip = nullptr;
    imageEffectSuite->clipGetHandle(instance, clipName, &clip, nullptr);
    if (clip == nullptr) return false;
    OfxPropertySetHandle fetched = nullptr;
    if (imageEffectSuite->clipGetImage(clip, time, nullptr, &fetched) != kOfxStatOK || fetched == nullptr) return false;
    image = fetched;
    return true;
}

std::uint8_t depthCode(const char* text) {
    if (text == nullptr) return kDepthNone;
    if (std::strcmp(text, kOfxBitDepthByte) == 0) return kDepthByte;
    if (std::strcmp(text, kOfxBitDepthShort) == 0) return kDepthShort;
    if (std::strcmp(text, kOfxBitDepthFloat) == 0) return kDepthFloat;
    return kDepthNone;
}

std::uint8_t componentsCode(const char* text) {
    if (text == nullptr) return 0;
    if (std::strcmp(text, kOfxImageComponentRGBA) == 0) return 4;
    if (std::strcmp(text, kOfxImageComponentRGB) == 0) return 3;
    return 0;
}

// The view of one image from its property set; properties the host does not supply leave
// their fields zero, which makes the view invalid.
ImageView makeImageView(OfxPropertySetHandle image) {
    ImageView view;
    void* data = nullptr;
    int rowBytes = 0;
    int bounds[4] = {0, 0, 0, 0};
    char* depth = nullptr;
    char* components = nullptr;
    propertySuite->propGetPointer(image, kOfxImagePropData, 0, &data);
    propertySuite->propGetInt(image, kOfxImagePropRowBytes, 0, &rowBytes);
    propertySuite->propGetIntN(image, kOfxImagePropBounds, 4, bounds);
    propertySuite->propGetString(image, kOfxImageEffectPropPixelDepth, 0, &depth);
    propertySuite->propGetString(image, kOfxImageEffectPropComponents, 0, &components);
    view.data = static_cast<unsigned char*>(data);
    view.rowBytes = rowBytes;
    view.bounds = {bounds[0], bounds[1], bounds[2], bounds[3]};
    view.depth = depthCode(depth);
    view.components = componentsCode(components);
    return view;
}

// The render time truncated toward zero; times beyond the 32-bit range are pinned to it.
std::int32_t frameIndexOf(double time) {
    if (!(time == time)) return 0;
    if (time >= 2147483647.0) return INT32_MAX;
    if (time <= -2147483648.0) return INT32_MIN;
    return static_cast<std::int32_t>(time);
}

// The sidecar takes 8-bit and float RGBA only; rows come back in the source's format, so an
// output of another format is left to the pass-through copy, which refuses it.
bool suitsSidecar(const ImageView& source, const ImageView& output) {
    return source.components == 4 && (source.depth == kDepthByte || source.depth == kDepthFloat) &&
           output.components == source.components && output.depth == source.depth;
}

}  // namespace

OfxStatus renderAction(OfxImageEffectHandle instance, OfxPropertySetHandle inArgs) {
    double time = 0.0;
    int window[4] = {0, 0, 0, 0};
    propertySuite->propGetDouble(inArgs, kOfxPropTime, 0, &time);
    propertySuite->propGetIntN(inArgs, kOfxImageEffectPropRenderWindow, 4, window);
    const OfxRectI renderWindow = {window[0], window[1], window[2], window[3]};

    HeldImages images;
    if (!fetchImage(instance, kOfxImageEffectSimpleSourceClipName, time, images.source)) return kOfxStatFailed;
    if (!fetchImage(instance, kOfxImageEffectOutputClipName, time, images.output)) return kOfxStatFailed;
    const ImageView source = makeImageView(images.source);
    const ImageView output = makeImageView(images.output);

    InstanceState* state = getOrCreateInstanceState(instance);
    readParamSnapshot(instance, *state);

    {
        std::unique_lock<std::mutex> lock(state->linkMutex);
        if (state->useSidecarIpc && suitsSidecar(source, output) && ensureSidecarConnected(*state)) {
            const RenderFrameRequest request = {state->cacheKey, frameIndexOf(time), state->workMode, kMosaicBlockPx,
                                                state->privacyPreset, true};
            const auto send = [&] { return sendRenderFrame(state->link, source, output, renderWindow, request); };
            SidecarReply reply = send();
            // A broken exchange (the sidecar died, or was ended for hanging) gets one more try on a
            // fresh connection, so the frame does not go out unveiled. A refused frame does not.
            if (reply.broken) {
                state->link.disconnect();
                if (ensureSidecarConnected(*state)) reply = send();
            }
            if (reply.ok) return kOfxStatOK;  // the lock, then the images, are released on the way out
            // Whatever went wrong, the next render starts from a fresh connection; the sidecar
            // itself keeps running.
            state->link.disconnect();
        }
    }

    return copyPassThrough(source, output, renderWindow) ? kOfxStatOK : kOfxStatFailed;
}

}  // namespace vantorelle
