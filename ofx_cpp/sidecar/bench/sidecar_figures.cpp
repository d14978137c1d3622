/*
 * Drives VantorelleSidecar.exe as a separate process and prints its render times, then its memory
 * use. Each frame goes into the shared region first, then a request goes down the pipe, and the
 * figures are picked out of the reply text. The timing cases share one process; the memory figures
 * come from a second, started after the first has been told to stop. A Sidecar must have started
 * successfully before it is sent requests, and is shut down with stop.
 */
#include "sidecar_figures.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_figures.h"
#include "pipe_client.h"
#include "process_memory.h"
#include "protocol_constants.h"
#include "shared_region.h"
#include "win_handle.h"

namespace vantorelle::sidecar::bench {

namespace {

std::wstring program_folder()
{
    wchar_t buffer[1024];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, 1024);
    const std::wstring path(buffer, n);
    return path.substr(0, path.find_last_of(L"\\/"));
}

// The key must include its quotes and colon, as reading starts right after it: "faces_detected":
// before 2, gives 2.0. A reply without the key gives -1.
double number_after(const std::string& reply, const char* key)
{
    const std::size_t at = reply.find(key);
    return at == std::string::npos ? -1.0 : std::strtod(reply.c_str() + at + std::strlen(key), nullptr);
}

// Generous: a fresh sidecar loads its model before it opens the pipe, and a 4K close-up under Wine
// takes seconds.
constexpr std::uint32_t kStartMs = 60000, kReplyMs = 60000;

// The sidecar program with names of its own, its pipe and its region.
struct Sidecar {
    // Members are destroyed in reverse order, so the view goes before the mapping it belongs to.
    WinHandle process, pipe, mapping;
    MappedView region;

