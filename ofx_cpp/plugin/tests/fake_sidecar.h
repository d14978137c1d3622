// A stand-in for the sidecar inside the test process: serves the default pipe name, records
// every request and answers each with a reply chosen by the test. Lets tests see what the
// plug-in sends without starting a real sidecar.
#pragma once

#include <windows.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeSidecar {
public:
    // reply(request) gives the reply message for each request.
    explicit FakeSidecar(std::function<std::string(const std::string&)> reply);
    ~FakeSidecar();  // stops serving; any client still connected sees a broken pipe
    FakeSidecar(const FakeSidecar&) = delete;
    FakeSidecar& operator=(const FakeSidecar&) = delete;

    bool listening() const { return listening_; }
    std::vector<std::string> requests() const;
    int connections() const;

    static std::string okReply() { return R"({"ok":true})"; }
    // A reply function returning this drops the client without a reply, as a sidecar that dies
    // in the middle of an exchange does.
    static std::string dropConnection() { return "\x01drop"; }

private:
    void serve();
    // Waits for overlapped I/O on the pipe; false when stopped or when the I/O failed.
    bool finish(OVERLAPPED& io, DWORD* bytes, bool* moreData);

    std::function<std::string(const std::string&)> reply_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    int connections_ = 0;
    bool listening_ = false;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    HANDLE stop_ = nullptr;  // event: set when the test is done with the server
    std::thread thread_;
};

// The value of a quoted key in a JSON request, as written: a string's text without its
// quotation marks, or a number or true/false; empty when the key is absent.
std::string requestField(const std::string& request, const std::string& key);
