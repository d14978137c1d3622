// The model search: candidate order, the file test, and loading through real and broken copies.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/sidecar_server.h"
#include "sidecar_test_support.h"

using namespace vantorelle::sidecar;

namespace {

using namespace sidecar_test;
namespace fs = std::filesystem;

const char* kParam = "face_detection_yunet_2023mar.ncnn.param";
const char* kBin = "face_detection_yunet_2023mar.ncnn.bin";

// The expected last candidate, built from the source path that is compiled into the test.
std::wstring development_dir()
{
    const std::string source = VANTORELLE_SOURCE_DIR;
    return std::wstring(source.begin(), source.end()) + L"\\sidecar\\models";
}

TEST(ModelSearch, CandidatesComeInOrder)
{
    const std::wstring dir = program_dir();
    // This changes the environment of the test process itself, which the search reads at each
    // call.
    SetEnvironmentVariableW(L"ProgramData", L"C:\\PD");
    std::vector<std::wstring> c = model_candidates(L"D:\\given\\");
    ASSERT_EQ(c.size(), 6u);
    EXPECT_EQ(c[0], L"D:\\given\\");
    EXPECT_EQ(c[1], dir + L"\\models");
    EXPECT_EQ(c[2], dir);
    EXPECT_EQ(c[3], dir + L"\\..\\models");
    EXPECT_EQ(c[4], L"C:\\PD\\OrvikLabs\\VantorelleAI\\models");
    EXPECT_EQ(c[5], development_dir());

    // A null value deletes the variable. With no given directory either, two of the six candidates
    // drop out instead of staying as empty paths, and the development folder moves from index 5 to
    // 3.
    SetEnvironmentVariableW(L"ProgramData", nullptr);
    c = model_candidates(L"");
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0], dir + L"\\models");
    EXPECT_EQ(c[3], development_dir());
}

// The shared files may be read-only; the copies must not be, so they can be cut and removed.
void copy_model_file(const char* name, const fs::path& dir)
{
    // Without an overwrite option copy_file fails if the target exists, so the folder must not
    // hold this file yet.
    fs::copy_file(shared_models_dir() / name, dir / name);
    fs::permissions(dir / name, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
}

// Builds one complete model folder and four kinds of broken ones for the tests below. Skipping in
// SetUp also keeps the test body from running, so the builders can rely on the shared files being
// there.
class ModelDirs : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!shared_models_present()) GTEST_SKIP() << "model files not found in " << shared_models_dir();
    }
    fs::path make_dir(const char* name)
    {
        // Each call gets a folder of its own, so one table may hold several of a kind.
        const fs::path d = temp_.path() / (std::string(name) + std::to_string(++made_));
        fs::create_directories(d);
        return d;
    }
    fs::path real()
    {
        const fs::path d = make_dir("real");
        copy_model_file(kParam, d);
        copy_model_file(kBin, d);
        return d;
    }
    // The param file is intact and the bin file exists, so looking for both names is not enough to
    // reject this folder; the weights end halfway.
    fs::path truncated_bin()
    {
        const fs::path d = make_dir("truncated");
        copy_model_file(kParam, d);
        copy_model_file(kBin, d);
        fs::resize_file(d / kBin, fs::file_size(d / kBin) / 2);
        return d;
    }
    fs::path missing_bin()
    {
        const fs::path d = make_dir("missing");
        copy_model_file(kParam, d);
        return d;
    }
    // Something with the right name exists here but is no regular file, which a bare existence
    // check would accept.
    fs::path param_is_directory()
    {
        const fs::path d = make_dir("dirparam");
        fs::create_directories(d / kParam);
        copy_model_file(kBin, d);
        return d;
    }
    // Both files are present and regular, so this folder can only be turned down by trying to
    // parse the param file.
    fs::path garbage_param()
    {
        const fs::path d = make_dir("garbage");
        std::ofstream(d / kParam) << "this is not a network\n";
        copy_model_file(kBin, d);
        return d;
    }
    TempDir temp_;
    int made_ = 0;
};

