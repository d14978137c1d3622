// Where the tests find the built plug-in: inside its bundle next to the test programs, and the
// test copy without the built-in development locations beside them.
#pragma once

#include <string>

#include "link_test_support.h"

inline std::wstring pluginBinaryPath(bool withDevLocations = true) {
    return linktest::siblingProgram(withDevLocations ? L"VantorelleAI.ofx.bundle\\Contents\\Win64\\VantorelleAI.ofx"
                                                     : L"link_plugin_without_dev_paths.ofx");
}
