// Finding and starting the sidecar: the candidate search, the launch throttle and the
// connection an action needs before it talks to the sidecar.
#pragma once

#include <cstdint>
#include <string>

#include "sidecar_link.h"

namespace vantorelle {

struct InstanceState;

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

// The locations built into this plug-in.
SidecarDevLocations builtInDevLocations();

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

// The command line that launch passes to CreateProcessW.
std::wstring buildLaunchCommandLine(const std::wstring& program, const std::wstring& script,
                                    const std::wstring& pipeName, const std::wstring& mappingName,
                                    std::uint32_t hostPid);

// Connects the link, searching for and starting a sidecar at most once per throttle period.
// `lastLaunchAttemptMs` is the monotonic time of the last launch decision. The caller holds
// the instance's link mutex.
bool ensureSidecarConnected(SidecarLink& link, double& lastLaunchAttemptMs,
                            const SidecarDevLocations& dev);

// The same for an instance, with the built-in development locations; false for null.
bool ensureSidecarConnected(InstanceState* state);

}  // namespace vantorelle
