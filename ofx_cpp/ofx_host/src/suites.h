// The suite tables that the host hands out through fetchSuite.
#pragma once

#include "ofxImageEffect.h"
#include "ofxParam.h"
#include "ofxProperty.h"

namespace ofxhost {

const OfxPropertySuiteV1* propertySuiteV1();
const OfxImageEffectSuiteV1* imageEffectSuiteV1();
// The same suite with a null getParamSet member.
const OfxImageEffectSuiteV1* imageEffectSuiteV1WithoutGetParamSet();
const OfxParameterSuiteV1* parameterSuiteV1();

}  // namespace ofxhost
