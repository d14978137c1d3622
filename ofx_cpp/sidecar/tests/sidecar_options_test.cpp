/*
 * Builds command lines, passes them to parse_sidecar_options and checks the four resulting options
 * against a table. The rows fix how options pair with values, what happens to stray or incomplete
 * arguments, and how a number is read from loose text. A separate case covers an empty command
 * line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/sidecar_options.h"

using namespace vantorelle::sidecar;

namespace {

// These are the names used when the options are absent, spelled out here so that a changed default
// fails the test.
const std::wstring kPipe = L"\\\\.\\pipe\\VantorelleAI_IPC_v1";
const std::wstring kShm = L"Local\\VantorelleAI_SHM_v1";

TEST(SidecarOptions, ParsesTheCommandLineAsTheTableSays)
{
    // An option takes the next argument whatever it looks like. In --host-pid --pipe X the pid's
    // value is "--pipe", which has no digits and gives 0, and X is left as a stray, so the pipe
    // keeps its default.
    const struct {
        std::vector<std::wstring> args;  // after the program
        std::wstring pipe, shm, model_dir;
        int host_pid;
    } cases[] = {
        {{}, kPipe, kShm, L"", 0},
        {{L"--pipe", L"P", L"--shm", L"S", L"--model-dir", L"M", L"--host-pid", L"42"}, L"P", L"S", L"M", 42},
        {{L"--pipe"}, kPipe, kShm, L"", 0},                               // last position: ignored
        {{L"--pipe", L"--shm", L"S"}, L"--shm", kShm, L"", 0},            // the value is taken whole
        {{L"--pipe", L"A", L"--pipe", L"B"}, L"B", kShm, L"", 0},         // later replaces earlier
        {{L"--PIPE", L"A"}, kPipe, kShm, L"", 0},                         // case-sensitive
        {{L"--pipe=A", L"--shm"}, kPipe, kShm, L"", 0},                   // no equals form
        {{L"x", L"--shm", L"S", L"y"}, kPipe, L"S", L"", 0},              // strays ignored
        {{L"--model-dir", L""}, kPipe, kShm, L"", 0},
        {{L"--model-dir", L"C:\\with space\\m"}, kPipe, kShm, L"C:\\with space\\m", 0},
        {{L"--host-pid", L"0"}, kPipe, kShm, L"", 0},
        {{L"--host-pid", L"  123abc"}, kPipe, kShm, L"", 123},           // leading digits count
        {{L"--host-pid", L"-17"}, kPipe, kShm, L"", -17},
        {{L"--host-pid", L"+9"}, kPipe, kShm, L"", 9},
        {{L"--host-pid", L"abc"}, kPipe, kShm, L"", 0},
        {{L"--host-pid", L""}, kPipe, kShm, L"", 0},
        {{L"--host-pid", L"--pipe", L"X"}, kPipe, kShm, L"", 0},          // "--pipe" was the pid's value
    };
    for (const auto& c : cases) {
        // The first entry is the program and is not parsed as an option. The pointers refer to
        // strings in the table, which outlives the call.
        std::vector<const wchar_t*> argv{L"VantorelleSidecar.exe"};
        for (const std::wstring& a : c.args) argv.push_back(a.c_str());
        const SidecarOptions o = parse_sidecar_options(static_cast<int>(argv.size()), argv.data());
        std::wstring joined;
        for (const std::wstring& a : c.args) joined += a + L" ";
        // Narrows each character singly, which is enough for the ASCII arguments of this table.
        const std::string what(joined.begin(), joined.end());
        EXPECT_EQ(o.pipe_name, c.pipe) << what;
        EXPECT_EQ(o.mapping_name, c.shm) << what;
        EXPECT_EQ(o.model_dir, c.model_dir) << what;
        EXPECT_EQ(o.host_pid, c.host_pid) << what;
    }
}

TEST(SidecarOptions, ZeroArgumentsGiveTheDefaults)
{
    // With a count of 0 the null array must not be read, not even for the program name.
    const SidecarOptions o = parse_sidecar_options(0, nullptr);
    EXPECT_EQ(o.pipe_name, kPipe);
    EXPECT_EQ(o.mapping_name, kShm);
    EXPECT_TRUE(o.model_dir.empty());
    EXPECT_EQ(o.host_pid, 0);
}

}  // namespace
