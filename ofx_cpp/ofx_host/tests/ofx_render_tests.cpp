// Runs the ofx_render program on generated images with the test plug-in (a pass-through copy),
// so every pixel format must come back as it went in.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "image_file.h"
#include "ofx_host/ofx_host.h"

using namespace ofxhost;
using vantorelle::Rgba8Image;
using vantorelle::loadImageFile;
using vantorelle::saveImageFile;

namespace {

// Runs ofx_render as a child process and judges it by its exit code, its printed text and the
// image it leaves on disk. testPicture supplies the pixels, and runRender builds the command line
// and returns what the process reported. The first test then compares the written PNG with the
// picture byte by byte, while the second looks for expected lines in the text and for exit code 2
// on arguments that must be refused.
struct RunResult {
    int exitCode = -1;
    std::string output;
};

// The exit code stays -1 if the process cannot be started. The trailing 2>&1 merges stderr into
// the pipe, so error messages also reach the failure text of the assertions.
RunResult runRender(const std::string& args) {
    const std::string dir = executableFolder();
    const std::string command = dir + "ofx_render.exe " + dir + "ofxhost_test_plugin.ofx " + args + " 2>&1";
    RunResult r;
    FILE* pipe = _popen(command.c_str(), "r");
    if (pipe == nullptr) return r;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
    // The pipe has been read to its end by now, so the child cannot hang on a full pipe while this
    // call waits for it to exit.
    r.exitCode = _pclose(pipe);
    return r;
}

// A picture with every byte value in every channel, alpha included, and a width that is not a
// multiple of anything convenient.
Rgba8Image testPicture() {
    Rgba8Image img;
    img.width = 37;
    img.height = 29;
    img.pixels.resize(static_cast<size_t>(img.width) * img.height * 4);
    // Within one channel the value grows by 4 * 7 + 1 = 29 per pixel. 29 is odd, so 256 successive
    // pixels take 256 different values, and the picture has 37 * 29 = 1073 pixels.
    for (size_t k = 0; k < img.pixels.size(); ++k) img.pixels[k] = static_cast<unsigned char>((k * 7 + k / 4) % 256);
    return img;
}

}  // namespace

TEST(OfxRender, EveryPixelFormatComesBackUnchanged) {
    const std::string dir = executableFolder();
    const std::string input = dir + "ofx_render_test_in.png";
    const Rgba8Image picture = testPicture();
    std::string error;
    ASSERT_TRUE(saveImageFile(input, picture, true, &error)) << error;

    struct Case {
        const char* options;
        bool alpha;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"--top-down", true},
        {"--depth short", true},
        {"--depth float", true},
        {"--depth float --top-down", true},
        {"--components rgb", false},
        {"--depth float --components rgb --top-down", false},
        {"--depth short --components rgb", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string output = dir + "ofx_render_test_out.png";
        // All cases share one output name. Without the removal, a run that wrote nothing could
        // pass on the picture of the case before it.
        std::remove(output.c_str());
        const RunResult r = runRender(input + " " + output + " " + c.options);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        EXPECT_NE(r.output.find("frame 0: kOfxStatOK"), std::string::npos) << r.output;
        // One frame must fetch one image per clip and give it back; a missing release would show
        // up here as unequal counts.
        EXPECT_NE(r.output.find("source 1 fetched / 1 released, output 1 fetched / 1 released"), std::string::npos)
            << r.output;
        Rgba8Image back;
        ASSERT_TRUE(loadImageFile(output, &back, &error)) << error;
        ASSERT_EQ(back.width, picture.width);
        ASSERT_EQ(back.height, picture.height);
        size_t differences = 0;
        for (size_t k = 0; k < back.pixels.size(); ++k) {
            // Bytes 3, 7, 11 and so on are alpha. An RGB image cannot carry them, so the program
            // writes them as 255.
            const unsigned char expected = (k % 4 == 3 && !c.alpha) ? 255 : picture.pixels[k];
            differences += back.pixels[k] != expected;
        }
        EXPECT_EQ(differences, 0u);
    }
}

TEST(OfxRender, ParametersPressesAndFrames) {
    const std::string dir = executableFolder();
    const std::string input = dir + "ofx_render_test_in2.png";
    std::string error;
    ASSERT_TRUE(saveImageFile(input, testPicture(), true, &error)) << error;
    const std::string output = dir + "ofx_render_test_out2.jpg";

    // Three frames from time 10 give 10, 11 and 12. The choice is given by its text, C, and must
    // be reported as index 2.
    RunResult r = runRender(input + " " + output +
                            " --frames 3 --start 10 --param count=5 --param mode=C --param flag=off"
                            " --param label=abc --press go --memcpy");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    for (const char* expected :
         {"count (OfxParamTypeInteger) = 5", "mode (OfxParamTypeChoice) = 2", "flag (OfxParamTypeBoolean) = 0",
          "label (OfxParamTypeString) = \"abc\"", "press go: kOfxStatOK",
          "HostTestLastChange = \"OfxTypeParameter|go|OfxChangeUserEdited|10|1,1\"", "frame 10: kOfxStatOK",
          "frame 12: kOfxStatOK", "memcpy of 4292 bytes", "frames: 3, mean", "unload: kOfxStatOK"})
        EXPECT_NE(r.output.find(expected), std::string::npos) << expected << "\n" << r.output;
    Rgba8Image back;
    // JPEG is lossy, so the test only asks that the file loads and compares no pixels.
    EXPECT_TRUE(loadImageFile(output, &back, &error)) << error;

    const std::vector<std::string> refused = {
        input + " " + output + " --param nope=1",
        input + " " + output + " --param count=many",
        input + " " + output + " --param mode=D",
        dir + "no-such-input.png " + output,
        input + " " + dir + "out.gif",
        input + " " + output + " --depth half",
        input,
    };
    // Exit code 2 stands for bad arguments, parameters or files, and 1 for an effect that failed.
    // The .gif name passes argument parsing and is only refused when the result is saved, after
    // rendering.
    for (const std::string& args : refused) {
        r = runRender(args);
        EXPECT_EQ(r.exitCode, 2) << args << "\n" << r.output;
    }
}
