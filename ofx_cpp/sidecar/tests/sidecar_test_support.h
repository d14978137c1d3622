// Starting the real VantorelleSidecar.exe from a test and talking to it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "pipe_client.h"
#include "win_handle.h"

namespace sidecar_test {

// Bounds on a test's waits for the sidecar: its start-up (the model loads first) and one reply.
constexpr DWORD kConnectMs = 30000;
constexpr DWORD kReplyMs = 60000;

// The reply to one request on a connected client pipe; "<no reply>" when the exchange broke or
// the reply was empty.
inline std::string ask(HANDLE pipe, const std::string& request)
{
    const vantorelle::PipeExchange exchange = vantorelle::transact(pipe, request, kReplyMs);
    if (exchange.step != vantorelle::PipeExchange::Step::Replied || exchange.reply.empty()) return "<no reply>";
    return exchange.reply;
}

inline std::wstring program_dir()
{
    wchar_t buffer[1024];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, 1024);
    std::wstring path(buffer, n);
    return path.substr(0, path.find_last_of(L"\\/"));
}

inline std::wstring sidecar_exe() { return program_dir() + L"\\VantorelleSidecar.exe"; }

// Names that no other test process uses, so tests can run in parallel.
inline std::wstring unique_suffix()
{
    static int counter = 0;
    return std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(++counter) + L"_" +
           std::to_wstring(GetTickCount64() % 100000);
}

struct Names {
    std::wstring pipe;
    std::wstring mapping;
};

inline Names unique_names()
{
    const std::wstring s = unique_suffix();
    return {L"\\\\.\\pipe\\vantorelle_test_" + s, L"Local\\vantorelle_test_shm_" + s};
}

// One child process; terminated on destruction if still running.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&&) = default;
    ChildProcess& operator=(ChildProcess&&) = default;
    ~ChildProcess()
    {
        if (process_.valid() && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
            TerminateProcess(process_.get(), 99);
            WaitForSingleObject(process_.get(), 5000);
        }
    }

    // exe and args are joined as given (args already quoted where needed).
    bool start(const std::wstring& exe, const std::wstring& args, bool capture_stderr = false,
               const wchar_t* environment = nullptr)
    {
        std::wstring command = L"\"" + exe + L"\"" + (args.empty() ? L"" : L" " + args);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        vantorelle::WinHandle child_err;
        if (capture_stderr) {
            SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
            HANDLE read_end = nullptr, write_end = nullptr;
            if (!CreatePipe(&read_end, &write_end, &sa, 0)) return false;
            SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
            stderr_read_.reset(read_end);
            child_err.reset(write_end);
            si.dwFlags = STARTF_USESTDHANDLES;
            si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
            si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
            si.hStdError = write_end;
        }
        PROCESS_INFORMATION pi{};
        const DWORD flags = environment ? CREATE_UNICODE_ENVIRONMENT : 0;
        if (!CreateProcessW(exe.c_str(), &command[0], nullptr, nullptr, capture_stderr, flags,
                            const_cast<wchar_t*>(environment), nullptr, &si, &pi))
            return false;
        process_.reset(pi.hProcess);
        CloseHandle(pi.hThread);
        pid_ = pi.dwProcessId;
        return true;
    }

    // Exit code, or -1 when the process is still running after timeout_ms.
    long wait(DWORD timeout_ms)
    {
        if (WaitForSingleObject(process_.get(), timeout_ms) != WAIT_OBJECT_0) return -1;
        DWORD code = 0;
        GetExitCodeProcess(process_.get(), &code);
        return static_cast<long>(code);
    }

    bool running() { return WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }

    void terminate()
    {
        TerminateProcess(process_.get(), 1);
        WaitForSingleObject(process_.get(), 5000);
    }

    // Everything the child wrote to standard error; call after it has exited.
    std::string stderr_text()
    {
        std::string text;
        char buffer[512];
        DWORD read = 0;
        while (stderr_read_.valid() && ReadFile(stderr_read_.get(), buffer, sizeof buffer, &read, nullptr) && read > 0)
            text.append(buffer, read);
        return text;
    }

    DWORD pid() const { return pid_; }

private:
    vantorelle::WinHandle process_;
    vantorelle::WinHandle stderr_read_;
    DWORD pid_ = 0;
};

inline std::wstring quoted(const std::wstring& s) { return L"\"" + s + L"\""; }

inline std::wstring sidecar_args(const Names& names, const std::wstring& extra = L"")
{
    return L"--pipe " + quoted(names.pipe) + L" --shm " + quoted(names.mapping) + (extra.empty() ? L"" : L" " + extra);
}

// A fresh folder under the temporary directory, removed with everything in it on destruction.
class TempDir {
public:
    TempDir()
    {
        wchar_t base[MAX_PATH];
        GetTempPathW(MAX_PATH, base);
        path_ = std::filesystem::path(base) / (L"vantorelle_test_" + unique_suffix());
        std::filesystem::create_directories(path_);
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::filesystem::path shared_models_dir()
{
    return std::filesystem::path(VANTORELLE_SHARED_DIR) / "models";
}

inline bool shared_models_present()
{
    const auto dir = shared_models_dir();
    return std::filesystem::is_regular_file(dir / "face_detection_yunet_2023mar.ncnn.param") &&
           std::filesystem::is_regular_file(dir / "face_detection_yunet_2023mar.ncnn.bin");
}

}  // namespace sidecar_test
