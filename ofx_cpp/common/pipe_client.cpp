/*
 * Runs the client side of the command pipe: connect_pipe retries until it holds a pipe whose
 * server runs as the current user, and transact sends one request and collects its reply. Both
 * measure their limits on the monotonic clock. transact starts its overlapped calls one after
 * another on a single PipeCall and hands what the start returned to finish, which waits, cancels
 * on timeout and classifies the result. Message read mode, set while connecting, is what lets the
 * read loop tell part of a message from its end.
 */
#include "pipe_client.h"

#include "monotonic_clock.h"
#include "process_user.h"
#include "protocol_constants.h"

namespace vantorelle {

WinHandle connect_pipe(const std::wstring& name, std::uint32_t timeout_ms)
{
    const double start_ms = monotonic_ms();
    for (;;) {
        // Identification level: the sidecar may learn who we are but cannot act as us.
        WinHandle pipe(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        DWORD error = 0;
        if (pipe) {
            if (pipe_served_by_current_user(pipe.get())) {
                // A newly opened client end starts in byte mode, so the mode is set before the
                // pipe is handed out.
                DWORD mode = PIPE_READMODE_MESSAGE;
                SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr);
                return pipe;
            }
            // Not ERROR_PIPE_BUSY, so a pipe of another user takes the short sleep below and is
            // tried again until the time is up.
            error = ERROR_ACCESS_DENIED;
            pipe.reset();
        } else {
            error = GetLastError();
        }
        // Tested after the attempt, not before: with timeout_ms 100 and a missing pipe, attempts
        // fall near 0, 40, 80 and 120 ms, and the last one ends the loop.
        if (monotonic_ms() >= static_cast<double>(timeout_ms) + start_ms) return WinHandle();
        if (error == ERROR_PIPE_BUSY) {
            WaitNamedPipeW(name.c_str(), 150);
        } else {
            Sleep(40);
        }
    }
}

bool pipe_served_by_current_user(HANDLE pipe)
{
    ULONG server_pid = 0;
    // A server whose process id cannot be read counts as foreign.
    if (!GetNamedPipeServerProcessId(pipe, &server_pid)) return false;
    return process_runs_as_current_user(server_pid);
}

namespace {

// One overlapped call on the pipe, waited for until a deadline on the monotonic clock.
class PipeCall {
public:
    // Manual-reset and initially unsignalled. Creation can fail, so ready() must be asked before
    // the first call is started.
    explicit PipeCall(HANDLE pipe) : pipe_(pipe), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

    enum class Outcome { Done, MoreData, Failed, TimedOut };

    // `started` is what ReadFile or WriteFile returned for this call's OVERLAPPED. A message
    // longer than the read buffer completes with ERROR_MORE_DATA and the part that fitted.
    Outcome finish(BOOL started, double deadline_ms, DWORD& bytes, DWORD& error)
    {
        bytes = 0;
        error = 0;
        if (!started) {
            error = GetLastError();
            // ERROR_IO_PENDING means the call is still under way. ERROR_MORE_DATA means a read is
            // already over, and its byte count is fetched below.
            if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) return Outcome::Failed;
            if (error == ERROR_IO_PENDING && !wait_until(deadline_ms)) {
                // The call writes into the caller's buffer: it must be over before we return.
                CancelIoEx(pipe_, &overlapped_);
                // CancelIoEx only asks for the cancellation. Waiting with TRUE keeps overlapped_
                // and the caller's buffer alive until the system has finished with them; a call
                // that completes in this gap is still reported as timed out.
                GetOverlappedResult(pipe_, &overlapped_, &bytes, TRUE);
                error = ERROR_TIMEOUT;
                return Outcome::TimedOut;
            }
        }
        if (GetOverlappedResult(pipe_, &overlapped_, &bytes, FALSE)) return Outcome::Done;
        error = GetLastError();
        return error == ERROR_MORE_DATA ? Outcome::MoreData : Outcome::Failed;
    }

    bool ready() const { return event_.valid(); }
    OVERLAPPED* overlapped()
    {
        // Clears what the previous call left, so that call must be over; finish returns only once
        // it is.
        overlapped_ = OVERLAPPED();
        overlapped_.hEvent = event_.get();
        return &overlapped_;
    }

private:
    bool wait_until(double deadline_ms)
    {
        const double left_ms = deadline_ms - monotonic_ms();
        // The cast drops the fraction, so one is added to avoid waking before the deadline: 12.7
        // ms left waits 13. A deadline already past gives 0, which still accepts a call that has
        // completed.
        const DWORD wait_ms = left_ms > 0.0 ? static_cast<DWORD>(left_ms) + 1 : 0;
        return WaitForSingleObject(event_.get(), wait_ms) == WAIT_OBJECT_0;
    }

    // Borrowed from the caller and not closed here.
    HANDLE pipe_;
    WinHandle event_;
    OVERLAPPED overlapped_ = {};
};

// Starts from a fresh result, so chunks read before a failure are dropped and the reply stays
// empty.
PipeExchange failed(PipeExchange::Step step, PipeCall::Outcome outcome, DWORD error)
{
    PipeExchange result;
    result.step = step;
    result.error = error;
    result.timed_out = outcome == PipeCall::Outcome::TimedOut;
    return result;
}

}  // namespace

PipeExchange transact(HANDLE pipe, const std::string& request, std::uint32_t timeout_ms)
{
    // One deadline covers the write and all reads, so a slow write leaves less time for the reply.
    const double deadline_ms = monotonic_ms() + timeout_ms;
    PipeCall call(pipe);
    DWORD bytes = 0, error = 0;

    PipeCall::Outcome outcome = PipeCall::Outcome::Failed;
    if (call.ready()) {
        outcome = call.finish(
            WriteFile(pipe, request.data(), static_cast<DWORD>(request.size()), nullptr, call.overlapped()),
            deadline_ms, bytes, error);
    } else {
        error = GetLastError();
    }
    if (outcome != PipeCall::Outcome::Done || bytes < request.size())
        return failed(PipeExchange::Step::WriteFailed, outcome, error);

    PipeExchange result;
    char buffer[kReplyReadChunk];
    // A 40000-byte reply arrives as 16384, 16384 and 7232 bytes: the first two reads end in
    // MoreData, the last in Done. A reply of exactly 16384 bytes needs one read.
    for (;;) {
        outcome = call.finish(ReadFile(pipe, buffer, sizeof(buffer), nullptr, call.overlapped()), deadline_ms, bytes,
                              error);
        if (outcome != PipeCall::Outcome::Done && outcome != PipeCall::Outcome::MoreData)
            return failed(PipeExchange::Step::ReadFailed, outcome, error);
        result.reply.append(buffer, bytes);
        if (outcome == PipeCall::Outcome::Done) break;
    }
    result.step = PipeExchange::Step::Replied;
    return result;
}

}  // namespace vantorelle
