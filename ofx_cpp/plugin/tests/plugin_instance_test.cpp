// Instance states of the built plug-in: the parameter rules, the life of a state across
// create, destroy and unload, and what a host without parameters gets. Values that only the
// sidecar sees are read from the requests that a stand-in sidecar receives.

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <tlhelp32.h>

#include <cstdio>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_pipe_server.h"
#include "plugin_host.h"
#include "plugin_paths.h"
#include "plugin_test_images.h"

namespace {

using ofxhost::Effect;
using ofxhost::Host;

// Presses "Analyze Sequence" with the sidecar switch off and reads what the press published.
Published pressOffline(Host& host, Effect* instance) {
    // The switch stays off after the call, so later renders of the same instance are offline too.
    // EXPECT is used because the ASSERT macros cannot leave a function that returns a value.
    EXPECT_TRUE(host.setParamBool(instance, "useSidecarIpc", false));
    EXPECT_EQ(host.pressButton(instance, "analyzeClip"), kOfxStatOK);
    return published(instance);
}

// Each row changes one parameter, and the other columns then show the defaults: 20, engine 0 and
// mask 1. The dilation is held to 10 through 28, so 5 gives 10 and 40 gives 28. Only engine 1
// selects engine 1; 2 and -1 fall back to 0. A mask of 7 is published as 1.
TEST(PluginInstance, SnapshotRules) {
    const struct {
        const char* param;
        int value;
        int dilatePx, engine, exclusionMask;
    } cases[] = {
        {"dilatePx", 5, 10, 0, 1},       {"dilatePx", 10, 10, 0, 1},     {"dilatePx", 28, 28, 0, 1},
        {"dilatePx", 40, 28, 0, 1},      {"dilatePx", 20, 20, 0, 1},     {"dilatePx", -2147483647 - 1, 10, 0, 1},
        {"engineMode", 1, 20, 1, 1},     {"engineMode", 2, 20, 0, 1},    {"engineMode", -1, 20, 0, 1},
        {"exclusionMask", 0, 20, 0, 0},  {"exclusionMask", 7, 20, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.param) + " = " + std::to_string(c.value));
        // A new host and instance for each row keep an earlier row's value from leaking in, and
        // make the press count exactly 1.
        Host host;
        Effect* instance = startInstance(host);
        ASSERT_NE(instance, nullptr);
        ASSERT_TRUE(host.setParamInt(instance, c.param, c.value));
        const Published r = pressOffline(host, instance);
        EXPECT_EQ(r.count, 1);
        EXPECT_EQ(r.dilatePx, c.dilatePx);
        EXPECT_EQ(r.engine, c.engine);
        EXPECT_EQ(r.exclusionMask, c.exclusionMask);
        // The status text follows the engine after correction, so engineMode 2 must report the
        // Fast text and not an error.
        EXPECT_EQ(r.status, c.engine == 1 ? "Queued Quality (PixelHacker 0.86B)" : "Queued Fast (Moebius 0.22B)");
    }
}

// The values that only travel to the sidecar, read from RENDER_FRAME requests.
class PluginInstanceWithSidecar : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sidecar.listening()) << "the default pipe name is taken";
        instance = startInstance(host);
        ASSERT_NE(instance, nullptr);
    }
    // Renders one frame and returns the request it sent.
    std::string renderRequest(double time = 0.0) {
        const std::size_t before = sidecar.requests().size();
        EXPECT_EQ(frames.render(host, instance, time), kOfxStatOK);
        const std::vector<std::string> all = sidecar.requests();
        // Returning here also avoids calling back() on a list that may be empty. The caller's
        // field checks then fail on the empty text as well.
        if (all.size() != before + 1) {
            ADD_FAILURE() << "expected one request, got " << all.size() - before;
            return std::string();
        }
        EXPECT_EQ(requestField(all.back(), "cmd"), "RENDER_FRAME");
        return all.back();
    }

    // Every request gets the same ok reply, since these tests look at what was asked and not at
    // the pixels that come back.
    FakePipeServer sidecar{[](const std::string&) { return FakePipeServer::okReply(); }};
    Host host;  // after the sidecar: instances are gone before the stand-in stops
    Effect* instance = nullptr;
    FramePair frames;
};

