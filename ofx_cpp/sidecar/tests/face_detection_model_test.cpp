// Whole detection with the YuNet model on the test photographs, and models that go wrong.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "detection/face_detection.h"
#include "face_detection_test_image.h"
#include "net.h"

using namespace vantorelle::sidecar;

namespace {

std::string model_dir() { return std::string(VANTORELLE_SHARED_DIR) + "/models"; }
std::string param_path() { return model_dir() + "/face_detection_yunet_2023mar.ncnn.param"; }
std::string bin_path() { return model_dir() + "/face_detection_yunet_2023mar.ncnn.bin"; }
// These weights go with the same .param as the default ones and are optional: the test that uses
// them skips itself when the file is absent.
std::string fp32_bin_path() { return model_dir() + "/extra/face_detection_yunet_2023mar.ncnn.fp32.bin"; }

bool exists(const std::string& path)
{
    // With an error code the call does not throw for a path that cannot be examined; it returns
    // false, as it does for a folder.
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// Runs the two steps in their required order: the frame is reduced to the detection image, then
// the net is run on it. The true says that a model is loaded; with false nothing is run.
std::vector<FaceBox> detect(const ncnn::Net& net, const TestImage& image)
{
    const DetectionImage d = build_detection_image(image.working, image.width, image.height);
    return detect_faces(net, true, d, image.width, image.height);
}

std::string describe(const std::vector<FaceBox>& faces)
{
    std::ostringstream s;
    for (const FaceBox& f : faces) s << "(" << f.x1 << ", " << f.y1 << ")-(" << f.x2 << ", " << f.y2 << ") " << f.score << "\n";
    return s.str();
}

// Faces are compared by position, so their order counts as well. Edges may differ by one pixel and
// scores by 0.01, which leaves room for other thread counts and weight precisions. A wrong count
// ends only this helper, not the calling test, and prints the faces found.
void expect_faces(const std::vector<FaceBox>& got, const std::vector<FaceBox>& want)
{
    ASSERT_EQ(got.size(), want.size()) << describe(got);
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(got[i].x1, want[i].x1, 1.0f);
        EXPECT_NEAR(got[i].y1, want[i].y1, 1.0f);
        EXPECT_NEAR(got[i].x2, want[i].x2, 1.0f);
        EXPECT_NEAR(got[i].y2, want[i].y2, 1.0f);
        EXPECT_NEAR(got[i].score, want[i].score, 0.01f);
    }
}

const std::vector<FaceBox> kAstronaut = {{178.9f, 63.2f, 269.7f, 174.1f, 0.943f}};
// Listed by falling score, the order in which overlap suppression returns them.
const std::vector<FaceBox> kTwoPeople = {{235.9f, 31.9f, 384.0f, 228.0f, 0.931f},
                                         {788.0f, 60.9f, 934.7f, 255.5f, 0.916f}};

class FaceDetectionModel : public testing::Test {
protected:
    // Runs before each test, so each one starts with a freshly loaded net and may change its
    // options. A skip or a failed assertion here keeps the test body from running.
    void SetUp() override
    {
        if (!exists(param_path()) || !exists(bin_path())) GTEST_SKIP() << "YuNet model not found in " << model_dir();
        ASSERT_EQ(net.load_param(param_path().c_str()), 0);
        ASSERT_EQ(net.load_model(bin_path().c_str()), 0);
        net.opt.num_threads = 4;
    }

    // A failed load is not reported here. Callers have to check whether working is empty before
    // they rely on the picture.
    static TestImage photo(const std::string& name)
    {
        TestImage image;
        load_test_image(test_data_path(name), image);
        return image;
    }

