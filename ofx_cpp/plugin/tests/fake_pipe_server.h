// A stand-in for the sidecar's pipe inside the test process: message mode, one client at a time,
// every request logged and answered by the test's handler. Lets tests see what the link and the
// plug-in send without starting a real sidecar.
#pragma once

#include <windows.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol_constants.h"
#include "shared_frame_header.h"
#include "win_handle.h"

class FakePipeServer {
public:
    using Handler = std::function<std::string(const std::string& request)>;

    // Serves `name` (by default the name the plug-in uses) from its own thread.
    explicit FakePipeServer(Handler handler, std::wstring name = vantorelle::kDefaultPipeName);
    // Stops serving, also while waiting for a client or a request; a client still connected then
    // sees a broken pipe.
    ~FakePipeServer();
    FakePipeServer(const FakePipeServer&) = delete;
    FakePipeServer& operator=(const FakePipeServer&) = delete;

    // False when the name was taken, so that another server would get the clients.
    bool listening() const { return thread_.joinable(); }
    const std::wstring& name() const { return name_; }
    std::vector<std::string> requests() const;
    int connections() const;

    static std::string okReply() { return R"({"ok":true})"; }
    // A handler returning this drops the client without a reply, as a sidecar that dies in the
    // middle of an exchange does.
    static std::string dropClient() { return "\x01drop"; }

private:
    void serve();
    // Waits for overlapped I/O on the pipe; false when stopped or when the I/O failed.
    bool finish(OVERLAPPED& io, DWORD* bytes, bool* moreData);

    Handler handler_;
    std::wstring name_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    int connections_ = 0;
    bool awaitingClient_ = false;  // the serving thread waits for a client on ioEvent_
    vantorelle::WinHandle pipe_;
    vantorelle::WinHandle stop_;  // event: set when the test is done with the server
    vantorelle::WinHandle waiting_;  // event: set once the server has waited for its first client
    vantorelle::WinHandle ioEvent_;  // event of the serving thread's overlapped calls
    std::thread thread_;
};

// The value of a quoted key in a JSON request, as written: a string's text without its
// quotation marks, or a number or true/false; empty when the key is absent.
std::string requestField(const std::string& request, const std::string& key);

// A stand-in sidecar's rendering of the frame in the named region: every byte of its rows
// inverted in place, so a copy back shows, and the state "rendered". What it found: the header
// and the frame's first row as they were; mapped is false when the region cannot be mapped.
struct InvertedFrame {
    bool mapped = false;
    vantorelle::SharedFrameHeader header{};
    std::vector<unsigned char> firstRow;
};
InvertedFrame invertFrame(const std::wstring& mappingName);