// No parameter is set first, so the request carries the defaults. The mode is the one that
// workMode 2 gives in the next test, and the preset the one of privacyPreset 0.
TEST_F(PluginInstanceWithSidecar, DefaultsBeforeAnyParameterChange) {
    const std::string request = renderRequest();
    EXPECT_EQ(requestField(request, "mode"), "MODE_AESTHETIC_PRIVACY");
    EXPECT_EQ(requestField(request, "privacy_preset"), "P1");
    EXPECT_EQ(requestField(request, "cache_key"), "vantorelle_default_seq");
    EXPECT_EQ(requestField(request, "mosaic_block_px"), "36");
}

// Only workMode 1 and 2 have names of their own here; the other values tried, negative and zero
// included, give MODE_VANTORELLE. Presets count from zero, so 0 to 4 become P1 to P5, and values
// outside that range fall back to P1.
TEST_F(PluginInstanceWithSidecar, WorkModeAndPresetRules) {
    const struct {
        const char* param;
        int value;
        const char* field;
        const char* expected;
    } cases[] = {
        {"workMode", 1, "mode", "MODE_JP_MOSAIC"},         {"workMode", 2, "mode", "MODE_AESTHETIC_PRIVACY"},
        {"workMode", 3, "mode", "MODE_VANTORELLE"},        {"workMode", -1, "mode", "MODE_VANTORELLE"},
        {"workMode", 0, "mode", "MODE_VANTORELLE"},        {"privacyPreset", 0, "privacy_preset", "P1"},
        {"privacyPreset", 1, "privacy_preset", "P2"},      {"privacyPreset", 2, "privacy_preset", "P3"},
        {"privacyPreset", 3, "privacy_preset", "P4"},      {"privacyPreset", 4, "privacy_preset", "P5"},
        {"privacyPreset", 5, "privacy_preset", "P1"},      {"privacyPreset", -1, "privacy_preset", "P1"},
    };
    // All rows share one instance, so earlier values stay set. That does no harm because each row
    // looks only at the field its own parameter drives.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.param) + " = " + std::to_string(c.value));
        ASSERT_TRUE(host.setParamInt(instance, c.param, c.value));
        EXPECT_EQ(requestField(renderRequest(), c.field), c.expected);
    }
}

TEST_F(PluginInstanceWithSidecar, AnEmptyCacheKeyKeepsTheLastOne) {
    // A real key is sent first, so that a kept key cannot be mistaken for the default
    // "vantorelle_default_seq". The last step shows that a kept key still gives way to a new one.
    ASSERT_TRUE(host.setParamString(instance, "cacheKey", "shot_042"));
    EXPECT_EQ(requestField(renderRequest(), "cache_key"), "shot_042");
    ASSERT_TRUE(host.setParamString(instance, "cacheKey", ""));
    EXPECT_EQ(requestField(renderRequest(), "cache_key"), "shot_042");
    ASSERT_TRUE(host.setParamString(instance, "cacheKey", "shot_043"));
    EXPECT_EQ(requestField(renderRequest(), "cache_key"), "shot_043");
}

