// Finding and starting the sidecar: environment, runtime_path.txt, candidate order, launch,
// the throttle.
#include <gtest/gtest.h>

#include "link_test_support.h"
#include "monotonic_clock.h"
#include "sidecar_launch.h"

using namespace vantorelle;
using namespace linktest;

namespace {

// CleanSearchEnvironment picks these names by position, so a variable added here stays set in the
// tests until that struct gets a member for it as well.
const wchar_t* const kVariables[] = {L"ProgramData", L"LOCALAPPDATA", L"VANTORELLE_SIDECAR_EXE",
                                     L"VANTORELLE_PYTHON", L"VANTORELLE_SIDECAR_SCRIPT"};

// Every variable the search reads, unset for the test's scope.
struct CleanSearchEnvironment {
    // A null value unsets the variable, while an empty string would set it to nothing. Tests
    // declare this struct before their own overrides, so those are destroyed first and the
    // original environment comes back last.
    EnvOverride a{kVariables[0], nullptr}, b{kVariables[1], nullptr}, c{kVariables[2], nullptr},
        d{kVariables[3], nullptr}, e{kVariables[4], nullptr};
};

// Polls until the child process has written its command line, and returns it as raw UTF-16. An
// empty result means that nothing arrived in time. The first read that yields bytes is taken as
// the whole text, so this suits a file written in one go.
std::wstring readEchoFile(const std::wstring& path, DWORD timeoutMs) {
    const DWORD until = GetTickCount() + timeoutMs;
    for (;;) {
        // Sharing for write as well as read lets the open succeed while the child still holds the
        // file open for writing.
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            wchar_t buffer[4096] = {};
            DWORD read = 0;
            // One character is held back, so at most 4,095 of the 4,096 are filled and the zeroed
            // buffer keeps its terminator.
            ReadFile(h, buffer, sizeof(buffer) - sizeof(wchar_t), &read, nullptr);
            CloseHandle(h);
            // An empty file means the child has created it but not yet written to it, so polling
            // goes on. The count is in bytes: 10 bytes read make a string of 5 characters.
            if (read > 0) return std::wstring(buffer, read / sizeof(wchar_t));
        }
        // The deadline is tested after the attempt, so even a time-out of 0 reads the file once.
        if (GetTickCount() > until) return std::wstring();
        Sleep(20);
    }
}

}  // namespace

// An unset and an empty variable both come back as an empty string, so callers cannot tell them
// apart.
TEST(SidecarLaunchTest, GetEnvWide) {
    {
        EnvOverride unset(L"LINK_TEST_VAR", nullptr);
        EXPECT_EQ(getEnvWide(L"LINK_TEST_VAR"), L"");
    }
    {
        EnvOverride empty(L"LINK_TEST_VAR", L"");
        EXPECT_EQ(getEnvWide(L"LINK_TEST_VAR"), L"");
    }
    // 5,000 characters are far beyond a MAX_PATH buffer of 260, so a fixed buffer of that size
    // would cut the value or lose it. The accented letter would show a detour through a narrow
    // code page.
    const std::wstring longValue(5000, L'\u00e9');
    EnvOverride set(L"LINK_TEST_VAR", longValue);
    EXPECT_EQ(getEnvWide(L"LINK_TEST_VAR"), longValue);
    // Spaces and quotes come back untouched. A quoted path in a variable therefore reaches the
    // file check with its quotes on and fails there.
    EnvOverride spaced(L"LINK_TEST_VAR2", L" \"C:\\x y\" ");
    EXPECT_EQ(getEnvWide(L"LINK_TEST_VAR2"), L" \"C:\\x y\" ");
}

