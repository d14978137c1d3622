// The host record and the host suites, fetched once per load and shared by every instance and
// thread. They are written only by set-host and load, which a host calls before any other
// action, so the other actions read them without a lock.
#pragma once

#include "ofxCore.h"
#include "ofxImageEffect.h"
#include "ofxParam.h"
#include "ofxProperty.h"

namespace vantorelle {

extern OfxHost* hostRecord;
extern const OfxPropertySuiteV1* propertySuite;
extern const OfxImageEffectSuiteV1* imageEffectSuite;
extern const OfxParameterSuiteV1* parameterSuite;  // may be null: the effect then has no parameters

}  // namespace vantorelle
