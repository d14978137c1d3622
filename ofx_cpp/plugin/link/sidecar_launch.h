// Finding the sidecar and deciding to start it: the candidate search, the launch throttle and
// the connection an action needs before it talks to the sidecar.
#pragma once

#include <cstdint>
#include <string>

#include "sidecar_link.h"

namespace vantorelle {

// Time between two launch decisions of one instance.
constexpr double kLaunchThrottleMs = 10000.0;
constexpr std::uint32_t kQuickConnectMs = 250;
constexpr std::uint32_t kLaunchConnectMs = 8000;

// The last candidate of each list: where a development tree keeps the sidecar program, its
// Python interpreter and its sidecar script. Empty entries are never taken.
struct SidecarDevLocations {
    std::wstring program;
    std::wstring interpreter;
    std::wstring script;
};

// What to start: the sidecar program with an empty script, or an interpreter with its script.
struct SidecarCommand {
    std::wstring program;
    std::wstring script;
};

// Value of an environment variable; empty when unset or empty.
std::wstring getEnvWide(const wchar_t* name);

// A candidate is taken when it names an existing file that is not a folder.
bool isCandidateFile(const std::wstring& path);

// The interpreter path named by a runtime_path.txt file; empty when it gives no candidate.
std::wstring readRuntimePathFile(const std::wstring& path);

// Searches the three candidate lists, reading the environment and the file system anew.
bool findSidecarCommand(const SidecarDevLocations& dev, SidecarCommand& out);

// Connects the link, searching for and starting a sidecar at most once per throttle period.
// `lastLaunchAttemptMs` is the monotonic time of the last launch decision. The caller holds
// the instance's link mutex.
bool ensureSidecarConnected(SidecarLink& link, double& lastLaunchAttemptMs,
                            const SidecarDevLocations& dev);

}  // namespace vantorelle