    ncnn::Net net;
};

// A copy of the model's .param with one text replaced, in a folder removed afterwards.
class EditedModel {
public:
    // Replaces the first occurrence only, and writes the file unchanged if the text is absent, so
    // callers must check found(). Binary mode keeps line endings as they are. The output stream
    // closes when the constructor ends, so the file is complete before a net loads it.
    EditedModel(const std::string& from, const std::string& to)
    {
        // The clock value in the name keeps folders of successive objects apart, so one object's
        // cleanup does not delete another's file.
        dir_ = std::filesystem::temp_directory_path() /
               ("face_detection_test_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(dir_);
        std::ifstream in(param_path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t at = text.find(from);
        found_ = at != std::string::npos;
        if (found_) text.replace(at, from.size(), to);
        std::ofstream out(param(), std::ios::binary);
        out << text;
    }
    ~EditedModel()
    {
        // The error code keeps a failed removal from throwing out of the destructor, which would
        // end the program. A leftover folder is accepted instead.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string param() const { return (dir_ / "edited.param").string(); }
    bool found() const { return found_; }

private:
    std::filesystem::path dir_;
    bool found_ = false;
};

}  // namespace

TEST_F(FaceDetectionModel, TestPhotographs)
{
    struct Case {
        const char* file;
        const std::vector<FaceBox>* faces;
    };
    const Case cases[] = {{"astronaut.png", &kAstronaut}, {"two_people.png", &kTwoPeople}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const TestImage image = photo(c.file);
        // A skip returns from the whole test, so a missing first photograph also leaves out the
        // second.
        if (image.working.empty()) GTEST_SKIP() << "test photograph missing: " << c.file;
        expect_faces(detect(net, image), *c.faces);
        // The same net is run again on one thread and must find the same faces within the
        // tolerances. The count is then set back to 4 for the next photograph.
        net.opt.num_threads = 1;
        expect_faces(detect(net, image), *c.faces);
        net.opt.num_threads = 4;
    }
}

// The network graph and the expected faces are the same as for the default weights, so only the
// stored precision differs.
TEST_F(FaceDetectionModel, Fp32WeightsFindTheSameFaces)
{
    if (!exists(fp32_bin_path())) GTEST_SKIP() << "no fp32 weights";
    ncnn::Net net32;
    ASSERT_EQ(net32.load_param(param_path().c_str()), 0);
    ASSERT_EQ(net32.load_model(fp32_bin_path().c_str()), 0);
    const TestImage astronaut = photo("astronaut.png");
    const TestImage two = photo("two_people.png");
    if (astronaut.working.empty() || two.working.empty()) GTEST_SKIP() << "test photographs missing";
    expect_faces(detect(net32, astronaut), kAstronaut);
    expect_faces(detect(net32, two), kTwoPeople);
}

TEST_F(FaceDetectionModel, FramesWithoutFaces)
{
    struct Case {
        const char* what;
        int W, H;
        int pattern;  // 0 flat grey, 1 smooth gradient, 2 the astronaut squeezed or cut
    };
    const Case cases[] = {
        {"flat grey", 640, 480, 0},
        {"gradient", 1920, 1080, 1},
        {"1 x 1", 1, 1, 2},
        {"4096 x 40: detection image 9 rows high", 4096, 40, 2},
        {"4096 x 2", 4096, 2, 2},
    };
    const TestImage astronaut = photo("astronaut.png");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestImage image;
        image.width = c.W;
        image.height = c.H;
        // The grey fill is also the fallback for pattern 2: if the photograph is missing, those
        // cases still run, on a flat frame.
        image.working.assign(static_cast<size_t>(c.W) * c.H * 3, 0.2f);
        for (int y = 0; y < c.H; y++) {
            for (int x = 0; x < c.W; x++) {
                float* px = &image.working[(static_cast<size_t>(y) * c.W + x) * 3];
                if (c.pattern == 1) {
                    px[0] = static_cast<float>(x) / c.W;
                    px[1] = static_cast<float>(y) / c.H;
                    px[2] = 0.5f;
                } else if (c.pattern == 2 && !astronaut.working.empty()) {
                    // Columns are stretched or squeezed to the frame's width, while rows are taken
                    // one for one from row 60 on. The face begins near row 63, so the 40-row frame
                    // holds a slice of it, rows 60 to 99, that must not be taken for a face.
                    const int sx = x * astronaut.width / c.W;
                    const int sy = 60 + y % 100;
                    for (int k = 0; k < 3; k++) px[k] = astronaut.working[(static_cast<size_t>(sy) * astronaut.width + sx) * 3 + k];
                }
            }
        }
        // The message is evaluated only when the check fails, so the second detection costs
        // nothing in a passing run.
        EXPECT_TRUE(detect(net, image).empty()) << describe(detect(net, image));
    }
}

TEST_F(FaceDetectionModel, NoModelMeansNoFaces)
{
    const TestImage image = photo("astronaut.png");
    if (image.working.empty()) GTEST_SKIP() << "test photograph missing";
    const DetectionImage d = build_detection_image(image.working, image.width, image.height);
    // The net itself is fully loaded, so the empty result can only come from the flag.
    EXPECT_TRUE(detect_faces(net, false, d, image.width, image.height).empty()) << "flag clear: nothing is run";
    ncnn::Net empty;
    // Running a net without layers can make ncnn print errors. They are captured and thrown away
    // to keep the test output readable; each capture has to be ended before another one starts.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(detect_faces(empty, true, d, image.width, image.height).empty()) << "a net without layers";
    testing::internal::GetCapturedStderr();
}

// Each case edits one line of the .param and loads it with the original weights. The stride-8
// outputs then fail or have the wrong shape, and the result must still match the intact model's
// faces.
TEST_F(FaceDetectionModel, BrokenOutputsCostOnlyTheirStride)
{
    const TestImage image = photo("astronaut.png");
    if (image.working.empty()) GTEST_SKIP() << "test photograph missing";
    struct Case {
        const char* what;
        std::string from, to;
    };
    // The third edit keeps the total, 2 * 12800 = 4 * 6400 = 25600, so the reshape itself succeeds
    // and only the row width is wrong. The search texts must match the .param exactly, including
    // the runs of spaces.
    const Case cases[] = {
        // the stride-8 objectness fails to compute, so its box output is never asked for
        {"out3 fails", "reshape_75               1 1 89 90 0=1 1=6400", "reshape_75               1 1 89 90 0=1 1=6401"},
        // stride 8 gets the 1,600 class scores of stride 16 as its objectness instead of 6,400
        {"out3 too short", "sigmoid_24               1 1 90 out3", "sigmoid_24               1 1 84 out3"},
        // stride 8 box rows of two values
        {"out6 rows of two", "out6 0=4 1=6400", "out6 0=2 1=12800"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EditedModel edited(c.from, c.to);
        // Without this check a changed .param would leave the model unedited, and the test would
        // pass without breaking anything.
        ASSERT_TRUE(edited.found());
        ncnn::Net broken;
        // Loading must succeed even with the edit: the trouble is meant to appear when the net
        // runs, not before.
        ASSERT_EQ(broken.load_param(edited.param().c_str()), 0);
        ASSERT_EQ(broken.load_model(bin_path().c_str()), 0);
        broken.opt.num_threads = 2;
        testing::internal::CaptureStderr();
        const std::vector<FaceBox> faces = detect(broken, image);
        testing::internal::GetCapturedStderr();
        // the face is large enough for strides 16 and 32 to find it alone
        expect_faces(faces, kAstronaut);
    }
}