// This check decides whether a search candidate counts. A folder, a missing file, an empty string
// and a quoted path are all misses, which lets the search move on to the next candidate.
TEST(SidecarLaunchTest, HitTestTakesFilesOnly) {
    TempFolder temp;
    const std::wstring file = temp.writeFile(L"any.dat", "x");
    EXPECT_TRUE(isCandidateFile(file));
    EXPECT_FALSE(isCandidateFile(temp.path()));
    EXPECT_FALSE(isCandidateFile(temp.path() + L"\\missing.exe"));
    EXPECT_FALSE(isCandidateFile(L""));
    EXPECT_FALSE(isCandidateFile(L"\"" + file + L"\""));
}

TEST(SidecarLaunchTest, RuntimePathFile) {
    TempFolder temp;
    // The space inside the name shows that trimming works on the end of the text and not within
    // it.
    const std::wstring target = temp.writeFile(L"py thon.exe", "");
    const std::string t = narrow(target);
    const std::string bom = "\xEF\xBB\xBF";
    struct Case { std::string content; std::wstring expected; };
    // The cases fix the order of the steps: cut to 1,023 bytes, stop at a zero byte, remove one
    // leading mark, trim the end. In the last case byte 1,023 is the space and the x is byte
    // 1,024. The cut drops the x first, and then the space is at the end and is trimmed, leaving
    // 1,022 letters.
    const Case cases[] = {
        {t, target},
        {bom + t + "\r\n", target},
        {t + " \t\r\n \n", target},
        {bom + t + "\n" + "C:\\second", target + L"\nC:\\second"},  // a second line stays
        {" " + t, L" " + target},                                      // leading space stays
        {"\"" + t + "\"", L"\"" + target + L"\""},                     // quotes stay
        {t + "\v", target + L"\v"},                                    // only tab, LF, CR, space go
        {"", L""},
        {bom, L""},
        {bom + " \r\n\t", L""},
        {"  " + bom, L"  " + std::wstring(1, L'\uFEFF')},  // a mark not at the start stays
        {bom + bom + "x", std::wstring(1, L'\uFEFF') + L"x"},  // removed once
        {"a\xFF" "b", L"a\uFFFDb"},                        // invalid UTF-8 is replaced
        {"ab" + std::string(1, '\0') + "cd", L"ab"},        // read up to the first zero byte
        {std::string(1023, 'a') + "bbbb", std::wstring(1023, L'a')},
        {std::string(1022, 'a') + " x", std::wstring(1022, L'a')},  // the x lies beyond byte 1,023
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::wstring file = temp.writeFile(L"runtime_path_" + std::to_wstring(i++) + L".txt", c.content);
        // The index was already advanced when the file name was built, hence the minus one in the
        // message.
        EXPECT_EQ(readRuntimePathFile(file), c.expected) << "case " << i - 1;
    }
    // A missing file and a folder read the same as an empty file, so the caller needs no separate
    // error path.
    EXPECT_EQ(readRuntimePathFile(temp.path() + L"\\missing.txt"), L"");
    EXPECT_EQ(readRuntimePathFile(temp.path()), L"");
}

