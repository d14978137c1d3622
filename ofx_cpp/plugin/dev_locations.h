// Where a development tree keeps the sidecar, as built into the plug-in.
#pragma once

#include "sidecar_launch.h"

namespace vantorelle {

// The last candidate of each search list; empty in a plug-in built without them.
SidecarDevLocations builtInDevLocations();

}  // namespace vantorelle
