/*
 * Owns the handles of one sidecar connection and the process behind it. connect opens the pipe and
 * then maps the region, while launch starts a sidecar that connect can reach afterwards under the
 * same names. The job and processId change together and outlast disconnect, so a link can drop its
 * connection without ending its sidecar; closing the job is what ends it.
 */
#include "sidecar_link.h"

#include <vector>

#include "pipe_client.h"
#include "shared_region.h"

namespace vantorelle {

SidecarLink::~SidecarLink() {
    view.reset();
    mapping.reset();
    frameLock.close();
    pipe.reset();
    job.reset();
    processId = 0;
    // The names are released by the member destructors, mappingName before pipeName.
}

void SidecarLink::configure(const std::wstring& newPipeName, const std::wstring& newMappingName,
                            std::uint64_t newCapacity) {
    pipeName = newPipeName;
    mappingName = newMappingName;
    // The new capacity counts from the next mapping on; a region already mapped keeps its size.
    capacity = newCapacity < kMinLinkCapacity ? kMinLinkCapacity : newCapacity;
}

bool SidecarLink::connect(std::uint32_t timeoutMs) {
    if (!pipe.valid()) pipe = connect_pipe(pipeName, timeoutMs);
    return pipe.valid() && mapSharedMemory();
}

bool SidecarLink::mapSharedMemory() {
    return view || open_or_create_region(mappingName, capacity, mapping, view);
}

std::wstring buildLaunchCommandLine(const std::wstring& program, const std::wstring& script,
                                    const std::wstring& pipeName, const std::wstring& mappingName,
                                    std::uint32_t hostPid) {
    // Quotes keep paths with spaces in one argument, and the program comes first because it
    // becomes the new process's argument zero.
    std::wstring line = L"\"" + program + L"\"";
    if (!script.empty()) line += L" \"" + script + L"\"";
    line += L" --pipe \"" + pipeName + L"\"";
    line += L" --shm \"" + mappingName + L"\"";
    line += L" --host-pid " + std::to_wstring(hostPid);
    return line;
}

bool SidecarLink::launch(const std::wstring& program, const std::wstring& script,
                         std::uint32_t hostPid, std::uint32_t* pidOut) {
    // The earlier sidecar ends here, even when a later step of this launch fails.
    closeJob();

    WinHandle newJob(CreateJobObjectW(nullptr, nullptr));
    if (!newJob) return false;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    // Kill-on-close only, no breakaway: closing our one handle ends the sidecar and anything
    // it started.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(newJob.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof(limits))) {
        return false;
    }

    std::wstring commandLine = buildLaunchCommandLine(program, script, pipeName, mappingName, hostPid);
    // CreateProcessW may modify the command line, so it gets a writable, terminated copy.
    std::vector<wchar_t> writable(commandLine.begin(), commandLine.end());
    writable.push_back(L'\0');

    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(program.c_str(), writable.data(), nullptr, nullptr, FALSE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info)) {
        return false;
    }
    WinHandle process(info.hProcess);
    WinHandle thread(info.hThread);

    // Joining the job before the first instruction runs ensures that child processes start inside
    // it too.
    if (!AssignProcessToJobObject(newJob.get(), process.get())) {
        // Suspended, it has run nothing yet; outside a job it would outlive us.
        TerminateProcess(process.get(), 1);
        return false;
    }
    ResumeThread(thread.get());
    processId = info.dwProcessId;
    if (pidOut != nullptr) *pidOut = info.dwProcessId;
    // Until this move, a failed return closes the new job through its local handle.
    job = std::move(newJob);
    return true;
}

void SidecarLink::disconnect() {
    view.reset();
    mapping.reset();
    frameLock.close();
    pipe.reset();
}

void SidecarLink::endHungSidecar() {
    if (!job || !pipe) return;
    ULONG serverPid = 0;
    // The pipe may lead to a sidecar that another link started; its id then differs from processId
    // and nothing is ended.
    if (!GetNamedPipeServerProcessId(pipe.get(), &serverPid) || serverPid != processId) return;
    // Opened before the job closes, so the wait refers to this very process even if its id is
    // reused.
    WinHandle process(OpenProcess(SYNCHRONIZE, FALSE, serverPid));
    closeJob();
    // Termination completes asynchronously; the region is safe only once the process is gone.
    if (process) WaitForSingleObject(process.get(), 5000);
}

void SidecarLink::closeJob() {
    job.reset();
    // Cleared with the job, so a stale id cannot match a later process.
    processId = 0;
}

}  // namespace vantorelle