// The test adds one higher-ranked location at a time and checks that it takes over. Programs rank:
// variable, ProgramData, LOCALAPPDATA, development. Interpreters rank: variable, runtime_path.txt,
// ProgramData, LOCALAPPDATA, development. The files are empty because the search looks at their
// presence and not at their content.
TEST(SidecarLaunchTest, CandidateOrder) {
    CleanSearchEnvironment clean;
    TempFolder programData, localAppData, dev;
    const std::wstring pdProgram = programData.writeFile(L"OrvikLabs\\VantorelleAI\\bin\\VantorelleSidecar.exe", "");
    const std::wstring ladProgram = localAppData.writeFile(L"OrvikLabs\\VantorelleAI\\bin\\VantorelleSidecar.exe", "");
    const std::wstring pdPython = programData.writeFile(L"OrvikLabs\\VantorelleAI\\runtime\\python.exe", "");
    const std::wstring ladPython = localAppData.writeFile(L"OrvikLabs\\VantorelleAI\\runtime\\python.exe", "");
    const std::wstring pdScript = programData.writeFile(L"OrvikLabs\\VantorelleAI\\sidecar\\vantorelle_sidecar.py", "");
    // The unusual extensions show that a path given by a variable is accepted whatever its file
    // type.
    const std::wstring envExe = dev.writeFile(L"env_sidecar.bin", "");
    const std::wstring envPython = dev.writeFile(L"env_python.bin", "");
    const std::wstring envScript = dev.writeFile(L"env_script.txt", "");
    const std::wstring runtimePython = dev.writeFile(L"runtime_python.bin", "");
    SidecarDevLocations devLocations{dev.writeFile(L"dev_sidecar.exe", ""), dev.writeFile(L"dev_python.exe", ""),
                                     dev.writeFile(L"dev_script.py", "")};
    SidecarCommand cmd;

    // Only the built-in locations: the development sidecar program.
    ASSERT_TRUE(findSidecarCommand(devLocations, cmd));
    EXPECT_EQ(cmd.program, devLocations.program);
    EXPECT_EQ(cmd.script, L"");

    {
        EnvOverride lad(L"LOCALAPPDATA", localAppData.path());
        ASSERT_TRUE(findSidecarCommand(devLocations, cmd));
        EXPECT_EQ(cmd.program, ladProgram);
        // From here both folders hold a sidecar program, and the one under ProgramData must win.
        EnvOverride pd(L"ProgramData", programData.path());
        // A program in the installation folder wins over any interpreter.
        EnvOverride py(L"VANTORELLE_PYTHON", envPython);
        ASSERT_TRUE(findSidecarCommand(devLocations, cmd));
        EXPECT_EQ(cmd.program, pdProgram);
        EXPECT_EQ(cmd.script, L"");
        {
            EnvOverride exe(L"VANTORELLE_SIDECAR_EXE", envExe);
            ASSERT_TRUE(findSidecarCommand(devLocations, cmd));
            EXPECT_EQ(cmd.program, envExe);
        }
        {
            // A variable that names a folder is passed over and does not make the whole search
            // fail, so the installed program is found again.
            EnvOverride folder(L"VANTORELLE_SIDECAR_EXE", dev.path());
            ASSERT_TRUE(findSidecarCommand(devLocations, cmd));
            EXPECT_EQ(cmd.program, pdProgram);
            // The quotes are not stripped, so this path misses although the file exists.
            EnvOverride quoted(L"VANTORELLE_SIDECAR_EXE", L"\"" + envExe + L"\"");
            ASSERT_TRUE(findSidecarCommand(devLocations, cmd));
            EXPECT_EQ(cmd.program, pdProgram);
        }
    }

    // No sidecar program anywhere: interpreter and script lists.
    SidecarDevLocations noProgram = devLocations;
    // An empty location is no candidate. With the overrides of the block above gone too, no
    // program is left to find.
    noProgram.program.clear();
    ASSERT_TRUE(findSidecarCommand(noProgram, cmd));
    EXPECT_EQ(cmd.program, noProgram.interpreter);
    EXPECT_EQ(cmd.script, noProgram.script);
    {
        EnvOverride lad(L"LOCALAPPDATA", localAppData.path());
        // The installed program has to go first, because it would win over the interpreters under
        // test.
        DeleteFileW(ladProgram.c_str());
        ASSERT_TRUE(findSidecarCommand(noProgram, cmd));
        // No script was written under localAppData, so the one found here can come only from
        // noProgram. Interpreter and script are therefore searched separately and may come from
        // different places.
        EXPECT_EQ(cmd.program, ladPython);
        EnvOverride pd(L"ProgramData", programData.path());
        DeleteFileW(pdProgram.c_str());
        ASSERT_TRUE(findSidecarCommand(noProgram, cmd));
        EXPECT_EQ(cmd.program, pdPython);
        EXPECT_EQ(cmd.script, pdScript);
        // The mark and the line ending must be stripped for this path to hit a file. The entry
        // then beats python.exe in the runtime folder next to it.
        programData.writeFile(L"OrvikLabs\\VantorelleAI\\runtime_path.txt", "\xEF\xBB\xBF" + narrow(runtimePython) + "\r\n");
        ASSERT_TRUE(findSidecarCommand(noProgram, cmd));
        EXPECT_EQ(cmd.program, runtimePython);
        EnvOverride py(L"VANTORELLE_PYTHON", envPython);
        EnvOverride script(L"VANTORELLE_SIDECAR_SCRIPT", envScript);
        ASSERT_TRUE(findSidecarCommand(noProgram, cmd));
        EXPECT_EQ(cmd.program, envPython);
        EXPECT_EQ(cmd.script, envScript);
    }

    // An interpreter without a script, or a script without an interpreter, starts nothing.
    SidecarDevLocations onlyPython{L"", devLocations.interpreter, L""};
    EXPECT_FALSE(findSidecarCommand(onlyPython, cmd));
    SidecarDevLocations onlyScript{L"", L"", devLocations.script};
    EXPECT_FALSE(findSidecarCommand(onlyScript, cmd));
    EXPECT_FALSE(findSidecarCommand(SidecarDevLocations{}, cmd));
}