TEST_F(ModelDirs, LoadsTheFirstCompleteDirectory)
{
    // The builders run while the table is being filled, so the folders of all the cases exist
    // before the first one is tried. The field loaded is the index of the directory expected to
    // win, or -1 for none: four broken folders before a real one give 4.
    const struct {
        std::vector<fs::path> dirs;
        int loaded;
    } cases[] = {
        {{real()}, 0},
        {{truncated_bin(), missing_bin(), param_is_directory(), garbage_param(), real()}, 4},
        {{temp_.path() / "nowhere", real()}, 1},
        {{truncated_bin(), missing_bin(), param_is_directory(), garbage_param()}, -1},
        {{}, -1},
    };
    for (const auto& c : cases) {
        std::vector<std::wstring> candidates;
        for (const fs::path& p : c.dirs) candidates.push_back(p.wstring());
        // A new server for each case, so a network loaded by an earlier one cannot make a failed
        // search look like a success.
        SidecarServer server(L"unused", L"unused");
        EXPECT_EQ(load_face_model_from(server, candidates), c.loaded);
        EXPECT_EQ(server.yunet_loaded, c.loaded >= 0);
        if (c.loaded >= 0) {
            EXPECT_FALSE(server.net.opt.use_vulkan_compute);
            EXPECT_GE(server.net.opt.num_threads, 2);
            EXPECT_LE(server.net.opt.num_threads, 8);
            EXPECT_TRUE(server.net.opt.use_fp16_packed);
            EXPECT_TRUE(server.net.opt.use_fp16_storage);
            EXPECT_FALSE(server.net.opt.use_fp16_arithmetic);
        }
        // The server is still alive here, so on Windows this also needs the loader to have closed
        // its files. For the path that was never created, remove_all simply removes nothing.
        for (const fs::path& p : c.dirs) fs::remove_all(p);
    }
}

TEST_F(ModelDirs, ProgramFindsTheModelBesideItself)
{
    // A copy of the program in a folder of its own, with the model in models\ next to it.
    const fs::path bin = make_dir("bin");
    fs::copy_file(sidecar_exe(), bin / "VantorelleSidecar.exe");
    const fs::path models = bin / "models";
    fs::create_directories(models);
    copy_model_file(kParam, models);
    copy_model_file(kBin, models);

    const Names names = unique_names();
    ChildProcess sidecar;
    ASSERT_TRUE(sidecar.start((bin / "VantorelleSidecar.exe").wstring(), sidecar_args(names)));
    // The child needs time to start and create its pipe, so connecting is given a time limit.
    const vantorelle::WinHandle client = vantorelle::connect_pipe(names.pipe, kConnectMs);
    ASSERT_TRUE(client.valid());
    const std::string reply = ask(client.get(), R"({"cmd":"PING"})");
    EXPECT_NE(reply.find("\"yunet_loaded\":true"), std::string::npos) << reply;
    // The reply comes before the process ends, so the exit code is waited for separately. Windows
    // does not delete a running program's file, so the copy can be removed only after that exit.
    ASSERT_EQ(ask(client.get(), R"({"cmd":"SHUTDOWN"})"), R"({"ok":true,"bye":true})");
    EXPECT_EQ(sidecar.wait(10000), 0);
}

TEST_F(ModelDirs, ProgramTakesTheModelDirOption)
{
    const fs::path dir = real();
    const Names names = unique_names();
    ChildProcess sidecar;
    // The path is quoted so that a space in the temporary folder's name does not split the option
    // into two arguments.
    ASSERT_TRUE(sidecar.start(sidecar_exe(), sidecar_args(names, L"--model-dir " + quoted(dir.wstring()))));
    const vantorelle::WinHandle client = vantorelle::connect_pipe(names.pipe, kConnectMs);
    ASSERT_TRUE(client.valid());
    const std::string reply = ask(client.get(), R"({"cmd":"PING"})");
    EXPECT_NE(reply.find("\"yunet_loaded\":true"), std::string::npos) << reply;
}

}  // namespace
