/*
 * Serves a message-mode named pipe from its own thread, passing each request to a handler, and can
 * stand in for a renderer by inverting a frame in shared memory. The constructor starts serve(),
 * which loops through connect, read, answer and disconnect until the destructor sets the stop
 * event and joins. A mutex guards the request list, connection count and awaiting flag, since
 * other threads read them while serve() runs. Connects, reads and writes share one I/O event, so
 * only one operation is in progress at a time.
 */
#include "fake_pipe_server.h"

#include <cstring>

FakePipeServer::FakePipeServer(Handler handler, std::wstring name)
    : handler_(std::move(handler)), name_(std::move(name)) {
    // The first instance only: a name already served stays with its server.
    pipe_.reset(CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                 65536, 65536, 0, nullptr));
    stop_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    waiting_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ioEvent_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Without all four handles no thread starts, and the destructor then has nothing to join.
    if (!pipe_ || !stop_ || !waiting_ || !ioEvent_) return;
    thread_ = std::thread([this] { serve(); });
    // Serving from the first client on: a client that connects at once is counted at once.
    WaitForSingleObject(waiting_.get(), 5000);
}

FakePipeServer::~FakePipeServer() {
    if (thread_.joinable()) {
        SetEvent(stop_.get());
        thread_.join();
    }
}

std::vector<std::string> FakePipeServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

int FakePipeServer::connections() const {
    // A client can be connected before the serving thread has woken up to count it; that one
    // counts as well, so the figure never lags behind the client's own connect. The connect's
    // event may be set only a while after the client's open has returned, so a pipe that already
    // has its client (peeking works only then) counts as uncounted too.
    for (int waited = 0;; ++waited) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The I/O event also signals finished reads and writes, so it means a new client only
            // while the flag is set. The lock is released before each sleep, or serve() could not
            // record the connection.
            const bool uncounted =
                awaitingClient_ && (WaitForSingleObject(ioEvent_.get(), 0) == WAIT_OBJECT_0 ||
                                    PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, nullptr, nullptr));
            if (!uncounted || waited == 5000) return connections_;
        }
        Sleep(1);
    }
}

// Waits for a pending operation or the stop event; if both are set, the operation wins because it
// comes first in the array.
bool FakePipeServer::finish(OVERLAPPED& io, DWORD* bytes, bool* moreData) {
    HANDLE events[2] = {io.hEvent, stop_.get()};
    if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIo(pipe_.get());
        // The cancelled operation must finish before returning, because the OVERLAPPED lives on
        // the caller's stack and the system may still write to it.
        GetOverlappedResult(pipe_.get(), &io, bytes, TRUE);
        return false;
    }
    if (GetOverlappedResult(pipe_.get(), &io, bytes, FALSE)) return true;
    if (moreData != nullptr && GetLastError() == ERROR_MORE_DATA) {
        *moreData = true;
        return true;
    }
    return false;
}

void FakePipeServer::serve() {
    for (;;) {
        OVERLAPPED io = {};
        io.hEvent = ioEvent_.get();
        DWORD bytes = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            awaitingClient_ = true;
        }
        bool connected = ConnectNamedPipe(pipe_.get(), &io) != FALSE || GetLastError() == ERROR_PIPE_CONNECTED;
        // Saved before SetEvent, which may overwrite the last error.
        const DWORD error = GetLastError();
        SetEvent(waiting_.get());
        if (!connected && error == ERROR_IO_PENDING) connected = finish(io, &bytes, nullptr);
        {
            // Clearing the flag and counting under one lock keeps connections() from seeing a
            // client as neither waiting nor counted.
            std::lock_guard<std::mutex> lock(mutex_);
            awaitingClient_ = false;
            if (connected) ++connections_;
        }
        if (WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) break;
        while (connected) {
            std::string request;
            char buffer[65536];
            bool more = true;
            bool ok = true;
            // Joins the pieces of one message: 100000 bytes arrive as 65536 with ERROR_MORE_DATA,
            // then 34464.
            while (ok && more) {
                more = false;
                io = {};
                io.hEvent = ioEvent_.get();
                if (ReadFile(pipe_.get(), buffer, sizeof buffer, &bytes, &io)) {
                    GetOverlappedResult(pipe_.get(), &io, &bytes, FALSE);
                } else if (GetLastError() == ERROR_MORE_DATA) {
                    more = true;
                    GetOverlappedResult(pipe_.get(), &io, &bytes, FALSE);
                } else if (GetLastError() == ERROR_IO_PENDING) {
                    ok = finish(io, &bytes, &more);
                } else {
                    ok = false;
                }
                if (ok) request.append(buffer, bytes);
            }
            if (!ok) break;
            {
                // Recorded before answering, so a client holding its reply already finds its
                // request in requests().
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request);
            }
            const std::string answer = handler_(request);
            if (answer == dropClient()) break;
            io = {};
            io.hEvent = ioEvent_.get();
            if (!WriteFile(pipe_.get(), answer.data(), DWORD(answer.size()), &bytes, &io)) {
                if (GetLastError() != ERROR_IO_PENDING || !finish(io, &bytes, nullptr)) break;
            }
        }
        // Frees the pipe's single instance for the next client.
        DisconnectNamedPipe(pipe_.get());
        if (WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) break;
    }
}

// Scans text for the first exact key and colon, without parsing JSON. In {"a":"x\"y","b":12}, a
// gives x"y and b gives 12; a missing key gives an empty string, just like an empty value.
std::string requestField(const std::string& request, const std::string& key) {
    const std::string quoted = "\"" + key + "\":";
    std::size_t at = request.find(quoted);
    if (at == std::string::npos) return std::string();
    at += quoted.size();
    if (at < request.size() && request[at] == '"') {
        std::string text;
        for (std::size_t i = at + 1; i < request.size() && request[i] != '"'; ++i) {
            if (request[i] == '\\' && i + 1 < request.size()) ++i;
            text += request[i];
        }
        return text;
    }
    const std::size_t end = request.find_first_of(",}", at);
    return request.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

InvertedFrame invertFrame(const std::wstring& mappingName) {
    InvertedFrame frame;
    vantorelle::WinHandle mapping(OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, mappingName.c_str()));
    if (!mapping) return frame;
    vantorelle::MappedView view(MapViewOfFile(mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!view) return frame;
    std::uint8_t* region = view.get();
    frame.mapped = true;
    std::memcpy(&frame.header, region, sizeof frame.header);
    const vantorelle::FrameLayout layout = vantorelle::read_frame_layout(region);
    // Pixel bytes only, so padding up to the stride stays untouched.
    const std::size_t rowLength = std::size_t(layout.width) * vantorelle::bytes_per_pixel(layout.pixel_format);
    std::uint8_t* rows = region + layout.data_offset;
    frame.firstRow.assign(rows, rows + rowLength);
    for (std::uint32_t k = 0; k < layout.height; ++k)
        for (std::size_t i = 0; i < rowLength; ++i) rows[std::size_t(k) * layout.stride + i] ^= 0xFF;
    // Written last, so the state changes only after every row is inverted; the returned header and
    // first row keep their earlier contents.
    vantorelle::write_frame_state(region, vantorelle::kStateRendered);
    return frame;
}