// Rows are chosen to tell truncation from its neighbours: rounding would turn 12.9 into 13, and
// flooring would turn -0.5 into -1 and -3.7 into -4.
TEST_F(PluginInstanceWithSidecar, FrameIndexIsTheTimeTruncatedTowardZero) {
    const struct {
        double time;
        const char* index;
    } cases[] = {{12.9, "12"}, {-0.5, "0"}, {-3.7, "-3"}, {0.0, "0"}, {7.0, "7"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        EXPECT_EQ(requestField(renderRequest(c.time), "frame_idx"), c.index);
    }
}

TEST_F(PluginInstanceWithSidecar, AParameterTheHostCannotFindKeepsItsValue) {
    ASSERT_TRUE(host.setParamInt(instance, "workMode", 1));
    ASSERT_TRUE(host.setParamInt(instance, "privacyPreset", 2));
    // This render must come before the fault, since it is what makes the plug-in read workMode 1
    // and hold it.
    EXPECT_EQ(requestField(renderRequest(), "mode"), "MODE_JP_MOSAIC");
    // Only the lookup of workMode fails from here on; privacyPreset is still found and must go on
    // changing.
    host.faults.failParamGetHandle = {"workMode"};
    // The value 0 would give MODE_VANTORELLE and a reset to the default MODE_AESTHETIC_PRIVACY, so
    // the expected MODE_JP_MOSAIC can only be the value held from the earlier render.
    ASSERT_TRUE(host.setParamInt(instance, "workMode", 0));
    ASSERT_TRUE(host.setParamInt(instance, "privacyPreset", 3));
    const std::string request = renderRequest();
    EXPECT_EQ(requestField(request, "mode"), "MODE_JP_MOSAIC");
    EXPECT_EQ(requestField(request, "privacy_preset"), "P4");
}

TEST_F(PluginInstanceWithSidecar, AValueTheHostCannotGiveKeepsItsValue) {
    ASSERT_TRUE(host.setParamString(instance, "cacheKey", "first"));
    EXPECT_EQ(requestField(renderRequest(), "cache_key"), "first");
    // Here the parameter is found but reading its value fails, a later step than the missing
    // handle in the test above. The key held must be neither "second" nor the default.
    host.faults.failParamGetValue = {"cacheKey"};
    ASSERT_TRUE(host.setParamString(instance, "cacheKey", "second"));
    EXPECT_EQ(requestField(renderRequest(), "cache_key"), "first");
}

TEST(PluginInstanceNoParameters, DefaultsThroughout) {
    FakePipeServer sidecar([](const std::string&) { return FakePipeServer::okReply(); });
    ASSERT_TRUE(sidecar.listening());
    Host host;
    // Must be set before startInstance, which loads and describes the plug-in: that is when the
    // missing suite has to be noticed and tolerated.
    host.faults.noParameterSuite = true;
    Effect* instance = startInstance(host);
    ASSERT_NE(instance, nullptr);
    EXPECT_TRUE(instance->params.params.empty());
    FramePair frames;
    EXPECT_EQ(frames.render(host, instance), kOfxStatOK);
    EXPECT_EQ(frames.output.bytes(), frames.source.bytes());
    ASSERT_EQ(sidecar.requests().size(), 1u) << "the sidecar switch is on by default";
    EXPECT_EQ(requestField(sidecar.requests()[0], "mode"), "MODE_AESTHETIC_PRIVACY");
    EXPECT_EQ(requestField(sidecar.requests()[0], "privacy_preset"), "P1");
    EXPECT_EQ(requestField(sidecar.requests()[0], "cache_key"), "vantorelle_default_seq");

    // With no parameters the switch cannot be turned off, so this press goes through the sidecar
    // and its status names the cache key instead of a queued engine.
    EXPECT_EQ(host.pressButton(instance, "analyzeClip"), kOfxStatOK);
    EXPECT_EQ(published(instance), (Published{1, 20, 0, 1, "Sidecar IPC Analyzed (vantorelle_default_seq)"}));
}

TEST(PluginInstanceLife, CreateTwiceKeepsOneState) {
    Host host;
    Effect* instance = startInstance(host);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(pressOffline(host, instance).count, 1);
    // Sends the create action again for a handle that already has a state. Had that replaced the
    // state, the next press would publish 1 instead of 2.
    EXPECT_EQ(host.createInstance(instance), kOfxStatOK);
    EXPECT_EQ(pressOffline(host, instance).count, 2);
}

TEST(PluginInstanceLife, DestroyTwiceThenTheHandleStartsAfresh) {
    Host host;
    Effect* instance = startInstance(host);
    ASSERT_NE(instance, nullptr);
    pressOffline(host, instance);
    // Two presses bring the counter to 2, so the 1 expected after the destroy can only come from a
    // new state.
    EXPECT_EQ(pressOffline(host, instance).count, 2);
    EXPECT_EQ(host.destroyInstance(instance), kOfxStatOK);
    // The second destroy finds no state left and must still succeed.
    EXPECT_EQ(host.destroyInstance(instance), kOfxStatOK);
    EXPECT_EQ(pressOffline(host, instance).count, 1) << "a destroyed state came back";
}

TEST(PluginInstanceLife, APressBeforeCreateInstanceStartsAFreshState) {
    Host host;
    ASSERT_TRUE(describePlugin(host));
    // makeInstance gives a handle without sending create-instance, so the press below is the first
    // the plug-in hears of it and has to build the state itself.
    Effect* instance = host.makeInstance(kOfxImageEffectContextFilter);
    ASSERT_NE(instance, nullptr);
    ASSERT_TRUE(host.setParamInt(instance, "dilatePx", 12));
    const Published r = pressOffline(host, instance);
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.dilatePx, 12);
    EXPECT_EQ(host.createInstance(instance), kOfxStatOK);
    EXPECT_EQ(pressOffline(host, instance).count, 2) << "create-instance must keep the state it finds";
}

