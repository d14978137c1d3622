// The whole system as users see it: the project's host loads VantorelleAI.ofx, which finds,
// starts and drives the built VantorelleSidecar.exe.
#include "e2e_support.h"
#include "e2e_worker_counts.h"
#include "shared_frame_header.h"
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
    ASSERT_TRUE(describePlugin(host));
    Effect* instance = createFilterInstance(host);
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
                ASSERT_EQ(renderWhole(host, instance, source, output), kOfxStatOK);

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
            ASSERT_TRUE(describePlugin(host));
            Effect* instance = createFilterInstance(host);
            ASSERT_TRUE(host.setParamBool(instance, "useSidecarIpc", false));
            ImageBuffer output(source.bounds(), depth, kOfxImageComponentRGBA);
            ASSERT_EQ(renderWhole(host, instance, source, output), kOfxStatOK);
            EXPECT_TRUE(samePixels(output, source)) << depth << ": switch off";
            EXPECT_TRUE(childSidecars().empty());
        }
        {
            Host host;
            ASSERT_TRUE(describePlugin(host, /*withDevLocations=*/false));
            Effect* instance = createFilterInstance(host);
            ImageBuffer output(source.bounds(), depth, kOfxImageComponentRGBA);
            ASSERT_EQ(renderWhole(host, instance, source, output), kOfxStatOK);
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
    ASSERT_TRUE(describePlugin(host));
    Effect* instance = createFilterInstance(host);
    ASSERT_NE(instance, nullptr);

    ImageBuffer veiled(source.bounds(), kOfxBitDepthByte, kOfxImageComponentRGBA);
    const DWORD firstLaunch = GetTickCount();
    ASSERT_EQ(renderWhole(host, instance, source, veiled), kOfxStatOK);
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
    EXPECT_EQ(renderWhole(host, instance, source, output), kOfxStatOK);
    EXPECT_TRUE(samePixels(output, source));
    // Within ten seconds of the last launch no new sidecar is started.
    if (GetTickCount() - firstLaunch < 9000) {
        output.fill(0);
        EXPECT_EQ(renderWhole(host, instance, source, output), kOfxStatOK);
        EXPECT_TRUE(samePixels(output, source));
        EXPECT_TRUE(childSidecars().empty());
    }
    // After the throttle a new sidecar veils again.
    while (GetTickCount() - firstLaunch < 10500) Sleep(100);
    output.fill(0);
    EXPECT_EQ(renderWhole(host, instance, source, output), kOfxStatOK);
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
    ASSERT_TRUE(describePlugin(host));
    Effect* first = createFilterInstance(host);
    Effect* second = createFilterInstance(host);
    ASSERT_TRUE(first != nullptr && second != nullptr);

    ImageBuffer output(source.bounds(), kOfxBitDepthByte, kOfxImageComponentRGBA);
    ASSERT_EQ(renderWhole(host, first, source, output), kOfxStatOK);
    const std::vector<DWORD> afterFirst = childSidecars();
    ASSERT_EQ(afterFirst.size(), 1u);
    // The first instance keeps its sidecar's one pipe instance, so the second starts its own.
    ImageBuffer output2(source.bounds(), kOfxBitDepthByte, kOfxImageComponentRGBA);
    ASSERT_EQ(renderWhole(host, second, source, output2), kOfxStatOK);
    EXPECT_TRUE(samePixels(output, output2));
    std::vector<DWORD> both = childSidecars();
    ASSERT_EQ(both.size(), 2u);
    const DWORD secondsSidecar = both[0] == afterFirst[0] ? both[1] : both[0];

    EXPECT_EQ(host.destroyInstance(first), kOfxStatOK);
    EXPECT_TRUE(linktest::waitProcessGone(afterFirst[0], 5000));
    EXPECT_TRUE(linktest::processRunning(secondsSidecar));
    // The second still renders through its own sidecar.
    output2.fill(0);
    ASSERT_EQ(renderWhole(host, second, source, output2), kOfxStatOK);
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
    ASSERT_TRUE(describePlugin(host, /*withDevLocations=*/false));
    Effect* instance = createFilterInstance(host);
    ASSERT_TRUE(setLook(host, instance, allLooks()[1]));
    ImageBuffer output(source.bounds(), kOfxBitDepthByte, kOfxImageComponentRGBA);
    ASSERT_EQ(renderWhole(host, instance, source, output), kOfxStatOK);
    EXPECT_TRUE(samePixels(output, expected));
    EXPECT_EQ(childSidecars().size(), 2u);  // the direct one and the stand-in interpreter

    // Without the script nothing is started.
    host.shutdown();
    EnvOverride noScript(L"VANTORELLE_SIDECAR_SCRIPT", nullptr);
    Host again;
    ASSERT_TRUE(describePlugin(again, /*withDevLocations=*/false));
    Effect* other = createFilterInstance(again);
    ImageBuffer passed(source.bounds(), kOfxBitDepthByte, kOfxImageComponentRGBA);
    ASSERT_EQ(renderWhole(again, other, source, passed), kOfxStatOK);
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
    ASSERT_TRUE(describePlugin(host));
    for (Job& job : jobs) {
        job.instance = createFilterInstance(host);
        ASSERT_NE(job.instance, nullptr);
        ASSERT_TRUE(setLook(host, job.instance, job.look));
        job.single = ImageBuffer(job.source.bounds(), job.source.depth(), kOfxImageComponentRGBA);
        ASSERT_EQ(renderWhole(host, job.instance, job.source, job.single), kOfxStatOK);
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

// Another host process: e2e_host_worker rendering one photo frame after frame through the
// plug-in, each frame checked against the expected bytes. Its progress semaphore counts the
// frames done; stop() ends it after the frame under way; a held worker stays (instance and
// sidecar alive) after its last frame until release(); mismatches() tells how the frames that
// differed came out.
class Worker {
public:
    Worker(const std::string& photo, int workMode, int frames, const std::string& expected,
           const std::string& options = "", bool hold = false) {
        static int counter = 0;
        const std::string name = "Local\\vantorelle_e2e_worker_" + std::to_string(GetCurrentProcessId()) + "_" +
                                 std::to_string(++counter);
        progress_.reset(CreateSemaphoreA(nullptr, 0, 100000, (name + ".progress").c_str()));
        stop_.reset(CreateEventA(nullptr, TRUE, FALSE, (name + ".stop").c_str()));
        hold_.reset(CreateEventA(nullptr, TRUE, FALSE, (name + ".hold").c_str()));
        countsMapping_.reset(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                sizeof(WorkerFrameCounts), (name + ".counts").c_str()));
        if (countsMapping_)
            countsView_.reset(MapViewOfFile(countsMapping_.get(), FILE_MAP_READ, 0, 0, sizeof(WorkerFrameCounts)));
        const std::wstring exe = linktest::siblingProgram(L"e2e_host_worker.exe");
        std::string line = "\"" + linktest::narrow(exe) + "\" \"" + sharedPath("testdata\\" + photo) + "\" " +
                           std::to_string(workMode) + " " + std::to_string(frames) + " \"" + expected + "\" " +
                           options + " --progress " + name + ".progress --stop " + name + ".stop --counts " + name +
                           ".counts";
        if (hold) line += " --hold " + name + ".hold";
        std::wstring wide(line.begin(), line.end());
        STARTUPINFOW si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        if (countsView_ &&
            CreateProcessW(exe.c_str(), &wide[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            process_.reset(pi.hProcess);
            CloseHandle(pi.hThread);
        }
    }
    ~Worker() {
        if (process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) kill();
    }

    bool started() const { return process_.valid(); }
    // Waits until n more frames are done; false when the worker ended first or time ran out.
    bool waitFrames(int n, DWORD timeoutMs = 120000) {
        for (int i = 0; i < n; ++i) {
            const HANDLE waits[2] = {progress_.get(), process_.get()};
            if (WaitForMultipleObjects(2, waits, FALSE, timeoutMs) != WAIT_OBJECT_0) return false;
        }
        return true;
    }
    void stop() { SetEvent(stop_.get()); }
    // Lets a worker that renders without end do n more frames, then stops it: its exit code.
    DWORD finishAfter(int n, DWORD timeoutMs = 120000) {
        const bool rendering = waitFrames(n, timeoutMs);
        stop();
        return rendering ? exitCode() : 0xFFFFFFFE;
    }
    void release() { SetEvent(hold_.get()); }
    void kill() {
        TerminateProcess(process_.get(), 99);
        WaitForSingleObject(process_.get(), 10000);
    }
    // Frames that differed from the expected bytes, or a set-up failure code (100 and above);
    // 0xFFFFFFFE when the worker stopped rendering early, 0xFFFFFFFF when it did not end.
    DWORD exitCode(DWORD timeoutMs = 600000) {
        if (!process_ || WaitForSingleObject(process_.get(), timeoutMs) != WAIT_OBJECT_0) return 0xFFFFFFFF;
        DWORD code = 0xFFFFFFFF;
        GetExitCodeProcess(process_.get(), &code);
        return code;
    }

    // The differing frames by how they came out: unveiled (the unchanged source), or otherwise.
    std::string mismatches() const {
        const WorkerFrameCounts& c = counts();
        return std::to_string(c.unchanged) + " frames came out as the unchanged source, " + std::to_string(c.other) +
               " with other pixels";
    }
    // A --write worker's one rendering was the unchanged source.
    bool wroteTheSource() const { return counts().unchanged != 0; }

private:
    const WorkerFrameCounts& counts() const {
        static const WorkerFrameCounts none = {};
        return countsView_ ? *reinterpret_cast<const WorkerFrameCounts*>(countsView_.get()) : none;
    }

    vantorelle::WinHandle process_, progress_, stop_, hold_, countsMapping_;
    vantorelle::MappedView countsView_;
};

// A worker's solo rendering, written as its expected bytes. A frame with a face must come out
// veiled, or every later comparison with it would mislead.
enum class Faces { Veiled, None };
::testing::AssertionResult writeExpected(const std::string& photo, int workMode, const std::string& path,
                                         const std::string& options = "", Faces faces = Faces::Veiled) {
    Worker solo(photo, workMode, 1, path, "--write " + options);
    const DWORD code = solo.exitCode();
    if (code != 0) return ::testing::AssertionFailure() << "the solo run of " << photo << " ended with " << code;
    if (faces == Faces::Veiled && solo.wroteTheSource())
        return ::testing::AssertionFailure() << "the solo run of " << photo << " came out unveiled";
    return ::testing::AssertionSuccess();
}

}  // namespace

// Two hosts on the default names, the first ending (normally, or killed) while the second is in
// the middle of its sequence. The second's instance may be served by the sidecar that the first
// started, which ends with it; every frame of the second must still equal its solo rendering.
// Repeated, since which sidecar serves whom changes from run to run.
TEST(EndToEnd, AHostThatEndsMidSequenceCostsAnotherHostNoFrame) {
    const std::vector<Photo> photos = availablePhotos();
    REQUIRE_PHOTOS(photos);
    ASSERT_TRUE(linktest::fileExists(linktest::siblingProgram(L"e2e_host_worker.exe")));
    linktest::TempFolder temp;
    const std::string dir = linktest::narrow(temp.path()) + "\\";
    const std::string photoA = photos[0].name, photoB = photos.back().name;
    ASSERT_TRUE(writeExpected(photoA, 1, dir + "a.raw"));
    ASSERT_TRUE(writeExpected(photoB, 2, dir + "b.raw"));

    const struct {
        const char* name;
        bool killed;
    } cases[] = {{"the first host ends normally", false}, {"the first host is killed", true}};
    for (const auto& c : cases) {
        for (int run = 0; run < 5; ++run) {
            SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(run));
            // The first host's own frames are not the subject: when the second host's first try takes
            // the sidecar that the first has just started, the first finds no sidecar and passes its
            // frames through until it may start another. Anything but its veiled or its unchanged
            // frame still counts.
            Worker first(photoA, 1, c.killed ? 100000 : 3, dir + "a.raw", "--or-source", /*hold=*/!c.killed);
            Worker second(photoB, 2, 100000, dir + "b.raw");
            ASSERT_TRUE(first.started() && second.started());
            ASSERT_TRUE(first.waitFrames(3));
            ASSERT_TRUE(second.waitFrames(2)) << "the second host is not rendering";
            if (c.killed) {
                first.kill();
            } else {
                first.release();
                EXPECT_EQ(first.exitCode(), 0u)
                    << "frames of the first host that are neither veiled nor unchanged: " << first.mismatches();
            }
            EXPECT_EQ(second.finishAfter(6), 0u)
                << "frames of the second host that differ from its solo run: " << second.mismatches();
        }
    }
}

// A host killed while its 3840 x 2160 float frame is being rendered: the sidecar goes on with
// that frame for a while and then writes it into the region, so the next taker of the abandoned
// lock must wait for it. Another host, rendering large frames without a face on a second sidecar
// all along, gets every frame exactly as when alone. Its frames spend most of their time being
// copied, so the late rows would land on one of them.
TEST(EndToEnd, AHostKilledMidFrameDoesNotPaintIntoAnothersFrames) {
    const std::vector<Photo> photos = availablePhotos();
    REQUIRE_PHOTOS(photos);
    linktest::TempFolder temp;
    const std::string dir = linktest::narrow(temp.path()) + "\\";
    const std::string photo = photos[0].name;
    const std::string big = "--float --size 3840x2160";
    // A corner without a face, a little lower, so the big frame shows in the header by its height.
    const std::string plain = "--float --crop 0,0,64,36 --size 3840x2150";
    ASSERT_TRUE(writeExpected(photo, 2, dir + "plain.raw", plain, Faces::None));

    // Two sidecars on the default names, started here and serving before any host starts (a host
    // that found none would start one of its own, which would end with it).
    vantorelle::SidecarLink sidecars[2];
    for (vantorelle::SidecarLink& s : sidecars) ASSERT_TRUE(s.launch(sidecarProgram(), L"", GetCurrentProcessId(), nullptr));
    {
        vantorelle::SidecarLink probes[2];
        for (vantorelle::SidecarLink& p : probes) ASSERT_TRUE(p.connect(8000));
    }
    // Each renders a big frame once, so that a dead host's frame is written back within the run
    // rather than after a cold first render.
    {
        Worker warmA(photo, 2, 1, dir + "warm_a.raw", "--write " + big, /*hold=*/true);
        Worker warmB(photo, 2, 1, dir + "warm_b.raw", "--write " + big, /*hold=*/true);
        ASSERT_TRUE(warmA.waitFrames(1) && warmB.waitFrames(1));
        warmA.release();
        warmB.release();
        ASSERT_EQ(warmA.exitCode(), 0u);
        ASSERT_EQ(warmB.exitCode(), 0u);
    }
    vantorelle::SidecarLink watcher;  // only maps the region, to see when the big frame is in flight
    ASSERT_TRUE(watcher.mapSharedMemory());
    const auto* header = reinterpret_cast<const volatile vantorelle::SharedFrameHeader*>(watcher.view.get());

    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        Worker survivor(photo, 2, 100000, dir + "plain.raw", plain);
        ASSERT_TRUE(survivor.waitFrames(2));
        Worker victim(photo, 2, 1, dir + "big.raw", "--write " + big);
        bool inFlight = false;
        for (DWORD start = GetTickCount(); GetTickCount() - start < 60000 && !inFlight; Sleep(1)) {
            inFlight = header->height == 2160 && header->state == vantorelle::kStateReady;
        }
        ASSERT_TRUE(inFlight) << "the big frame was never submitted";
        Sleep(50);
        victim.kill();
        // Long enough for the big frame's sidecar to finish it on a loaded machine.
        Sleep(3000);
        EXPECT_EQ(survivor.finishAfter(2), 0u)
            << "frames of the surviving host that differ from its solo run: " << survivor.mismatches();
    }
}

