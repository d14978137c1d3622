// The render action: the frame through the sidecar, or else an unchanged copy of the source.
#pragma once

#include "ofxImageEffect.h"

namespace vantorelle {

// kOfxStatOK, or kOfxStatFailed when an image cannot be fetched or the pass-through copy is
// refused.
OfxStatus renderAction(OfxImageEffectHandle instance, OfxPropertySetHandle inArgs);

}  // namespace vantorelle
