// Stand-in for a sidecar in launch tests: writes its own command line (UTF-16) to the file
// named by LINK_ECHO_FILE and then waits to be ended, as a sidecar that never serves would.
#include <windows.h>

int wmain() {
    wchar_t path[MAX_PATH] = {};
    if (GetEnvironmentVariableW(L"LINK_ECHO_FILE", path, MAX_PATH) > 0) {
        const wchar_t* line = GetCommandLineW();
        HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            WriteFile(file, line, static_cast<DWORD>(lstrlenW(line) * sizeof(wchar_t)), &written, nullptr);
            CloseHandle(file);
        }
    }
    Sleep(INFINITE);
    return 0;
}
