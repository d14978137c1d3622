/*
 * Runs a message-mode named pipe server on its own thread: it takes one client at a time, reads
 * each request whole, logs it and sends back what the test's reply function returns. The
 * constructor starts the thread only when both the pipe and the stop event exist; the destructor
 * sets the event and joins before it closes those handles. The log and the connection count are
 * shared with the test's thread under mutex_. requestField stands apart and picks single values
 * out of request texts.
 */
#include "fake_sidecar.h"

namespace {
const wchar_t* const kPipeName = L"\\\\.\\pipe\\VantorelleAI_IPC_v1";
}

FakeSidecar::FakeSidecar(std::function<std::string(const std::string&)> reply) : reply_(std::move(reply)) {
    // The first-instance flag makes creation fail when the name is already served, so listening()
    // turns false instead of clients reaching another server.
    pipe_ = CreateNamedPipeW(kPipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                             PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                             65536, 65536, 0, nullptr);
    // Manual reset: once set, the stop stays visible to finish and to both checks in serve.
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    listening_ = pipe_ != INVALID_HANDLE_VALUE && stop_ != nullptr;
    if (listening_) thread_ = std::thread([this] { serve(); });
}

FakeSidecar::~FakeSidecar() {
    if (thread_.joinable()) {
        SetEvent(stop_);
        thread_.join();
    }
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
    if (stop_ != nullptr) CloseHandle(stop_);
}

std::vector<std::string> FakeSidecar::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

int FakeSidecar::connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

bool FakeSidecar::finish(OVERLAPPED& io, DWORD* bytes, bool* moreData) {
    HANDLE events[2] = {io.hEvent, stop_};
    // I/O that is already done wins over a stop, as its event comes first. After a cancel the call
    // is still waited for, because the system may write to io and the buffer on serve's stack
    // until it ends.
    if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIo(pipe_);
        GetOverlappedResult(pipe_, &io, bytes, TRUE);
        return false;
    }
    if (GetOverlappedResult(pipe_, &io, bytes, FALSE)) return true;
    if (moreData != nullptr && GetLastError() == ERROR_MORE_DATA) {
        *moreData = true;
        return true;
    }
    return false;
}

void FakeSidecar::serve() {
    HANDLE ioEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (;;) {
        OVERLAPPED io = {};
        io.hEvent = ioEvent;
        DWORD bytes = 0;
        // ERROR_PIPE_CONNECTED means the client arrived before this call; there is nothing to wait
        // for then.
        bool connected = ConnectNamedPipe(pipe_, &io) != FALSE || GetLastError() == ERROR_PIPE_CONNECTED;
        if (!connected && GetLastError() == ERROR_IO_PENDING) connected = finish(io, &bytes, nullptr);
        if (WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) break;
        if (connected) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++connections_;
        }
        while (connected) {
            std::string request;
            char buffer[65536];
            bool more = true;
            bool ok = true;
            while (ok && more) {
                more = false;
                io = {};
                io.hEvent = ioEvent;
                if (ReadFile(pipe_, buffer, sizeof buffer, &bytes, &io)) {
                    GetOverlappedResult(pipe_, &io, &bytes, FALSE);
                } else if (GetLastError() == ERROR_MORE_DATA) {
                    // A request longer than the buffer comes in pieces: 70,000 bytes arrive as
                    // 65,536 and then 4,464.
                    more = true;
                    GetOverlappedResult(pipe_, &io, &bytes, FALSE);
                } else if (GetLastError() == ERROR_IO_PENDING) {
                    ok = finish(io, &bytes, &more);
                } else {
                    ok = false;
                }
                if (ok) request.append(buffer, bytes);
            }
            if (!ok) break;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Logged before the reply is made, so a test holding the reply finds its request
                // here. The lock ends first, so reply_ may call requests().
                requests_.push_back(request);
            }
            const std::string answer = reply_(request);
            if (answer == dropConnection()) break;
            io = {};
            io.hEvent = ioEvent;
            if (!WriteFile(pipe_, answer.data(), DWORD(answer.size()), &bytes, &io)) {
                if (GetLastError() != ERROR_IO_PENDING || !finish(io, &bytes, nullptr)) break;
            }
        }
        DisconnectNamedPipe(pipe_);
        if (WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) break;
    }
    CloseHandle(ioEvent);
}

std::string requestField(const std::string& request, const std::string& key) {
    const std::string quoted = "\"" + key + "\":";
    std::size_t at = request.find(quoted);
    if (at == std::string::npos) return std::string();
    at += quoted.size();
    if (at < request.size() && request[at] == '"') {
        std::string text;
        for (std::size_t i = at + 1; i < request.size() && request[i] != '"'; ++i) {
            // An escaped character is taken literally, so k\"ey yields k"ey and its quote does not
            // end the text.
            if (request[i] == '\\' && i + 1 < request.size()) ++i;
            text += request[i];
        }
        return text;
    }
    const std::size_t end = request.find_first_of(",}", at);
    return request.substr(at, end == std::string::npos ? std::string::npos : end - at);
}
