/*
 * Connects an instance to a sidecar and starts one only when the pipe does not answer.
 * ensureSidecarConnected tries the pipe briefly, then, if the throttle allows, has
 * findSidecarCommand choose what to start and waits longer for the new process. The search takes
 * the first existing file from ordered lists, and prefers a sidecar program to an interpreter with
 * its script. Between calls only the link and the time of the last attempt carry over.
 */
#include "sidecar_launch.h"

#include <initializer_list>
#include <vector>

#include "monotonic_clock.h"

namespace vantorelle {

namespace {

const wchar_t* const kInstallProgram = L"\\OrvikLabs\\VantorelleAI\\bin\\VantorelleSidecar.exe";
const wchar_t* const kInstallRuntimePath = L"\\OrvikLabs\\VantorelleAI\\runtime_path.txt";
const wchar_t* const kInstallPython = L"\\OrvikLabs\\VantorelleAI\\runtime\\python.exe";
const wchar_t* const kInstallScript = L"\\OrvikLabs\\VantorelleAI\\sidecar\\vantorelle_sidecar.py";

// Root + suffix, or nothing when the root variable is not set.
std::wstring underRoot(const std::wstring& root, const wchar_t* suffix) {
    // Without this test an unset root would leave a path that starts with a backslash, which
    // Windows resolves against the current drive.
    return root.empty() ? std::wstring() : root + suffix;
}

// The first candidate that is a file, or empty.
std::wstring firstHit(std::initializer_list<std::wstring> candidates) {
    for (const std::wstring& candidate : candidates) {
        if (isCandidateFile(candidate)) return candidate;
    }
    return std::wstring();
}

}  // namespace

std::wstring getEnvWide(const wchar_t* name) {
    // The sizing call counts the terminator and the second call does not: for the value abc,
    // needed is 4 and got is 3. That is why got >= needed below means the value has grown in
    // between.
    const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
    if (needed == 0) return std::wstring();
    std::vector<wchar_t> buffer(needed, L'\0');
    const DWORD got = GetEnvironmentVariableW(name, buffer.data(), needed);
    if (got == 0 || got >= needed) return std::wstring();  // changed meanwhile: treat as unset
    return std::wstring(buffer.data(), got);
}

bool isCandidateFile(const std::wstring& path) {
    if (path.empty()) return false;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has the directory bit set, so missing paths fail here too.
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring readRuntimePathFile(const std::wstring& path) {
    if (!isCandidateFile(path)) return std::wstring();
    WinHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::wstring();
    char buffer[1024] = {};
    DWORD read = 0;
    const BOOL readOk = ReadFile(file.get(), buffer, 1023, &read, nullptr);
    file.reset();
    if (!readOk || read == 0) return std::wstring();

    std::string text(buffer, read);
    // A line break left at the end would become part of the path, and the file test would then
    // miss the interpreter. Leading blanks are kept.
    while (!text.empty()) {
        const char last = text.back();
        if (last != '\t' && last != '\n' && last != '\r' && last != ' ') break;
        text.pop_back();
    }
    // Drops a UTF-8 byte order mark, which would otherwise be converted into a first character of
    // the path. A file holding nothing else ends up empty and is caught below.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
        text.erase(0, 3);
    }
    if (text.empty()) return std::wstring();

    // -1 length: the text counts up to its first zero byte, which the terminator supplies.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    // The length includes the terminator, so 0 is a failed conversion and 1 an empty path.
    if (length < 2) return std::wstring();
    std::vector<wchar_t> wide(static_cast<size_t>(length), L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), length) == 0) {
        return std::wstring();
    }
    return std::wstring(wide.data(), static_cast<size_t>(length - 1));
}

bool findSidecarCommand(const SidecarDevLocations& dev, SidecarCommand& out) {
    out = SidecarCommand();
    const std::wstring programData = getEnvWide(L"ProgramData");
    const std::wstring localAppData = getEnvWide(L"LOCALAPPDATA");
    const std::wstring sidecarExe = getEnvWide(L"VANTORELLE_SIDECAR_EXE");

    // The order is the precedence: the environment variable overrides an installed program, and
    // the development tree comes last.
    out.program = firstHit({sidecarExe, underRoot(programData, kInstallProgram),
                            underRoot(localAppData, kInstallProgram), dev.program});
    if (!out.program.empty()) return true;

    const std::wstring python = getEnvWide(L"VANTORELLE_PYTHON");
    // This path comes back unchecked; firstHit below tests that it names a file, and otherwise
    // moves on to the next candidate.
    std::wstring fromRuntimeFile;
    if (!programData.empty()) fromRuntimeFile = readRuntimePathFile(programData + kInstallRuntimePath);
    out.program = firstHit({python, fromRuntimeFile, underRoot(programData, kInstallPython),
                            underRoot(localAppData, kInstallPython), dev.interpreter});

    const std::wstring script = getEnvWide(L"VANTORELLE_SIDECAR_SCRIPT");
    out.script = firstHit({script, underRoot(programData, kInstallScript), dev.script});

    // An interpreter without a script, or a script without one, starts nothing.
    return !out.program.empty() && !out.script.empty();
}

bool ensureSidecarConnected(SidecarLink& link, double& lastLaunchAttemptMs,
                            const SidecarDevLocations& dev) {
    if (link.isConnected()) return true;
    // Names must be set before connecting, since launch later passes the same ones to the new
    // sidecar.
    link.configure(kDefaultPipeName, kDefaultMappingName, kRegionSize);
    if (link.connect(kQuickConnectMs)) return true;

    // Taken before the search, so a failed search or start also waits a full period.
    const double nowMs = monotonic_ms();
    // With the last attempt at 50000 ms, a call at 57000 gives up here and one at 60000 goes on to
    // search.
    if (nowMs - lastLaunchAttemptMs < kLaunchThrottleMs) return false;
    lastLaunchAttemptMs = nowMs;

    SidecarCommand command;
    if (!findSidecarCommand(dev, command)) return false;
    std::uint32_t pid = 0;
    if (!link.launch(command.program, command.script, GetCurrentProcessId(), &pid)) return false;
    return link.connect(kLaunchConnectMs);
}

}  // namespace vantorelle
