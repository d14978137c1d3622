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
    std::vector<char> buffer(vantorelle::kMaxRequestBytes);
    while (sidecar_running()) {
        DWORD read = 0;
        if (!ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr) || read == 0) {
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
        DWORD written = 0;
        WriteFile(pipe, reply.data(), static_cast<DWORD>(reply.size()), &written, nullptr);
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
            pipe.reset(CreateNamedPipeW(server.pipe_name.c_str(), PIPE_ACCESS_DUPLEX, kPipeMode,
                                        PIPE_UNLIMITED_INSTANCES, vantorelle::kPipeBufferBytes,
                                        vantorelle::kPipeBufferBytes, 0, security.attributes()));
        }
        if (!pipe.valid()) {
            Sleep(100);
            continue;
        }
        const bool connected =
            ConnectNamedPipe(pipe.get(), nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
        if (connected) serve_client(server, pipe.get());
        // The flush waits until the client has read the last reply, so disconnecting loses nothing.
        FlushFileBuffers(pipe.get());
        DisconnectNamedPipe(pipe.get());
        pipe.reset();
    }
}

}  // namespace vantorelle::sidecar