TEST(SidecarLaunchTest, CommandLine) {
    // Paths and names are quoted whether or not they contain spaces. With no script its argument
    // is left out entirely, since an empty pair of quotes would reach the program as an extra
    // argument.
    EXPECT_EQ(buildLaunchCommandLine(L"C:\\a b\\VantorelleSidecar.exe", L"", L"\\\\.\\pipe\\P", L"Local\\M", 4321),
              L"\"C:\\a b\\VantorelleSidecar.exe\" --pipe \"\\\\.\\pipe\\P\" --shm \"Local\\M\" --host-pid 4321");
    // The largest 32-bit value shows that the process id is printed unsigned; as a signed number
    // it would read -1.
    EXPECT_EQ(buildLaunchCommandLine(L"C:\\py\\python.exe", L"C:\\s\\side car.py", L"p", L"m", 4294967295u),
              L"\"C:\\py\\python.exe\" \"C:\\s\\side car.py\" --pipe \"p\" --shm \"m\" --host-pid 4294967295");
}

TEST(SidecarLaunchTest, LaunchStartsTheExactCommandInsideAKillOnCloseJob) {
    const std::wstring echo = siblingProgram(L"link_echo_args.exe");
    ASSERT_TRUE(fileExists(echo));
    TempFolder temp;
    const std::wstring echoFile = temp.path() + L"\\cmdline.txt";
    // The child inherits its environment at launch, so the override has to be in place before
    // that.
    EnvOverride target(L"LINK_ECHO_FILE", echoFile);

    SidecarLink link;
    link.configure(L"\\\\.\\pipe\\LinkLaunch", L"Local\\LinkLaunchShm", kRegionSize);
    std::uint32_t pid = 0;
    ASSERT_TRUE(link.launch(echo, L"C:\\scripts\\side car.py", 777, &pid));
    EXPECT_NE(pid, 0u);
    EXPECT_EQ(link.processId, pid);
    EXPECT_TRUE(link.job.valid());
    EXPECT_EQ(readEchoFile(echoFile, 5000),
              L"\"" + echo + L"\" \"C:\\scripts\\side car.py\" --pipe \"\\\\.\\pipe\\LinkLaunch\" --shm \"Local\\LinkLaunchShm\" --host-pid 777");
    // The child must still be alive here, or its end after the next launch would prove nothing.
    EXPECT_TRUE(processRunning(pid));

    // Opened before the next launch, this handle keeps the process object alive after the process
    // ends, so the wait below cannot meet an unrelated process that reuses the id.
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
    ASSERT_NE(process, nullptr);
    // Wine answers job queries only in part, so the job's hold is checked by what closing does.

    // A new launch ends the earlier process first, even when the new start fails.
    EXPECT_FALSE(link.launch(temp.path() + L"\\missing.exe", L"", 777, nullptr));
    EXPECT_EQ(WaitForSingleObject(process, 5000), WAIT_OBJECT_0);
    CloseHandle(process);
    // After a failed start the link holds neither a job nor a process id, so it does not point at
    // the process it has just ended.
    EXPECT_FALSE(link.job.valid());
    EXPECT_EQ(link.processId, 0u);

    // Destroying the link ends what it started.
    std::uint32_t second = 0;
    {
        SidecarLink other;
        ASSERT_TRUE(other.launch(echo, L"", 1, &second));
        EXPECT_TRUE(processRunning(second));
    }
    EXPECT_TRUE(waitProcessGone(second, 5000));
}

