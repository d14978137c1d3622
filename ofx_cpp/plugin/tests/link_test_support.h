// Helpers for the link's and the plug-in's tests: unique object names, sibling programs,
// temporary folders, environment overrides and process lookups.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace linktest {

// A name unique to this process and call, so tests never share pipes or mappings.
inline std::wstring uniqueSuffix() {
    static std::atomic<unsigned> counter{0};
    return std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(++counter) + L"_" +
           std::to_wstring(GetTickCount());
}
inline std::wstring uniquePipeName() { return L"\\\\.\\pipe\\LinkTest_" + uniqueSuffix(); }
inline std::wstring uniqueMappingName() { return L"Local\\LinkTest_SHM_" + uniqueSuffix(); }

// Folder of the running test program (where every built program lies).
inline std::wstring programFolder() {
    wchar_t path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring s(path, n);
    return s.substr(0, s.find_last_of(L"\\/"));
}
inline std::wstring siblingProgram(const wchar_t* name) { return programFolder() + L"\\" + name; }
inline bool fileExists(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

inline std::string narrow(const std::wstring& w) {
    if (w.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, &s[0], n, nullptr, nullptr);
    s.resize(static_cast<size_t>(n - 1));
    return s;
}

// Sets (or, with nullptr, unsets) an environment variable for one scope.
class EnvOverride {
public:
    EnvOverride(const wchar_t* name, const wchar_t* value) : name_(name) {
        wchar_t buffer[32768];
        const DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
        had_ = n > 0 && n < 32768;
        if (had_) old_.assign(buffer, n);
        SetEnvironmentVariableW(name, value);
    }
    EnvOverride(const wchar_t* name, const std::wstring& value) : EnvOverride(name, value.c_str()) {}
    ~EnvOverride() { SetEnvironmentVariableW(name_.c_str(), had_ ? old_.c_str() : nullptr); }
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    std::wstring name_;
    std::wstring old_;
    bool had_ = false;
};

// A fresh folder under the temporary folder; removed (with its files, one level) at the end.
class TempFolder {
public:
    TempFolder() {
        wchar_t base[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, base);
        path_ = std::wstring(base) + L"linktest_" + uniqueSuffix();
        CreateDirectoryW(path_.c_str(), nullptr);
    }
    ~TempFolder() { removeTree(path_); }
    const std::wstring& path() const { return path_; }

    std::wstring makeFolders(const std::wstring& relative) {
        std::wstring current = path_;
        size_t start = 0;
        while (start < relative.size()) {
            size_t end = relative.find(L'\\', start);
            if (end == std::wstring::npos) end = relative.size();
            current += L"\\" + relative.substr(start, end - start);
            CreateDirectoryW(current.c_str(), nullptr);
            start = end + 1;
        }
        return current;
    }
    // Writes `bytes` to path_ + "\" + relative, creating the folders on the way.
    std::wstring writeFile(const std::wstring& relative, const std::string& bytes) {
        const size_t slash = relative.find_last_of(L'\\');
        if (slash != std::wstring::npos) makeFolders(relative.substr(0, slash));
        const std::wstring full = path_ + L"\\" + relative;
        HANDLE h = CreateFileW(full.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD written = 0;
        if (h != INVALID_HANDLE_VALUE) {
            WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
            CloseHandle(h);
        }
        return full;
    }

private:
    static void removeTree(const std::wstring& folder) {
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = data.cFileName;
                if (name == L"." || name == L"..") continue;
                const std::wstring full = folder + L"\\" + name;
                if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                    removeTree(full);
                } else {
                    DeleteFileW(full.c_str());
                }
            } while (FindNextFileW(find, &data));
            FindClose(find);
        }
        RemoveDirectoryW(folder.c_str());
    }
    std::wstring path_;
};

// True while a process with this id runs.
inline bool processRunning(std::uint32_t pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (h == nullptr) return false;
    const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return running;
}

// Waits up to timeoutMs for a process to end; true when it did (or was never there).
inline bool waitProcessGone(std::uint32_t pid, DWORD timeoutMs) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (h == nullptr) return true;
    const bool gone = WaitForSingleObject(h, timeoutMs) == WAIT_OBJECT_0;
    CloseHandle(h);
    return gone;
}

// Suspends (or resumes) every thread of a process, as a debugger or a hung sidecar would
// leave it: alive, holding its pipe, answering nothing.
inline bool setProcessSuspended(std::uint32_t pid, bool suspended) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return false;
    int touched = 0;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snap, &entry); more; more = Thread32Next(snap, &entry)) {
        if (entry.th32OwnerProcessID != pid) continue;
        HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
        if (thread == nullptr) continue;
        if ((suspended ? SuspendThread(thread) : ResumeThread(thread)) != static_cast<DWORD>(-1)) ++touched;
        CloseHandle(thread);
    }
    CloseHandle(snap);
    return touched > 0;
}

}  // namespace linktest
