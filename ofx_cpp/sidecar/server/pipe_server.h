// The named-pipe server: one pipe instance, one client and one request at a time.
#pragma once

#include <string>
#include <string_view>

#include "win_handle.h"

namespace vantorelle::sidecar {

struct SidecarServer;

// Serves clients one after another until the running flag is clear. Between clients, and when a
// client has sent nothing for a while, the memory kept for requests goes back.
void serve_pipe(SidecarServer& server);

// Serves one connected client's requests until it leaves, a read fails, or a shutdown request.
// pipe: a pipe instance made for overlapped operations.
void serve_client(SidecarServer& server, HANDLE pipe);

std::string dispatch_command(SidecarServer& server, std::string_view request, const std::string& command);

}  // namespace vantorelle::sidecar
