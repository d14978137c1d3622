// The "Analyze Sequence" button of the built plug-in: statuses, the five custom properties,
// and the requests that a press sends to a stand-in sidecar.

#include <windows.h>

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

// The five names a press publishes, in the order it writes them. Tests of ignored or refused
// presses loop over the list to show that none of them came into being on the instance.
const char* const kCustomProperties[] = {"VantorelleAnalyzeTriggerCount", "VantorelleAnalyzeLastDilatePx",
                                         "VantorelleAnalyzeLastEngine", "VantorelleAnalyzeLastExclusionMask",
                                         "VantorelleAnalyzeLastStatus"};

// The pipe server listens here although the press must not use it: only with a reachable sidecar
// does a connection count of zero prove that the switch, and not a missing server, kept the
// plug-in away.
TEST(PluginAnalyze, SwitchOffPressesQueueWithoutTheSidecar) {
    FakePipeServer sidecar([](const std::string&) { return FakePipeServer::okReply(); });
    ASSERT_TRUE(sidecar.listening());
    Host host;
    Effect* instance = startOfflineInstance(host);
    ASSERT_NE(instance, nullptr);

    // Empties the write log, so that what is read back below comes from the press alone and not
    // from the start of the instance.
    instance->props.clearWrites();
    EXPECT_EQ(host.pressButton(instance, "analyzeClip"), kOfxStatOK);
    // The fields are press count, dilate pixels, engine, exclusion mask and status. With nothing
    // changed yet, 20, 0 and 1 are the defaults that the parameters are described with.
    EXPECT_EQ(published(instance), (Published{1, 20, 0, 1, "Queued Fast (Moebius 0.22B)"}));
    std::vector<std::string> order;
    for (const auto& w : instance->props.writes()) order.push_back(w.name + "[" + std::to_string(w.index) + "]");
    // The log must match exactly, so a property written twice, at another index or in another
    // order fails here even if the final values are right.
    EXPECT_EQ(order, (std::vector<std::string>{"VantorelleAnalyzeTriggerCount[0]", "VantorelleAnalyzeLastDilatePx[0]",
                                               "VantorelleAnalyzeLastEngine[0]", "VantorelleAnalyzeLastExclusionMask[0]",
                                               "VantorelleAnalyzeLastStatus[0]"}));

    ASSERT_TRUE(host.setParamInt(instance, "engineMode", 1));
    // 40 lies above the parameter's maximum of 28, and the press must publish 28. The other two
    // values are flipped from their defaults, so a press that published stale or default values
    // would show.
    ASSERT_TRUE(host.setParamInt(instance, "dilatePx", 40));
    ASSERT_TRUE(host.setParamBool(instance, "exclusionMask", false));
    EXPECT_EQ(host.pressButton(instance, "analyzeClip"), kOfxStatOK);
    // The count goes from 1 to 2, so it carries over from press to press within the instance,
    // while the status text follows the engine chosen now.
    EXPECT_EQ(published(instance), (Published{2, 28, 1, 0, "Queued Quality (PixelHacker 0.86B)"}));

    EXPECT_EQ(sidecar.connections(), 0);
}

TEST(PluginAnalyze, OtherChangesOnlyRefreshTheState) {
    Host host;
    Effect* instance = startOfflineInstance(host);
    ASSERT_NE(instance, nullptr);
    // The default reply means the change was not handled as a press; kOfxStatOK is what a press
    // gives.
    EXPECT_EQ(host.paramChanged(instance, "useSidecarIpc"), kOfxStatReplyDefault);
    ASSERT_TRUE(host.setParamInt(instance, "workMode", 1));
    EXPECT_EQ(host.paramChanged(instance, "workMode"), kOfxStatReplyDefault);
    // Differs from the button's name only in the case of one letter, so the name comparison has to
    // be case-sensitive.
    EXPECT_EQ(host.paramChanged(instance, "analyzeclip"), kOfxStatReplyDefault);
    // A change of a clip, not a parameter, must not count as a press either.
    EXPECT_EQ(host.instanceChanged(instance, kOfxTypeClip, "Source"), kOfxStatReplyDefault);
    for (const char* name : kCustomProperties) EXPECT_FALSE(instance->props.has(name)) << name;
}