TEST(PluginInstanceLife, DestroyOfAnUnknownHandle) {
    Host host;
    ASSERT_TRUE(describePlugin(host));
    // No action has been sent for this handle, so the plug-in holds nothing for it; destroying it
    // counts as success.
    Effect* never = host.makeInstance(kOfxImageEffectContextFilter);
    EXPECT_EQ(host.destroyInstance(never), kOfxStatOK);
}

TEST(PluginInstanceLife, UnloadWithInstancesEmptiesTheTableForLaterUse) {
    Host host;
    ASSERT_TRUE(describePlugin(host));
    std::vector<Effect*> instances;
    for (int i = 0; i < 3; ++i) {
        Effect* instance = host.createInstance(kOfxImageEffectContextFilter);
        ASSERT_NE(instance, nullptr);
        // Instance i is pressed i + 1 times, giving counts of 1, 2 and 3. The differing counts
        // show that instances do not share a state.
        for (int press = 0; press <= i; ++press) pressOffline(host, instance);
        EXPECT_EQ(published(instance).count, i + 1);
        instances.push_back(instance);
    }
    // Unload is sent while the three states still exist, without destroying them first.
    EXPECT_EQ(host.unload(), kOfxStatOK);
    ASSERT_EQ(host.load(), kOfxStatOK);
    for (Effect* instance : instances) {
        EXPECT_EQ(host.createInstance(instance), kOfxStatOK);
        // A state that survived the unload would publish 2, 3 or 4 here, so a 1 for each handle
        // proves that the table was emptied.
        EXPECT_EQ(pressOffline(host, instance).count, 1);
    }
}

// Unloading and destroying end the instance's connection to the sidecar.
TEST(PluginInstanceLife, DestroyAndUnloadDropTheConnection) {
    FakePipeServer sidecar([](const std::string&) { return FakePipeServer::okReply(); });
    ASSERT_TRUE(sidecar.listening());
    Host host;
    Effect* instance = startInstance(host);
    ASSERT_NE(instance, nullptr);
    FramePair frames;
    ASSERT_EQ(frames.render(host, instance), kOfxStatOK);
    ASSERT_EQ(frames.render(host, instance), kOfxStatOK);
    EXPECT_EQ(sidecar.connections(), 1) << "the connection is kept between renders";

    EXPECT_EQ(host.destroyInstance(instance), kOfxStatOK);
    // No create-instance comes in between: the render builds a new state, and with it a new
    // connection.
    ASSERT_EQ(frames.render(host, instance), kOfxStatOK);
    EXPECT_EQ(sidecar.connections(), 2) << "a render after destroy connects anew";

    EXPECT_EQ(host.unload(), kOfxStatOK);
    // The load action must follow the unload before any further render; describing again is not
    // needed for this test.
    ASSERT_EQ(host.load(), kOfxStatOK);
    ASSERT_EQ(frames.render(host, instance), kOfxStatOK);
    EXPECT_EQ(sidecar.connections(), 3) << "a render after unload connects anew";
}

// Counts the threads by walking a system-wide snapshot. Gives -1 when the snapshot fails, which
// the caller rules out by requiring a positive count first.
int threadsOfThisProcess() {
    // With TH32CS_SNAPTHREAD the process id argument is ignored and the threads of all processes
    // are listed, hence the owner check in the loop.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    int count = 0;
    THREADENTRY32 entry = {};
    // Thread32First fails unless the structure's size is filled in beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    CloseHandle(snapshot);
    return count;
}

