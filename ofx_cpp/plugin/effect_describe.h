// The describe actions: what the effect is, its clips and its parameters.
#pragma once

#include "ofxImageEffect.h"

namespace vantorelle {

// Sets the effect's properties on the descriptor. Always kOfxStatOK.
OfxStatus describeAction(OfxImageEffectHandle descriptor);

// Defines the two clips and, when the host offers parameters, the eight parameters. Every
// context gets the same. Always kOfxStatOK.
OfxStatus describeInContextAction(OfxImageEffectHandle descriptor);

}  // namespace vantorelle
