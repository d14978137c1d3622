// The instance-changed action: keeps the instance's parameter fields current and serves the
// "Analyze Sequence" push button.
#pragma once

#include "ofxImageEffect.h"

namespace vantorelle {

// kOfxStatOK after a press of analyzeClip, kOfxStatReplyDefault for every other change.
OfxStatus instanceChangedAction(OfxImageEffectHandle instance, OfxPropertySetHandle inArgs);

}  // namespace vantorelle