    // True only once the process runs, the pipe is connected and the region is open; request and
    // render rely on all three.
    bool start()
    {
        const std::wstring suffix = std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(GetTickCount64());
        const std::wstring pipe_name = L"\\\\.\\pipe\\vantorelle_render_bench_" + suffix;
        const std::wstring shm = L"Local\\vantorelle_render_bench_shm_" + suffix;
        const std::wstring exe = program_folder() + L"\\VantorelleSidecar.exe";
        std::wstring command = L"\"" + exe + L"\" --pipe \"" + pipe_name + L"\" --shm \"" + shm + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(exe.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
            return false;
        // Stored before the connection is tried, so the handle has an owner if that fails. The
        // thread handle is not needed, and closing it does not end the thread.
        process.reset(pi.hProcess);
        CloseHandle(pi.hThread);
        pipe = connect_pipe(pipe_name, kStartMs);
        return pipe.valid() && open_or_create_region(shm, kRegionSize, mapping, region);
    }

    // The reply is overwritten even when the result is false, so the result, not the text, tells
    // whether the program answered.
    bool request(const std::string& text, std::string& reply)
    {
        PipeExchange exchange = transact(pipe.get(), text, kReplyMs);
        reply = exchange.reply;
        return exchange.step == PipeExchange::Step::Replied;
    }

    // render_ms as the reply reports it, and the round trip seen here.
    bool render(const RequestCase& c, double& render_ms, double& trip_ms, int& faces)
    {
        // Put in anew for each request and before the clock starts, so every run begins with the
        // same pixels and trip_ms leaves this step out.
        put_region_frame(region.get(), *c.frame);
        std::string reply;
        bool answered = false;
        trip_ms = time_ms([&] { answered = request(c.request, reply); });
        // Here trip_ms has already changed, while render_ms and faces still hold the caller's
        // earlier values.
        if (!answered) return false;
        render_ms = number_after(reply, "\"render_ms\":");
        faces = static_cast<int>(number_after(reply, "\"faces_detected\":"));
        return true;
    }

    // The pipe is closed only after SHUTDOWN has gone through it. The process handle stays open
    // for the wait, which lasts 10 s at most.
    void stop()
    {
        std::string reply;
        request(R"({"cmd":"SHUTDOWN"})", reply);
        pipe.reset();
        WaitForSingleObject(process.get(), 10000);
    }
};

}  // namespace

void print_sidecar_figures(const std::vector<RequestCase>& cases, const BenchFrames& frames, int rounds)
{
    Sidecar sidecar;
    if (!sidecar.start()) {
        std::printf("\nThe sidecar program beside this benchmark could not be started: no figures of the program\n");
        return;
    }
    std::string reply;
    sidecar.request(R"({"cmd":"PING"})", reply);
    const bool loaded = reply.find("\"yunet_loaded\":true") != std::string::npos;

    std::printf("\nWhole RENDER_FRAME through VantorelleSidecar.exe (model %s): render_ms as replied, and the pipe round "
                "trip; medians, ms\n",
                loaded ? "loaded" : "NOT loaded: no faces");
    std::printf("%-31s %5s %10s %10s %6s\n", "case", "faces", "render_ms", "round trip", "runs");
    for (const bool large : {false, true}) {
        // Pointers into the caller's cases, which stay unchanged throughout the call.
        std::vector<const RequestCase*> group;
        for (const RequestCase& c : cases)
            if (c.large == large) group.push_back(&c);
        // Large cases run half as often, but at least three times: 21 rounds become 10, and 4
        // become 3.
        const int n = large ? std::max(3, rounds / 2) : rounds;
        std::vector<std::vector<double>> render(group.size()), trip(group.size());
        std::vector<int> faces(group.size(), -1);
        double r = 0.0, t = 0.0;
        for (std::size_t k = 0; k < group.size(); ++k) sidecar.render(*group[k], r, t, faces[k]);  // warm-up
        // Rounds outside, cases inside: a spell in which the machine slows down is spread over the
        // cases instead of falling on one.
        for (int i = 0; i < n; ++i)
            for (std::size_t k = 0; k < group.size(); ++k) {
                if (!sidecar.render(*group[k], r, t, faces[k])) {
                    std::printf("the sidecar stopped answering\n");
                    return;
                }
                render[k].push_back(r);
                trip[k].push_back(t);
            }
        for (std::size_t k = 0; k < group.size(); ++k)
            std::printf("%-31s %5d %10.3f %10.3f %6d\n", group[k]->label.c_str(), faces[k], median(render[k]),
                        median(trip[k]), n);
    }

    // A fresh program for the memory figures, so that they follow one known history.
    sidecar.stop();
    Sidecar fresh;
    if (!fresh.start()) return;
    fresh.request(R"({"cmd":"PING"})", reply);
    // The baseline for every later line, read after the PING reply and before any frame is sent.
    const std::size_t fresh_model = resident_bytes(fresh.process.get());
    std::printf("\nMemory of VantorelleSidecar.exe (working set), MiB\n");
    std::printf("  after loading the model (first PING answered): %.0f resident\n", mib(fresh_model));
    // Measures at the moment of the call. With a baseline of 80 MiB, 210 MiB resident prints as
    // +130; the difference can also be negative.
    auto report = [&](const char* when) {
        const std::size_t resident = resident_bytes(fresh.process.get());
        std::printf("  %-48s %6.0f resident, %+6.0f beyond the model\n", when, mib(resident),
                    mib(resident) - mib(fresh_model));
    };
    const char* const looks[] = {"mosaic", "P1", "P2", "P3", "P4", "P5"};
    double r = 0.0, t = 0.0;
    int faces = 0;
    // One median over all looks together: n = 5 gives 5 * 6 = 30 values.
    auto run_1080 = [&](int n) {
        std::vector<double> render;
        for (int i = 0; i < n; ++i)
            for (const char* look : looks) {
                // render reads only the frame and the request text, so the label can stay empty
                // and the size flag has no effect.
                fresh.render({"", &frames.face_1080, render_request_text(look), false}, r, t, faces);
                render.push_back(r);
            }
        return median(render);
    };
    run_1080(1);  // the first requests fault their blocks in
    const double before = run_1080(std::max(2, rounds / 4));
    // Well under the 2 s after which the program gives memory back, so the reading still includes
    // what it keeps.
    Sleep(300);
    report("after 1080p work (every look):");
    for (const RegionFrame* frame : {&frames.closeup_4k, &frames.closeup_4k_float})
        for (const char* look : looks) fresh.render({"", frame, render_request_text(look), true}, r, t, faces);
    Sleep(300);
    report("right after 4K work (every look, 8-bit, float):");
    // The program gives back what it keeps for requests after 2 s without one.
    Sleep(2700);
    report("idle (3 s) after the 4K work:");
    // The same count as before the 4K work, so the two medians compare. No uncounted round comes
    // first, so requests that must fetch trimmed memory again are among the values.
    const double after = run_1080(std::max(2, rounds / 4));
    Sleep(300);
    report("after 1080p work again:");
    std::printf("  1080p face, every look: median render_ms %.3f before the 4K work, %.3f after it and the idle trim "
                "(%d of each look)\n",
                before, after, std::max(2, rounds / 4));
    fresh.stop();
}

}  // namespace vantorelle::sidecar::bench