// A sidecar that stops answering (its threads suspended) in the middle of a frame holds up its
// own host and every other host no longer than the reply time-out: a host that was rendering on
// its own sidecar and a host started during the hang both finish with every frame veiled, and the
// stopped sidecar's host gets its frame veiled by a fresh sidecar after the time-out.
TEST(EndToEnd, AStoppedSidecarHoldsOthersUpNoLongerThanTheReplyTimeOut) {
    const std::vector<Photo> photos = availablePhotos();
    REQUIRE_PHOTOS(photos);
    linktest::TempFolder temp;
    const std::string dir = linktest::narrow(temp.path()) + "\\";
    const std::string otherPhoto = photos.back().name;
    ASSERT_TRUE(writeExpected(otherPhoto, 2, dir + "other.raw"));

    const ImageBuffer source = frameOf(photos[0], kOfxBitDepthByte);
    Host host;
    ASSERT_TRUE(describePlugin(host));
    Effect* instance = createFilterInstance(host);
    ASSERT_NE(instance, nullptr);
    ImageBuffer veiled(source.bounds(), kOfxBitDepthByte, kOfxImageComponentRGBA);
    ASSERT_EQ(renderWhole(host, instance, source, veiled), kOfxStatOK);
    ASSERT_FALSE(samePixels(veiled, source));
    const std::vector<DWORD> started = childSidecars();
    ASSERT_EQ(started.size(), 1u);

    Worker running(otherPhoto, 2, 100000, dir + "other.raw");  // on a sidecar of its own
    ASSERT_TRUE(running.waitFrames(2));
    ASSERT_TRUE(linktest::setProcessSuspended(started[0], true));
    const DWORD hangStart = GetTickCount();
    ImageBuffer output(source.bounds(), kOfxBitDepthByte, kOfxImageComponentRGBA);
    OfxStatus status = kOfxStatFailed;
    DWORD stoppedHostMs = 0;
    std::thread stoppedHost([&] {
        status = renderWhole(host, instance, source, output);
        stoppedHostMs = GetTickCount() - hangStart;
    });
    Sleep(500);
    Worker latecomer(otherPhoto, 2, 5, dir + "other.raw");
    const DWORD bound = vantorelle::kReplyTimeoutMs + 15000;  // the time-out, a sidecar start and the frames
    EXPECT_EQ(latecomer.exitCode(bound), 0u) << "the host started during the hang: " << latecomer.mismatches();
    EXPECT_LT(GetTickCount() - hangStart, bound);
    EXPECT_EQ(running.finishAfter(3, bound), 0u)
        << "the host that was rendering during the hang: " << running.mismatches();
    stoppedHost.join();

    EXPECT_EQ(status, kOfxStatOK);
    EXPECT_TRUE(samePixels(output, veiled)) << "the stopped sidecar's host sent its frame out unveiled";
    EXPECT_GE(stoppedHostMs + 100, vantorelle::kReplyTimeoutMs);
    EXPECT_LT(stoppedHostMs, bound);
    EXPECT_TRUE(linktest::waitProcessGone(started[0], 5000)) << "the stopped sidecar was not ended";
    const std::vector<DWORD> now = childSidecars();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], started[0]);
}

