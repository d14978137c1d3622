// Where the tests find the built plug-in: inside its bundle, next to the test programs.
#pragma once

#include <windows.h>

#include <string>

inline std::wstring testProgramDir() {
    wchar_t path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, n);
    return dir.substr(0, dir.find_last_of(L"\\/"));
}

inline std::wstring pluginBinaryPath() {
    return testProgramDir() + L"\\VantorelleAI.ofx.bundle\\Contents\\Win64\\VantorelleAI.ofx";
}
