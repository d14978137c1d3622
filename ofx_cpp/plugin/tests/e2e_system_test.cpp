// The whole system as users see it: the project's host loads VantorelleAI.ofx, which finds,
// starts and drives the built VantorelleSidecar.exe.
#include "e2e_support.h"
#include "win_handle.h"

#include <atomic>
#include <thread>

using namespace e2e;
using linktest::EnvOverride;

namespace {

const char* const kDepths[] = {kOfxBitDepthByte, kOfxBitDepthFloat};

#define REQUIRE_PHOTOS(photos)                                                          \
    if ((photos).empty()) GTEST_SKIP() << "no test photos in " << sharedPath("testdata"); \
    if (!linktest::fileExists(sidecarProgram())) GTEST_SKIP() << "VantorelleSidecar.exe is not built"

// Pixels inside the faces changed, pixels far from every face untouched.
::testing::AssertionResult veiledOnlyAtFaces(const ImageBuffer& source, const ImageBuffer& output,
                                             const std::vector<FaceBox>& faces) {
    const int w = source.width(), h = source.height();
    const int bpp = source.bytesPerPixel();
    for (const FaceBox& f : faces) {
        // The core of the face: the ellipse in the box, at 60 % of its size.
        const float cx = (f.x1 + f.x2) / 2, cy = (f.y1 + f.y2) / 2;
        const float rx = (f.x2 - f.x1) * 0.3f, ry = (f.y2 - f.y1) * 0.3f;
        int inside = 0, changed = 0;
        for (int row = 0; row < h; ++row) {
            for (int x = 0; x < w; ++x) {
                const float dx = (x - cx) / rx, dy = (row - cy) / ry;
                if (dx * dx + dy * dy > 1.0f) continue;
                ++inside;
                const int y = h - 1 - row;
                if (std::memcmp(source.pixel(x, y), output.pixel(x, y), size_t(bpp)) != 0) ++changed;
            }
        }
        if (inside == 0 || changed * 2 < inside) {
            return ::testing::AssertionFailure() << "face at (" << f.x1 << "," << f.y1 << ")-(" << f.x2 << "," << f.y2
                                                 << "): only " << changed << " of " << inside << " pixels changed";
        }
    }
    for (int row = 0; row < h; ++row) {
        for (int x = 0; x < w; ++x) {
            bool farAway = true;
            for (const FaceBox& f : faces) {
                // Beyond the box grown by its own size on every side.
                const float bw = f.x2 - f.x1, bh = f.y2 - f.y1;
                if (x >= f.x1 - bw && x <= f.x2 + bw && row >= f.y1 - bh && row <= f.y2 + bh) farAway = false;
            }
            const int y = h - 1 - row;
            if (farAway && std::memcmp(source.pixel(x, y), output.pixel(x, y), size_t(bpp)) != 0) {
                return ::testing::AssertionFailure() << "pixel (" << x << "," << row << ") far from every face changed";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(EndToEnd, EveryLookVeilsTheFacesAsTheSidecarDoes) {
    const std::vector<Photo> photos = availablePhotos();
    REQUIRE_PHOTOS(photos);
    DirectSidecar direct;
    ASSERT_TRUE(direct.start());

    Host host;
    ASSERT_TRUE(openPlugin(host));
    Effect* instance = newInstance(host);
    ASSERT_NE(instance, nullptr);
    for (const Photo& photo : photos) {
        for (const char* depth : kDepths) {
            const ImageBuffer source = frameOf(photo, depth);
            const std::vector<FaceBox> faces = detectFaces(source);
            ASSERT_FALSE(faces.empty()) << photo.name << ": the model finds no face, so nothing can be veiled";
            for (const Look& look : allLooks()) {
                SCOPED_TRACE(photo.name + " " + depth + " " + look.name);
                ASSERT_TRUE(setLook(host, instance, look));
                ImageBuffer output(source.bounds(), depth, kOfxImageComponentRGBA);
                output.fill(0x5C);
                ASSERT_EQ(renderThrough(host, instance, source, output), kOfxStatOK);

                ImageBuffer expected;
                int facesReported = -1;
                ASSERT_TRUE(direct.render(source, look, expected, &facesReported));
                EXPECT_EQ(facesReported, static_cast<int>(faces.size()));
                EXPECT_TRUE(samePixels(output, expected)) << "the plug-in's frame differs from the sidecar's own";
                EXPECT_TRUE(veiledOnlyAtFaces(source, output, faces));
            }
        }
    }
}

TEST(EndToEnd, SwitchOffOrNoSidecarPassesThroughUnchanged) {
    const std::vector<Photo> photos = availablePhotos();
    REQUIRE_PHOTOS(photos);
    NoInstalledSidecar clean;
    for (const char* depth : kDepths) {
        const ImageBuffer source = frameOf(photos[0], depth);
        {
            Host host;
            ASSERT_TRUE(openPlugin(host));
            Effect* instance = newInstance(host);
            ASSERT_TRUE(host.setParamBool(instance, "useSidecarIpc", false));
            ImageBuffer output(source.bounds(), depth, kOfxImageComponentRGBA);
            ASSERT_EQ(renderThrough(host, instance, source, output), kOfxStatOK);
            EXPECT_TRUE(samePixels(output, source)) << depth << ": switch off";
            EXPECT_TRUE(childSidecars().empty());
        }
        {
            Host host;
            ASSERT_TRUE(openPlugin(host, /*withDevLocations=*/false));
            Effect* instance = newInstance(host);
            ImageBuffer output(source.bounds(), depth, kOfxImageComponentRGBA);
            ASSERT_EQ(renderThrough(host, instance, source, output), kOfxStatOK);
            EXPECT_TRUE(samePixels(output, source)) << depth << ": no sidecar anywhere";
            EXPECT_TRUE(childSidecars().empty());
        }
    }
}

TEST(EndToEnd, KilledSidecarPassesThroughThenIsStartedAgain) {
    const std::vector<Photo> photos = availablePhotos();
    REQUIRE_PHOTOS(photos);
    const ImageBuffer source = frameOf(photos[0], kOfxBitDepthByte);
    Host host;
    ASSERT_TRUE(openPlugin(host));
    Effect* instance = newInstance(host);
    ASSERT_NE(instance, nullptr);

    ImageBuffer veiled(source.bounds(), kOfxBitDepthByte, kOfxImageComponentRGBA);
    const DWORD firstLaunch = GetTickCount();
    ASSERT_EQ(renderThrough(host, instance, source, veiled), kOfxStatOK);
    ASSERT_FALSE(samePixels(veiled, source)) << "the first render was not veiled";
    std::vector<DWORD> started = childSidecars();
    ASSERT_EQ(started.size(), 1u);

    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, started[0]);
    ASSERT_NE(process, nullptr);
    TerminateProcess(process, 9);
    WaitForSingleObject(process, 5000);
    CloseHandle(process);

    // The broken pipe fails the exchange: pass-through, and the link is dropped.
    ImageBuffer output(source.bounds(), kOfxBitDepthByte, kOfxImageComponentRGBA);
    EXPECT_EQ(renderThrough(host, instance, source, output), kOfxStatOK);
    EXPECT_TRUE(samePixels(output, source));
    // Within ten seconds of the last launch no new sidecar is started.
    if (GetTickCount() - firstLaunch < 9000) {
        output.fill(0);
        EXPECT_EQ(renderThrough(host, instance, source, output), kOfxStatOK);
        EXPECT_TRUE(samePixels(output, source));
        EXPECT_TRUE(childSidecars().empty());
    }
    // After the throttle a new sidecar veils again.
    while (GetTickCount() - firstLaunch < 10500) Sleep(100);
    output.fill(0);
    EXPECT_EQ(renderThrough(host, instance, source, output), kOfxStatOK);
    EXPECT_TRUE(samePixels(output, veiled));
    const std::vector<DWORD> restarted = childSidecars();
    ASSERT_EQ(restarted.size(), 1u);
    EXPECT_NE(restarted[0], started[0]);
}

TEST(EndToEnd, DestroyingAnInstanceEndsOnlyTheSidecarItStarted) {
    const std::vector<Photo> photos = availablePhotos();
    REQUIRE_PHOTOS(photos);
    const ImageBuffer source = frameOf(photos[0], kOfxBitDepthByte);
    Host host;
    ASSERT_TRUE(openPlugin(host));
    Effect* first = newInstance(host);
    Effect* second = newInstance(host);
    ASSERT_TRUE(first != nullptr && second != nullptr);

    ImageBuffer output(source.bounds(), kOfxBitDepthByte, kOfxImageComponentRGBA);
    ASSERT_EQ(renderThrough(host, first, source, output), kOfxStatOK);
    const std::vector<DWORD> afterFirst = childSidecars();
    ASSERT_EQ(afterFirst.size(), 1u);
    // The first instance keeps its sidecar's one pipe instance, so the second starts its own.
    ImageBuffer output2(source.bounds(), kOfxBitDepthByte, kOfxImageComponentRGBA);
    ASSERT_EQ(renderThrough(host, second, source, output2), kOfxStatOK);
    EXPECT_TRUE(samePixels(output, output2));
    std::vector<DWORD> both = childSidecars();
    ASSERT_EQ(both.size(), 2u);
    const DWORD secondsSidecar = both[0] == afterFirst[0] ? both[1] : both[0];

    EXPECT_EQ(host.destroyInstance(first), kOfxStatOK);
    EXPECT_TRUE(linktest::waitProcessGone(afterFirst[0], 5000));
    EXPECT_TRUE(linktest::processRunning(secondsSidecar));
    // The second still renders through its own sidecar.
    output2.fill(0);
    ASSERT_EQ(renderThrough(host, second, source, output2), kOfxStatOK);
    EXPECT_TRUE(samePixels(output, output2));
    EXPECT_EQ(host.destroyInstance(second), kOfxStatOK);
    EXPECT_TRUE(linktest::waitProcessGone(secondsSidecar, 5000));
}

TEST(EndToEnd, InterpreterRoadStartsTheInterpreterWithTheScript) {
    const std::vector<Photo> photos = availablePhotos();
    REQUIRE_PHOTOS(photos);
    NoInstalledSidecar clean;
    linktest::TempFolder temp;
    const std::wstring script = temp.writeFile(L"stand_in_sidecar.py", "# served by the stand-in interpreter\n");
    // The sidecar program stands in for the interpreter: it ignores the script argument.
    EnvOverride python(L"VANTORELLE_PYTHON", sidecarProgram());
    EnvOverride scriptVar(L"VANTORELLE_SIDECAR_SCRIPT", script);

    const ImageBuffer source = frameOf(photos[0], kOfxBitDepthByte);
    DirectSidecar direct;
    ASSERT_TRUE(direct.start());
    ImageBuffer expected;
    ASSERT_TRUE(direct.render(source, allLooks()[1], expected));

    Host host;
    ASSERT_TRUE(openPlugin(host, /*withDevLocations=*/false));
    Effect* instance = newInstance(host);
    ASSERT_TRUE(setLook(host, instance, allLooks()[1]));
    ImageBuffer output(source.bounds(), kOfxBitDepthByte, kOfxImageComponentRGBA);
    ASSERT_EQ(renderThrough(host, instance, source, output), kOfxStatOK);
    EXPECT_TRUE(samePixels(output, expected));
    EXPECT_EQ(childSidecars().size(), 2u);  // the direct one and the stand-in interpreter

    // Without the script nothing is started.
    host.shutdown();
    EnvOverride noScript(L"VANTORELLE_SIDECAR_SCRIPT", nullptr);
    Host again;
    ASSERT_TRUE(openPlugin(again, false));
    Effect* other = newInstance(again);
    ImageBuffer passed(source.bounds(), kOfxBitDepthByte, kOfxImageComponentRGBA);
    ASSERT_EQ(renderThrough(again, other, source, passed), kOfxStatOK);
    EXPECT_TRUE(samePixels(passed, source));
    EXPECT_EQ(childSidecars().size(), 1u);
}

TEST(EndToEnd, InstancesOnSeveralThreadsGetTheirOwnFrames) {
    const std::vector<Photo> photos = availablePhotos();
    REQUIRE_PHOTOS(photos);
    struct Job {
        ImageBuffer source;
        Look look;
        ImageBuffer single;
        ImageBuffer output;
        Effect* instance = nullptr;
    };
    std::vector<Job> jobs;
    int k = 0;
    for (const char* depth : kDepths) {
        for (const Photo& photo : photos) {
            Job job;
            job.source = frameOf(photo, depth);
            job.look = allLooks()[static_cast<size_t>(k++ % 6)];
            jobs.push_back(std::move(job));
        }
    }
    Host host;
    ASSERT_TRUE(openPlugin(host));
    for (Job& job : jobs) {
        job.instance = newInstance(host);
        ASSERT_NE(job.instance, nullptr);
        ASSERT_TRUE(setLook(host, job.instance, job.look));
        job.single = ImageBuffer(job.source.bounds(), job.source.depth(), kOfxImageComponentRGBA);
        ASSERT_EQ(renderThrough(host, job.instance, job.source, job.single), kOfxStatOK);
        ASSERT_FALSE(samePixels(job.single, job.source)) << "single run not veiled";
    }

    // Images are attached before the threads start; each thread renders only its own instance.
    for (Job& job : jobs) {
        job.output = ImageBuffer(job.source.bounds(), job.source.depth(), kOfxImageComponentRGBA);
        ASSERT_TRUE(host.setClipImage(job.instance, "Source", job.source.desc()));
        ASSERT_TRUE(host.setClipImage(job.instance, "Output", job.output.desc()));
    }
    std::atomic<int> mismatches{0}, failures{0};
    std::vector<std::thread> threads;
    for (Job& job : jobs) {
        threads.emplace_back([&host, &job, &mismatches, &failures] {
            ofxhost::RenderArgs args;
            args.window = job.source.bounds();
            for (int frame = 0; frame < 4; ++frame) {
                job.output.fill(0);
                args.time = frame;
                if (host.render(job.instance, args) != kOfxStatOK) ++failures;
                if (!samePixels(job.output, job.single)) ++mismatches;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mismatches.load(), 0);
}

namespace {

// Starts the second host program; null when it cannot be started.
HANDLE startWorker(const std::string& photo, int workMode, int frames, const std::string& picture,
                   const std::string& finalArgs) {
    const std::wstring exe = linktest::siblingProgram(L"e2e_host_worker.exe");
    std::string line = "\"" + linktest::narrow(exe) + "\" \"" + sharedPath("testdata\\" + photo) + "\" " +
                       std::to_string(workMode) + " " + std::to_string(frames) + " \"" + picture + "\" " + finalArgs;
    std::wstring wide(line.begin(), line.end());
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(exe.c_str(), &wide[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return nullptr;
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

DWORD waitExit(HANDLE process) {
    if (process == nullptr) return 0xFFFFFFFF;
    WaitForSingleObject(process, 600000);
    DWORD code = 0xFFFFFFFF;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return code;
}

}  // namespace

TEST(EndToEnd, TwoHostProcessesAtOnceKeepTheirFramesApart) {
    const std::vector<Photo> photos = availablePhotos();
    REQUIRE_PHOTOS(photos);
    ASSERT_TRUE(linktest::fileExists(linktest::siblingProgram(L"e2e_host_worker.exe")));
    linktest::TempFolder temp;
    const std::string dir = linktest::narrow(temp.path()) + "\\";
    const std::string photoA = photos[0].name, photoB = photos.back().name;

    // Single runs give the expected pictures.
    ASSERT_EQ(waitExit(startWorker(photoA, 1, 1, dir + "a.png", "--write")), 0u);
    ASSERT_EQ(waitExit(startWorker(photoB, 2, 1, dir + "b.png", "--write")), 0u);
    Photo source;
    ASSERT_TRUE(loadPhoto(photoA, source));
    vantorelle::Rgba8Image a;
    std::string error;
    ASSERT_TRUE(vantorelle::loadImageFile(dir + "a.png", &a, &error));
    EXPECT_NE(a.pixels, source.image.pixels) << "the single run was not veiled";

    // Both at once, every frame checked by its own process. Each may be served by the sidecar
    // the other started, so neither ends (closing its sidecar's job) before both are done.
    const std::string barrier = "Local\\vantorelle_e2e_barrier_" + std::to_string(GetCurrentProcessId());
    vantorelle::WinHandle done(CreateSemaphoreA(nullptr, 0, 2, (barrier + ".done").c_str()));
    vantorelle::WinHandle release(CreateEventA(nullptr, TRUE, FALSE, (barrier + ".release").c_str()));
    ASSERT_TRUE(done.get() != nullptr && release.get() != nullptr);
    HANDLE first = startWorker(photoA, 1, 12, dir + "a.png", "--barrier " + barrier);
    HANDLE second = startWorker(photoB, 2, 12, dir + "b.png", "--barrier " + barrier);
    for (int finished = 0; finished < 2;) {
        const HANDLE waits[3] = {done.get(), first, second};
        const DWORD r = WaitForMultipleObjects(3, waits, FALSE, 600000);
        if (r != WAIT_OBJECT_0) break;  // a worker ended early, or the wait timed out
        ++finished;
    }
    SetEvent(release.get());
    EXPECT_EQ(waitExit(first), 0u) << "frames of the first process that differ from its single run";
    EXPECT_EQ(waitExit(second), 0u) << "frames of the second process that differ from its single run";
}

namespace {

std::string lastStatus(const Effect* instance) { return instance->props.stringAt("VantorelleAnalyzeLastStatus", 0, "<unset>"); }

}  // namespace

TEST(EndToEnd, AnalyzePressWithTheRealSidecar) {
    if (!linktest::fileExists(sidecarProgram())) GTEST_SKIP() << "VantorelleSidecar.exe is not built";
    {
        Host host;
        ASSERT_TRUE(openPlugin(host));
        Effect* instance = newInstance(host);
        ASSERT_TRUE(host.setParamBool(instance, "useSidecarIpc", false));
        EXPECT_EQ(host.pressButton(instance, "analyzeClip"), kOfxStatOK);
        EXPECT_EQ(lastStatus(instance), "Queued Fast (Moebius 0.22B)");
        EXPECT_TRUE(childSidecars().empty());

        ASSERT_TRUE(host.setParamBool(instance, "useSidecarIpc", true));
        ASSERT_TRUE(host.setParamString(instance, "cacheKey", "shot \"7\""));
        ASSERT_TRUE(host.setParamInt(instance, "dilatePx", 40));
        EXPECT_EQ(host.pressButton(instance, "analyzeClip"), kOfxStatOK);
        EXPECT_EQ(lastStatus(instance), "Sidecar IPC Analyzed (shot \"7\")");
        EXPECT_EQ(instance->props.intAt("VantorelleAnalyzeTriggerCount", 0, -1), 2);
        EXPECT_EQ(instance->props.intAt("VantorelleAnalyzeLastDilatePx", 0, -1), 28);
        EXPECT_EQ(instance->props.intAt("VantorelleAnalyzeLastEngine", 0, -1), 0);
        EXPECT_EQ(instance->props.intAt("VantorelleAnalyzeLastExclusionMask", 0, -1), 1);

        // The sidecar fails: the press reports the failed exchange and keeps the link.
        const std::vector<DWORD> started = childSidecars();
        ASSERT_EQ(started.size(), 1u);
        HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, started[0]);
        TerminateProcess(process, 9);
        WaitForSingleObject(process, 5000);
        CloseHandle(process);
        EXPECT_EQ(host.pressButton(instance, "analyzeClip"), kOfxStatOK);
        const std::string status = lastStatus(instance);
        EXPECT_TRUE(status.rfind("Sidecar IPC Fallback: WriteFile failed err=", 0) == 0 ||
                    status.rfind("Sidecar IPC Fallback: ReadFile failed err=", 0) == 0)
            << status;
        EXPECT_EQ(instance->props.intAt("VantorelleAnalyzeTriggerCount", 0, -1), 3);
    }
    {
        NoInstalledSidecar clean;
        Host host;
        ASSERT_TRUE(openPlugin(host, /*withDevLocations=*/false));
        Effect* instance = newInstance(host);
        EXPECT_EQ(host.pressButton(instance, "analyzeClip"), kOfxStatOK);
        EXPECT_EQ(lastStatus(instance), "Sidecar Offline (Safe Passthrough)");
    }
}