TEST(EndToEnd, AnalyzePressWithTheRealSidecar) {
    if (!linktest::fileExists(sidecarProgram())) GTEST_SKIP() << "VantorelleSidecar.exe is not built";
    {
        Host host;
        ASSERT_TRUE(describePlugin(host));
        Effect* instance = createFilterInstance(host);
        ASSERT_TRUE(host.setParamBool(instance, "useSidecarIpc", false));
        EXPECT_EQ(host.pressButton(instance, "analyzeClip"), kOfxStatOK);
        EXPECT_EQ(published(instance).status, "Queued Fast (Moebius 0.22B)");
        EXPECT_TRUE(childSidecars().empty());

        ASSERT_TRUE(host.setParamBool(instance, "useSidecarIpc", true));
        ASSERT_TRUE(host.setParamString(instance, "cacheKey", "shot \"7\""));
        ASSERT_TRUE(host.setParamInt(instance, "dilatePx", 40));
        EXPECT_EQ(host.pressButton(instance, "analyzeClip"), kOfxStatOK);
        EXPECT_EQ(published(instance), (Published{2, 28, 0, 1, "Sidecar IPC Analyzed (shot \"7\")"}));

        // The sidecar fails: the press reports the failed exchange and keeps the link.
        const std::vector<DWORD> started = childSidecars();
        ASSERT_EQ(started.size(), 1u);
        HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, started[0]);
        TerminateProcess(process, 9);
        WaitForSingleObject(process, 5000);
        CloseHandle(process);
        EXPECT_EQ(host.pressButton(instance, "analyzeClip"), kOfxStatOK);
        const std::string status = published(instance).status;
        EXPECT_TRUE(status.rfind("Sidecar IPC Fallback: WriteFile failed err=", 0) == 0 ||
                    status.rfind("Sidecar IPC Fallback: ReadFile failed err=", 0) == 0)
            << status;
        EXPECT_EQ(published(instance).count, 3);

        // That press dropped the dead connection: the next one reaches a sidecar that serves (once it
        // serves: the press tries the pipe only briefly, and may not start one of its own so soon).
        vantorelle::SidecarLink spare;
        ASSERT_TRUE(spare.launch(sidecarProgram(), L"", GetCurrentProcessId(), nullptr));
        {
            vantorelle::SidecarLink probe;
            ASSERT_TRUE(probe.connect(8000));
        }
        EXPECT_EQ(host.pressButton(instance, "analyzeClip"), kOfxStatOK);
        EXPECT_EQ(published(instance).status, "Sidecar IPC Analyzed (shot \"7\")");
    }
    {
        NoInstalledSidecar clean;
        Host host;
        ASSERT_TRUE(describePlugin(host, /*withDevLocations=*/false));
        Effect* instance = createFilterInstance(host);
        EXPECT_EQ(host.pressButton(instance, "analyzeClip"), kOfxStatOK);
        EXPECT_EQ(published(instance).status, "Sidecar Offline (Safe Passthrough)");
    }
}