// The caller owns the time of the last decision, in milliseconds of the monotonic clock, and the
// call updates it by reference. The very low start value makes the first call due at once.
TEST(SidecarLaunchTest, ThrottleHoldsLaunchDecisionsForTenSeconds) {
    CleanSearchEnvironment clean;
    SidecarLink link;
    link.configure(uniquePipeName(), uniqueMappingName(), kMinLinkCapacity);  // replaced by the defaults
    double last = -1000000000.0;
    const SidecarDevLocations none;

    // Nothing installed: a decision is made (and recorded) before the search fails.
    const double before = monotonic_ms();
    EXPECT_FALSE(ensureSidecarConnected(link, last, none));
    EXPECT_GE(last, before);
    EXPECT_EQ(link.pipeName, std::wstring(kDefaultPipeName));
    EXPECT_EQ(link.mappingName, std::wstring(kDefaultMappingName));
    EXPECT_EQ(link.capacity, kRegionSize);

    // Within ten seconds: no new decision.
    const double first = last;
    EXPECT_FALSE(ensureSidecarConnected(link, last, none));
    EXPECT_EQ(last, first);
    // Up to 250 ms pass in connect before the clock is read, so the age is then about 9,250 ms.
    // That leaves some 750 ms of slack before the ten seconds are up.
    last = monotonic_ms() - 9000.0;  // the clock is read after connect(250)
    const double held = last;
    EXPECT_FALSE(ensureSidecarConnected(link, last, none));
    EXPECT_EQ(last, held);

    // Ten seconds on: a new decision.
    last = monotonic_ms() - 10001.0;
    const double stale = last;
    EXPECT_FALSE(ensureSidecarConnected(link, last, none));
    EXPECT_GT(last, stale + 10000.0);

    // A connected link returns at once and leaves the throttle alone.
    link.pipe.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));  // any open handle counts
    last = 123.0;
    EXPECT_TRUE(ensureSidecarConnected(link, last, none));
    EXPECT_EQ(last, 123.0);
}

// A launch ends the earlier process first, so a search that finds no complete command must return
// before it gets that far.
TEST(SidecarLaunchTest, DecisionWithoutAScriptLeavesTheEarlierSidecarRunning) {
    CleanSearchEnvironment clean;
    const std::wstring echo = siblingProgram(L"link_echo_args.exe");
    ASSERT_TRUE(fileExists(echo));
    SidecarLink link;
    std::uint32_t pid = 0;
    ASSERT_TRUE(link.launch(echo, L"", 1, &pid));
    // The old time makes a decision due. With a recent one the throttle would hold the call back,
    // and the test would pass without reaching the search.
    double last = -1000000000.0;
    EXPECT_FALSE(ensureSidecarConnected(link, last, SidecarDevLocations{L"", echo, L""}));
    EXPECT_TRUE(processRunning(pid));
    EXPECT_TRUE(link.job.valid());
    // Closing the job handle is what ends the process, which shows that the link still held the
    // working job.
    link.closeJob();
    EXPECT_TRUE(waitProcessGone(pid, 5000));
}
