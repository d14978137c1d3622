// The one source file compiled differently for each plug-in module: the plug-in gets this build
// tree's sidecar program and a development tree's interpreter and script as its last candidates,
// the copy for tests that need a machine without any sidecar gets none.
#include "dev_locations.h"

#ifndef VANTORELLE_DEV_SIDECAR_EXE
#define VANTORELLE_DEV_SIDECAR_EXE ""
#endif
#ifndef VANTORELLE_DEV_PYTHON
#define VANTORELLE_DEV_PYTHON ""
#endif
#ifndef VANTORELLE_DEV_SIDECAR_SCRIPT
#define VANTORELLE_DEV_SIDECAR_SCRIPT ""
#endif

#define VANTORELLE_WIDEN2(text) L##text
#define VANTORELLE_WIDEN(text) VANTORELLE_WIDEN2(text)

namespace vantorelle {

SidecarDevLocations builtInDevLocations() {
    SidecarDevLocations dev;
    dev.program = VANTORELLE_WIDEN(VANTORELLE_DEV_SIDECAR_EXE);
    dev.interpreter = VANTORELLE_WIDEN(VANTORELLE_DEV_PYTHON);
    dev.script = VANTORELLE_WIDEN(VANTORELLE_DEV_SIDECAR_SCRIPT);
    return dev;
}

}  // namespace vantorelle
