#include "pipe_server.h"

#include <new>
#include <vector>

#include "host_watchdog.h"
#include "memory/block_recycler.h"
#include "pipe_security.h"
#include "protocol.h"
#include "protocol_constants.h"
#include "render_request.h"
#include "sidecar_server.h"

namespace vantorelle::sidecar {

namespace {

constexpr DWORD kPipeMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;

// After this long without a request the server gives back the memory kept for requests; a host
// that plays or scrubs sends frames far more often.
constexpr DWORD kIdleMs = 2000;

// The pipe's operations, one at a time, each started overlapped and waited for on one event, so
// that the wait for the next request can end in the server's own idle work.
class PipeIo {
public:
    explicit PipeIo(HANDLE pipe) : pipe_(pipe), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    bool ready() const { return event_.valid(); }

    bool connect()
    {
        OVERLAPPED ov = fresh();
        if (ConnectNamedPipe(pipe_, &ov)) return true;
        if (GetLastError() == ERROR_PIPE_CONNECTED) return true;
        DWORD unused = 0;
        return finish(ov, FALSE, unused, INFINITE, [] {});
    }

    // One whole message; false when the client left, or the message was empty or too long.
    // While none arrives for idle_ms, on_idle runs once.
    template <class OnIdle>
    bool read(char* buffer, DWORD size, DWORD& read, DWORD idle_ms, OnIdle on_idle)
    {
        OVERLAPPED ov = fresh();
        const BOOL done = ReadFile(pipe_, buffer, size, nullptr, &ov);
        return finish(ov, done, read, idle_ms, on_idle) && read != 0;
    }

    void write(const std::string& data)
    {
        OVERLAPPED ov = fresh();
        const BOOL done = WriteFile(pipe_, data.data(), static_cast<DWORD>(data.size()), nullptr, &ov);
        DWORD written = 0;
        finish(ov, done, written, INFINITE, [] {});
    }

private:
    OVERLAPPED fresh() const
    {
        OVERLAPPED ov{};
        ov.hEvent = event_.get();
        return ov;
    }

    // Waits for the operation to end, whatever happens meanwhile: the OVERLAPPED must outlive it.
    template <class OnIdle>
    bool finish(OVERLAPPED& ov, BOOL done, DWORD& bytes, DWORD idle_ms, OnIdle on_idle)
    {
        if (!done && GetLastError() != ERROR_IO_PENDING) return false;
        if (!done && WaitForSingleObject(ov.hEvent, idle_ms) == WAIT_TIMEOUT) on_idle();
        return GetOverlappedResult(pipe_, &ov, &bytes, TRUE) != 0;
    }

    HANDLE pipe_;
    vantorelle::WinHandle event_;
};

// What requests keep between them goes back, down to what an idle server keeps: the working
// image, then the recycler's blocks beyond its idle budget.
void release_idle_memory(SidecarServer& server)
{
    std::vector<float>().swap(server.render_buffers.working);
    program_block_recycler().trim_idle();
}

}  // namespace

std::string dispatch_command(SidecarServer& server, std::string_view request, const std::string& command)
{
    switch (classify_command(command)) {
    case Command::Ping:
        return ping_reply(server.yunet_loaded, static_cast<std::uint32_t>(GetCurrentProcessId()));
    case Command::Shutdown:
        return shutdown_reply();
    case Command::RenderFrame:
        return handle_render_frame(server.view.get(), server.net, server.yunet_loaded, request, server.render_buffers);
    case Command::AnalyzeSequence:
        return analyze_sequence_reply();
    case Command::Unknown:
        break;
    }
    return unknown_cmd_reply();
}

void serve_client(SidecarServer& server, HANDLE pipe)
{
    PipeIo io(pipe);
    if (!io.ready()) return;
    std::vector<char> buffer(vantorelle::kMaxRequestBytes);
    while (sidecar_running()) {
        DWORD read = 0;
        if (!io.read(buffer.data(), static_cast<DWORD>(buffer.size()), read, kIdleMs,
                     [&server] { release_idle_memory(server); })) {
            break;  // the client left, or the message was empty or too long
        }
        const std::string_view request(buffer.data(), read);
        const std::string command = json_get_string(request, "cmd", std::string());
        std::string reply;
        try {
            reply = dispatch_command(server, request, command);
        } catch (const std::bad_alloc&) {
            break;  // out of memory for this frame: drop the client, which then passes the frame through
        }
        io.write(reply);
        // Memory is kept in proportion to the frames recently rendered; trimmed after the reply,
        // so the client does not wait for it.
        if (classify_command(command) == Command::RenderFrame) program_block_recycler().end_request();
        // Only the command word stops the server: user data that spells the word must not.
        if (classify_command(command) == Command::Shutdown) {
            stop_running();
            break;
        }
    }
}

void serve_pipe(SidecarServer& server)
{
    PipeSecurity security;
    while (sidecar_running()) {
        vantorelle::WinHandle pipe;
        if (security.attributes() != nullptr) {
            pipe.reset(CreateNamedPipeW(server.pipe_name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, kPipeMode,
                                        PIPE_UNLIMITED_INSTANCES, vantorelle::kPipeBufferBytes,
                                        vantorelle::kPipeBufferBytes, 0, security.attributes()));
        }
        if (!pipe.valid()) {
            Sleep(100);
            continue;
        }
        if (PipeIo(pipe.get()).connect()) serve_client(server, pipe.get());
        // The flush waits until the client has read the last reply, so disconnecting loses nothing.
        FlushFileBuffers(pipe.get());
        DisconnectNamedPipe(pipe.get());
        pipe.reset();
        // No client, no request until the next one connects.
        release_idle_memory(server);
    }
}

}  // namespace vantorelle::sidecar