TEST(PluginAnalyze, ChangesWithoutANameAreIgnored) {
    // Each case pairs a label with a captureless lambda, which converts to a plain function
    // pointer and switches on one failure in the host.
    const struct {
        const char* name;
        void (*fault)(ofxhost::FaultInjection&);
    } cases[] = {
        {"no arguments", [](ofxhost::FaultInjection& f) { f.nullInstanceChangedArgs = true; }},
        {"no name", [](ofxhost::FaultInjection& f) { f.omitInstanceChangedArgs = {kOfxPropName}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        Effect* instance = startOfflineInstance(host);
        ASSERT_NE(instance, nullptr);
        // Set only after the instance has started, so the start itself runs undisturbed and just
        // the change notification lacks its name.
        c.fault(host.faults);
        EXPECT_EQ(host.pressButton(instance, "analyzeClip"), kOfxStatReplyDefault);
        for (const char* name : kCustomProperties) EXPECT_FALSE(instance->props.has(name)) << name;
        // Nothing published could also mean a late exit; zero reads of the parameter show that the
        // action ends before it looks at any value of dilatePx.
        EXPECT_EQ(instance->param("dilatePx")->getValueCalls, 0) << "no snapshot is read";
    }
}

TEST(PluginAnalyze, APressStillCountsWhenTheHostRefusesTheProperties) {
    // Two ways to lose the publication: the property set is handed over but takes no new names, or
    // it cannot be obtained at all. The press must succeed in both.
    for (const bool refuseProperties : {false, true}) {
        SCOPED_TRACE(refuseProperties ? "custom properties refused" : "no instance property set");
        Host host;
        Effect* instance = startOfflineInstance(host);
        ASSERT_NE(instance, nullptr);
        if (refuseProperties)
            instance->props.setAcceptsNew(false);
        else
            host.faults.failInstanceGetPropertySet = true;
        EXPECT_EQ(host.pressButton(instance, "analyzeClip"), kOfxStatOK);
        EXPECT_EQ(host.pressButton(instance, "analyzeClip"), kOfxStatOK);
        for (const char* name : kCustomProperties) EXPECT_FALSE(instance->props.has(name)) << name;
        // Lifts the host's failures, and the next line lifts the refusal kept in the property set,
        // so the third press can publish whichever case ran.
        host.faults = {};
        instance->props.setAcceptsNew(true);
        EXPECT_EQ(host.pressButton(instance, "analyzeClip"), kOfxStatOK);
        // Two unpublished presses plus this one make 3. The count therefore cannot be read back
        // from the property, which did not exist until now; the plug-in has to keep it itself.
        EXPECT_EQ(published(instance).count, 3) << "presses must count while the host refuses";
    }
}

// Replies of the stand-in sidecar by command.
struct Replies {
    // Both default to success, so a case written with empty braces stands for a sidecar that
    // accepts both commands.
    std::string ping = FakePipeServer::okReply();
    std::string analysis = FakePipeServer::okReply();
};

// One row: what the sidecar answers, the cache key set before the press, and the exact status
// expected after it.
struct SidecarCase {
    const char* name;
    Replies replies;
    std::string cacheKey;
    std::string status;
};

// Has to stand above the table, because objects in one source file are initialised in order and
// the table copies this text while it is being built.
const std::string kFailure = R"({"ok":false,"error":"engine_unavailable"})";

// The detail after "Fallback: " is the analysis reply, word for word. When both are refused it is
// {"ok":false} and not the ping's longer text, and when only the ping is refused it stays empty.
// The second row shows that a space after the colon and extra fields still count as ok. The last
// row expects the key in the status as typed, without escapes.
const SidecarCase kSidecarCases[] = {
    {"both ok", {}, "shot_7", "Sidecar IPC Analyzed (shot_7)"},
    {"ok with a space", {R"({"ok": true})", R"({"ok": true,"x":1})"}, "k", "Sidecar IPC Analyzed (k)"},
    {"analysis refused", {FakePipeServer::okReply(), kFailure}, "shot_7", "Sidecar IPC Fallback: " + kFailure},
    {"ping refused", {kFailure, FakePipeServer::okReply()}, "shot_7", "Sidecar IPC Fallback: "},
    {"both refused", {kFailure, R"({"ok":false})"}, "shot_7", R"(Sidecar IPC Fallback: {"ok":false})"},
    {"quotation mark in the key", {}, R"(a"b\c)", R"(Sidecar IPC Analyzed (a"b\c))"},
};

TEST(PluginAnalyze, SwitchOnStatusesFromTheSidecarsReplies) {
    for (const SidecarCase& c : kSidecarCases) {
        SCOPED_TRACE(c.name);
        const Replies replies = c.replies;
        // Anything but a PING gets the analysis reply, so an unexpected command shows up in the
        // request checks rather than here.
        FakePipeServer sidecar([replies](const std::string& request) {
            return requestField(request, "cmd") == "PING" ? replies.ping : replies.analysis;
        });
        ASSERT_TRUE(sidecar.listening());
        Host host;
        Effect* instance = startInstance(host);
        ASSERT_NE(instance, nullptr);
        ASSERT_TRUE(host.setParamString(instance, "cacheKey", c.cacheKey));
        ASSERT_TRUE(host.setParamInt(instance, "dilatePx", 40));
        ASSERT_TRUE(host.setParamInt(instance, "workMode", 1));
        EXPECT_EQ(host.pressButton(instance, "analyzeClip"), kOfxStatOK);
        // Work mode 1 has no field of its own here; it is checked in the request. The 40 set above
        // appears as 28, as it must in the request too.
        EXPECT_EQ(published(instance), (Published{1, 28, 0, 1, c.status}));

        const std::vector<std::string> requests = sidecar.requests();
        ASSERT_EQ(requests.size(), 2u) << "a PING and an ANALYZE_SEQUENCE, whatever the ping's reply";
        EXPECT_EQ(requestField(requests[0], "cmd"), "PING");
        // The plug-in runs inside the test program, so the host's process id is the test's own.
        EXPECT_EQ(requestField(requests[0], "host_pid"), std::to_string(GetCurrentProcessId()));
        const std::string& analysis = requests[1];
        EXPECT_EQ(requestField(analysis, "cmd"), "ANALYZE_SEQUENCE");
        // For the key a"b\c this holds only if the plug-in escaped the quotation mark and the
        // backslash when it built the request.
        EXPECT_EQ(requestField(analysis, "cache_key"), c.cacheKey);  // unescaped by the reader
        EXPECT_EQ(requestField(analysis, "start_frame"), "0");
        EXPECT_EQ(requestField(analysis, "end_frame"), "99");
        EXPECT_EQ(requestField(analysis, "width"), "3840");
        EXPECT_EQ(requestField(analysis, "height"), "2160");
        // Follows from work mode 1, the second option of that choice.
        EXPECT_EQ(requestField(analysis, "mode"), "MODE_JP_MOSAIC");
        EXPECT_EQ(requestField(analysis, "dilate_px"), "28");
        EXPECT_EQ(requestField(analysis, "pre_post_pad_frames"), "2");
        EXPECT_EQ(requestField(analysis, "full_res_mask"), "true");

        // The link stays up whatever the outcome: a second press reuses the connection.
        EXPECT_EQ(host.pressButton(instance, "analyzeClip"), kOfxStatOK);
        EXPECT_EQ(published(instance).count, 2);
        EXPECT_EQ(sidecar.connections(), 1);
        // Two presses of two requests each, over the single connection checked above: the ping is
        // repeated even when the link is already up.
        EXPECT_EQ(sidecar.requests().size(), 4u);
    }
}

// A sidecar that goes away while the link is up: the press reports the broken exchange.
TEST(PluginAnalyze, ASidecarThatWentAwayGivesAFallbackStatus) {
    // Declared outside the inner block, so that the host and its instance outlive the server,
    // which is destroyed at the block's closing brace.
    Host host;
    Effect* instance = nullptr;
    {
        FakePipeServer sidecar([](const std::string&) { return FakePipeServer::okReply(); });
        ASSERT_TRUE(sidecar.listening());
        instance = startInstance(host);
        ASSERT_NE(instance, nullptr);
        EXPECT_EQ(host.pressButton(instance, "analyzeClip"), kOfxStatOK);
        // The cache key was not set here, so the status shows the parameter's default.
        EXPECT_EQ(published(instance).status, "Sidecar IPC Analyzed (vantorelle_default_seq)");
    }
    EXPECT_EQ(host.pressButton(instance, "analyzeClip"), kOfxStatOK);
    const std::string status = published(instance).status;
    const std::string prefix = "Sidecar IPC Fallback: ";
    EXPECT_EQ(status.substr(0, prefix.size()), prefix);
    const std::string error = status.substr(prefix.size());
    // Either call may be the first to notice the closed pipe, so both texts are accepted, and the
    // error number after them is left open. Calling rfind with position 0 tests for a prefix.
    EXPECT_TRUE(error.rfind("WriteFile failed err=", 0) == 0 || error.rfind("ReadFile failed err=", 0) == 0) << status;
}

// A broken exchange drops the link: the press reports it, sends nothing more into the broken
// pipe, and the next press connects afresh instead of failing on the dead connection again.
TEST(PluginAnalyze, ABrokenExchangeDropsTheLinkAndTheNextPressReconnects) {
    // Declared before the server because the handler holds a reference to it: locals are destroyed
    // in reverse order, so the flag outlives the server.
    bool dropPing = true;
    FakePipeServer sidecar([&](const std::string& request) {
        if (requestField(request, "cmd") == "PING" && dropPing) {
            // Cleared before the drop, so only the first PING loses its connection and the one
            // from the second press is answered.
            dropPing = false;
            return FakePipeServer::dropClient();
        }
        return FakePipeServer::okReply();
    });
    ASSERT_TRUE(sidecar.listening());
    Host host;
    Effect* instance = startInstance(host);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(host.pressButton(instance, "analyzeClip"), kOfxStatOK);
    const std::string status = published(instance).status;
    // Only a read error fits: the handler ran, so the PING had arrived, and the break came while
    // the plug-in waited for the reply.
    EXPECT_EQ(status.rfind("Sidecar IPC Fallback: ReadFile failed err=", 0), 0u) << status;
    // Unlike a refused ping, after which the analysis is still sent, a broken one must end the
    // press.
    EXPECT_EQ(sidecar.requests().size(), 1u) << "the analysis went into a broken pipe";

    EXPECT_EQ(host.pressButton(instance, "analyzeClip"), kOfxStatOK);
    EXPECT_EQ(published(instance).status, "Sidecar IPC Analyzed (vantorelle_default_seq)");
    EXPECT_EQ(sidecar.connections(), 2);
    // The dropped PING, then a PING and an analysis on the second connection.
    EXPECT_EQ(sidecar.requests().size(), 3u);
}

// With nothing serving the pipe and a "sidecar" that cannot be started (the plug-in binary
// itself: an existing file, so the search takes it), a press reports the sidecar offline and a
// render copies the source through.
TEST(PluginAnalyze, NoSidecarGivesTheOfflineStatusAndAPassThroughRender) {
    const std::wstring notAProgram = pluginBinaryPath();
    // Set before the instance starts, so the plug-in finds this path wherever it looks the sidecar
    // up.
    ASSERT_TRUE(SetEnvironmentVariableW(L"VANTORELLE_SIDECAR_EXE", notAProgram.c_str()));
    Host host;
    Effect* instance = startInstance(host);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(host.pressButton(instance, "analyzeClip"), kOfxStatOK);
    // Count and parameter values are published even with no sidecar to talk to; just the status
    // differs.
    EXPECT_EQ(published(instance), (Published{1, 20, 0, 1, "Sidecar Offline (Safe Passthrough)"}));

    FramePair frames;
    EXPECT_EQ(frames.render(host, instance), kOfxStatOK);
    EXPECT_EQ(frames.output.bytes(), frames.source.bytes());
    // The render must give back the images it took from the host, also on the pass-through path.
    EXPECT_EQ(host.liveImageCount(), 0);
    // The variable belongs to the whole process, so tests that run later would otherwise inherit
    // the unusable program.
    SetEnvironmentVariableW(L"VANTORELLE_SIDECAR_EXE", nullptr);
}

}  // namespace
