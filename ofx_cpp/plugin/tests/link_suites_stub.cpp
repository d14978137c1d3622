// The host suites, absent: the link's tests build views by hand and never call the host.
#include "suites.h"

namespace vantorelle {

OfxHost* hostRecord = nullptr;
const OfxPropertySuiteV1* propertySuite = nullptr;
const OfxImageEffectSuiteV1* imageEffectSuite = nullptr;
const OfxParameterSuiteV1* parameterSuite = nullptr;

}  // namespace vantorelle
