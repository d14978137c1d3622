// The client end of the command pipe, as the plug-in, the tools and the tests speak it: opening
// the sidecar's pipe, and one exchange of a request message for the whole reply message. Every
// wait has a bound.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "win_handle.h"

namespace vantorelle {

// Opens the named pipe for overlapped I/O and sets message read mode, trying until timeout_ms
// has passed (0 makes exactly one attempt): a busy pipe is waited for, a missing one tried again
// after a short pause. A pipe served by a process of another user counts as none, since that
// server would receive our frames. Holds nothing on failure.
WinHandle connect_pipe(const std::wstring& name, std::uint32_t timeout_ms);

// True when the process serving the other end of a client pipe runs as this process's user.
bool pipe_served_by_current_user(HANDLE pipe);

// Outcome of one exchange.
struct PipeExchange {
    enum class Step { Replied, WriteFailed, ReadFailed };
    Step step = Step::WriteFailed;
    std::uint32_t error = 0;  // the failed step's Win32 error; ERROR_TIMEOUT when the time ran out
    bool timed_out = false;
    std::string reply;        // the whole reply message once replied
};

// Writes `request` as one message on a pipe from connect_pipe and reads the whole reply message,
// both within timeout_ms. A call that runs out of time is cancelled and over before this
// returns. Never closes the pipe.
PipeExchange transact(HANDLE pipe, const std::string& request, std::uint32_t timeout_ms);

}  // namespace vantorelle