// Captures whatever the process writes to its standard output and error meanwhile.
class OutputCapture {
public:
    OutputCapture() {
        wchar_t dir[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, dir);
        GetTempFileNameW(dir, L"vai", 0, path_);
        // Anything buffered before the switch is pushed out first, or it would land in the file
        // and be taken for captured output.
        std::fflush(stdout);
        std::fflush(stderr);
        // GetTempFileNameW has already created the file because its number argument is 0, so
        // opening without a create flag is enough.
        file_ = _wopen(path_, _O_WRONLY | _O_TRUNC | _O_BINARY);
        // Copies of the original descriptors are kept, since _dup2 closes what 1 and 2 referred
        // to.
        savedOut_ = _dup(1);
        savedErr_ = _dup(2);
        _dup2(file_, 1);
        _dup2(file_, 2);
    }
    // A test that leaves early through an ASSERT still gets its streams back and the temporary
    // file removed; file_ is -1 once finish() has run.
    ~OutputCapture() {
        if (file_ != -1) finish();
    }
    // Restores the streams and gives what was written.
    std::string finish() {
        // Flushed while still redirected, so the last buffered text reaches the file and not the
        // restored streams.
        std::fflush(stdout);
        std::fflush(stderr);
        _dup2(savedOut_, 1);
        _dup2(savedErr_, 2);
        _close(savedOut_);
        _close(savedErr_);
        _close(file_);
        // Marks the capture as finished, so that the destructor does not restore and close the
        // descriptors a second time.
        file_ = -1;
        std::string text;
        if (FILE* f = _wfopen(path_, L"rb")) {
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
            std::fclose(f);
        }
        DeleteFileW(path_);
        return text;
    }

private:
    wchar_t path_[MAX_PATH] = {};
    int file_ = -1, savedOut_ = -1, savedErr_ = -1;
};

// Every action runs on the caller's thread, nothing of the plug-in runs on its own, and the
// plug-in reports only through statuses and properties: it writes nothing, not even when its
// sidecar cannot be started.
TEST(PluginInstanceLife, ActionsStartNoThreadAndWriteNothing) {
    // The baseline is taken before the plug-in is loaded, so a thread started by loading it would
    // show up as well.
    const int before = threadsOfThisProcess();
    ASSERT_GT(before, 0);
    // The plug-in's own binary is a file that exists but cannot be started as a process, which
    // makes every attempt to launch the sidecar fail.
    const std::wstring notAProgram = pluginBinaryPath();
    ASSERT_TRUE(SetEnvironmentVariableW(L"VANTORELLE_SIDECAR_EXE", notAProgram.c_str()));
    // Started outside the inner block, so the output of the host's own teardown at the end of that
    // block is captured too.
    OutputCapture capture;
    {
        Host host;
        Effect* instance = startInstance(host);
        ASSERT_NE(instance, nullptr);
        FramePair frames;
        EXPECT_EQ(frames.render(host, instance), kOfxStatOK);  // switch on, no sidecar
        EXPECT_EQ(host.pressButton(instance, "analyzeClip"), kOfxStatOK);
        ASSERT_TRUE(host.setParamBool(instance, "useSidecarIpc", false));
        EXPECT_EQ(frames.render(host, instance), kOfxStatOK);
        EXPECT_EQ(host.pressButton(instance, "analyzeClip"), kOfxStatOK);
        // Compared while the instance is alive and again after unload, to catch both a worker kept
        // by the state and one left behind.
        EXPECT_EQ(threadsOfThisProcess(), before);
        EXPECT_EQ(host.destroyInstance(instance), kOfxStatOK);
        EXPECT_EQ(host.unload(), kOfxStatOK);
        EXPECT_EQ(threadsOfThisProcess(), before);
    }
    const std::string written = capture.finish();
    // A null value removes the variable, so tests that run later in this process do not inherit
    // the unusable path.
    SetEnvironmentVariableW(L"VANTORELLE_SIDECAR_EXE", nullptr);
    EXPECT_EQ(written, "");
}

}  // namespace
