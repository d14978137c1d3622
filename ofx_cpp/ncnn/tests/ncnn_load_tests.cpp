// Loading .param / .bin files: the real model, and every way a file can be broken.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net.h"
#include "ncnn_test_util.h"

using ncnn_test::TempDir;

namespace {

// One 1x1 convolution of 3 channels into 1, then a ReLU layer.
const char* kTinyParam =
    "7767517\n"
    "3 3\n"
    "Input in 0 1 data 0=2 1=1 2=3\n"
    "Convolution conv 1 1 data c 0=1 1=1 5=1 6=3\n"
    "ReLU relu 1 1 c out\n";

// Copies the value in the host's own byte order, while put_u16 below writes the low byte first.
// The two agree on a little-endian host, where 0x01306B47 becomes the bytes 47 6B 30 01.
void put_u32(std::vector<unsigned char>& b, std::uint32_t v)
{
    unsigned char x[4];
    std::memcpy(x, &v, 4);
    b.insert(b.end(), x, x + 4);
}

// Moves the bit pattern through memcpy. Handing the float straight to put_u32 would convert it as
// a number and turn 0.25 into 0.
void put_f32(std::vector<unsigned char>& b, float v)
{
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    put_u32(b, u);
}

// Low byte first, so 0x3C00 is stored as 00 3C.
void put_u16(std::vector<unsigned char>& b, std::uint16_t v)
{
    b.push_back(static_cast<unsigned char>(v & 0xff));
    b.push_back(static_cast<unsigned char>(v >> 8));
}

// Weights 1, -2, 0.5 in fp16 (an odd count, so two padding bytes follow), bias 0.25 in fp32.
std::vector<unsigned char> tiny_bin_fp16()
{
    std::vector<unsigned char> b;
    // The tag announces half floats and covers the weights alone; the bias follows without a tag.
    // The layout is 4 tag bytes, 6 weight bytes, 2 padding bytes and 4 bias bytes, 16 in all, and
    // the broken-weight cases cut at these boundaries.
    put_u32(b, 0x01306B47);
    put_u16(b, 0x3C00);
    put_u16(b, 0xC000);
    put_u16(b, 0x3800);
    put_u16(b, 0);
    put_f32(b, 0.25f);
    return b;
}

// The same four numbers as the fp16 form behind a tag of 0, 20 bytes in all, so both files must
// give the same network output.
std::vector<unsigned char> tiny_bin_fp32()
{
    std::vector<unsigned char> b;
    put_u32(b, 0);
    put_f32(b, 1.f);
    put_f32(b, -2.f);
    put_f32(b, 0.5f);
    put_f32(b, 0.25f);
    return b;
}

// Runs the tiny network on two pixels: 5*1 + 1*-2 + 3*0.5 + 0.25 = 4.75 and
// 1*1 + 4*-2 + 2*0.5 + 0.25 = -5.75, which the ReLU makes 0.
std::vector<float> run_tiny(ncnn::Net& net)
{
    // Two wide, one high, three channels. The table below is indexed by channel first, so pixel 0
    // is the column 5, 1, 3 and not a row.
    ncnn::Mat in(2, 1, 3);
    const float values[3][2] = {{5, 1}, {1, 4}, {3, 2}};
    for (int q = 0; q < 3; q++)
        for (int x = 0; x < 2; x++)
            in.channel(q).row(0)[x] = values[q][x];
    ncnn::Extractor ex = net.create_extractor();
    ex.input("data", in);
    ncnn::Mat out;
    // An empty vector stands for failure. Callers tell it from a real result by the size, which is
    // 2 on success.
    if (ex.extract("out", out) != 0)
        return {};
    return {out.channel(0).row(0)[0], out.channel(0).row(0)[1]};
}

}  // namespace

TEST(NcnnLoad, TinyNetworkFromFp16AndFp32Weights)
{
    TempDir dir;
    ncnn_test::write_text(dir.file("t.param"), kTinyParam);
    // Both weight files go through the same graph and must give identical results. The net is
    // created inside the loop, so the second pass can't succeed on weights left from the first.
    for (const auto& bin : {tiny_bin_fp16(), tiny_bin_fp32()}) {
        ncnn_test::write_bytes(dir.file("t.bin"), bin.data(), bin.size());
        ncnn::Net net;
        // The graph has to be loaded before the weights, because it tells how many values each
        // layer reads.
        ASSERT_EQ(net.load_param(dir.file("t.param").c_str()), 0);
        ASSERT_EQ(net.load_model(dir.file("t.bin").c_str()), 0);
        const std::vector<float> r = run_tiny(net);
        ASSERT_EQ(r.size(), 2u);
        // Exact comparison is fine here: all the inputs, weights and partial sums are short binary
        // fractions, so no rounding takes place.
        EXPECT_EQ(r[0], 4.75f);
        EXPECT_EQ(r[1], 0.f);
    }
}

TEST(NcnnLoad, ParamValuesFloatsArraysAndLineEndings)
{
    // Leaky ReLU (activation 2) with its slope in an array; "2.0"-style floats; CRLF line ends.
    const std::string param =
        "7767517\r\n"
        "2 2\r\n"
        "Input in 0 1 data\r\n"
        "Convolution conv 1 1 data out 0=1 1=1 5=1 6=3 9=2 -23310=1,0.5\r\n";
    TempDir dir;
    ncnn_test::write_text(dir.file("t.param"), param);
    const std::vector<unsigned char> bin = tiny_bin_fp32();
    ncnn_test::write_bytes(dir.file("t.bin"), bin.data(), bin.size());
    ncnn::Net net;
    ASSERT_EQ(net.load_param(dir.file("t.param").c_str()), 0);
    ASSERT_EQ(net.load_model(dir.file("t.bin").c_str()), 0);
    // The convolution gives 1*1 + 3*-2 + 5*0.5 + 0.25 = -2.25. The sum has to be negative, since a
    // leaky ReLU passes positive values unchanged and the slope would then go untested.
    ncnn::Mat in(1, 1, 3);
    in.channel(0)[0] = 1.f;
    in.channel(1)[0] = 3.f;
    in.channel(2)[0] = 5.f;
    ncnn::Extractor ex = net.create_extractor();
    ASSERT_EQ(ex.input("data", in), 0);
    ncnn::Mat out;
    ASSERT_EQ(ex.extract("out", out), 0);
    EXPECT_FLOAT_EQ(out[0], -2.25f * 0.5f);

    // The type of the default picks the type returned, and a stored value is converted to it: 2.0
    // reads back as the integer 2, and 3 as the float 3. An id that was not set, like 7, gives the
    // default.
    ncnn::ParamDict pd;
    pd.set(1, 2.0f);
    pd.set(2, 3);
    EXPECT_EQ(pd.get(1, 0), 2);
    EXPECT_EQ(pd.get(2, 0.f), 3.f);
    EXPECT_EQ(pd.get(7, 5), 5);
}

TEST(NcnnLoad, BrokenParamFilesAreRefused)
{
    struct Case {
        const char* what;
        std::string text;
    };
    // Behind a "2 2" header these two lines form a valid graph, so a case that changes only the
    // counts or the magic shows that this change alone is enough for a refusal.
    const std::string input = "Input in 0 1 data\n";
    const std::string conv = "Convolution conv 1 1 data out 0=1 1=1 5=1 6=3\n";
    // Counts are chosen so that the intended error is the one met. For example, "blob produced
    // twice" declares one blob, because both layers name the same one and a count of 2 would be
    // wrong for another reason. In "weight count not a multiple", 3 weights can't be shared evenly
    // between 2 outputs.
    const Case cases[] = {
        {"empty file", ""},
        {"bad magic", "7767518\n2 2\n" + input + conv},
        {"no counts", "7767517\n"},
        {"zero layers", "7767517\n0 0\n"},
        {"negative blobs", "7767517\n2 -2\n" + input + conv},
        {"counts not numbers", "7767517\nx 2\n" + input + conv},
        {"fewer layers than declared", "7767517\n3 3\n" + input + conv},
        {"more layers than declared", "7767517\n1 1\n" + input + conv},
        {"fewer blobs than declared", "7767517\n2 3\n" + input + conv},
        {"more blobs than declared", "7767517\n2 1\n" + input + conv},
        {"unknown layer type", "7767517\n2 2\n" + input + "Deconvolution d 1 1 data out 0=1 1=1 6=3\n"},
        {"blob used before produced", "7767517\n2 2\n" + input + "Convolution c 1 1 nope out 0=1 1=1 6=3\n"},
        {"blob produced twice", "7767517\n2 1\n" + input + "Convolution c 1 1 data data 0=1 1=1 6=3\n"},
        {"blob names missing", "7767517\n2 2\n" + input + "Convolution c 1 2 data out\n"},
        {"param id too large", "7767517\n2 2\n" + input + "Convolution c 1 1 data out 0=1 1=1 6=3 40=1\n"},
        {"param without value", "7767517\n2 2\n" + input + "Convolution c 1 1 data out 0=1 1=1 6=3 9\n"},
        {"param value not a number", "7767517\n2 2\n" + input + "Convolution c 1 1 data out 0=one 1=1 6=3\n"},
        {"array shorter than its length", "7767517\n2 2\n" + input + "Convolution c 1 1 data out 0=1 1=1 6=3 -23310=2,0.1\n"},
        {"weight count not a multiple", "7767517\n2 2\n" + input + "Convolution c 1 1 data out 0=2 1=1 6=3\n"},
        {"zero kernel", "7767517\n2 2\n" + input + "Convolution c 1 1 data out 0=1 1=0 6=3\n"},
        {"average pooling", "7767517\n2 2\n" + input + "Pooling p 1 1 data out 0=1 1=2 2=2\n"},
        {"bilinear interp", "7767517\n2 2\n" + input + "Interp i 1 1 data out 0=2 1=2.0 2=2.0\n"},
        {"two-input layer given one", "7767517\n2 2\n" + input + "Sigmoid s 2 1 data data out\n"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ncnn_test::write_text(dir.file("bad.param"), c.text);
        ncnn::Net net;
        // Googletest allows one stderr capture at a time, so each one is closed by
        // GetCapturedStderr before the next begins, and before the checks that may print failures.
        testing::internal::CaptureStderr();
        const int ret = net.load_param(dir.file("bad.param").c_str());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(ret, 0);
        EXPECT_FALSE(err.empty()) << "a failed load says why on standard error";
        // Several cases fail only after the Input line has been read. The net must drop such a
        // half-built graph and not keep the layers parsed so far.
        EXPECT_TRUE(net.layers().empty());
        EXPECT_TRUE(net.blobs().empty());
    }
    ncnn::Net net;
    testing::internal::CaptureStderr();
    // The message has to contain the file name, so that a user can see which path failed to open.
    EXPECT_NE(net.load_param(dir.file("does-not-exist.param").c_str()), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("does-not-exist.param"), std::string::npos);
}

TEST(NcnnLoad, BrokenWeightFilesAreRefusedAndLeaveTheNetUnusable)
{
    // The 16-byte fp16 form is the base, since its padding gives one more place where a file can
    // be cut.
    std::vector<unsigned char> good = tiny_bin_fp16();
    std::vector<unsigned char> surplus = good;
    surplus.push_back(0);
    std::vector<unsigned char> bad_tag = good;
    // Changes one byte of the tag, so that it matches neither of the two tags used by the good
    // files.
    bad_tag[0] = 0x12;
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
    };
    // Against the 16 good bytes, 4 leaves the tag alone, 8 leaves two of the three weights, and 12
    // leaves all weights and their padding but no bias. A surplus byte counts as an error too: the
    // loader must use up the file exactly.
    const Case cases[] = {
        {"empty", {}},
        {"tag only", std::vector<unsigned char>(good.begin(), good.begin() + 4)},
        {"weights cut", std::vector<unsigned char>(good.begin(), good.begin() + 8)},
        {"bias missing", std::vector<unsigned char>(good.begin(), good.end() - 4)},
        {"one byte too many", surplus},
        {"unknown tag", bad_tag},
    };
    TempDir dir;
    ncnn_test::write_text(dir.file("t.param"), kTinyParam);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ncnn_test::write_bytes(dir.file("t.bin"), c.bytes.data(), c.bytes.size());
        ncnn::Net net;
        // The graph is valid in each case, so a refusal further on can come only from the weights.
        ASSERT_EQ(net.load_param(dir.file("t.param").c_str()), 0);
        testing::internal::CaptureStderr();
        EXPECT_NE(net.load_model(dir.file("t.bin").c_str()), 0);
        EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
        // A second capture keeps whatever the failed extract prints out of the test log; its text
        // is not checked.
        testing::internal::CaptureStderr();
        EXPECT_TRUE(run_tiny(net).empty()) << "extract fails after a failed weight load";
        testing::internal::GetCapturedStderr();
    }
    ncnn::Net net;
    testing::internal::CaptureStderr();
    EXPECT_NE(net.load_model(dir.file("t.bin").c_str()), 0) << "weights without a graph";
    ASSERT_EQ(net.load_param(dir.file("t.param").c_str()), 0);
    // By now the graph is in place, so this failure comes from the absent file.
    EXPECT_NE(net.load_model(dir.file("missing.bin").c_str()), 0);
    testing::internal::GetCapturedStderr();
}

TEST(NcnnLoad, HalfFloatDecoding)
{
    struct Case {
        std::uint16_t half;
        float value;
    };
    // The values sit at the edges of the format: 0x7BFF is the largest finite half, 0x0001 the
    // smallest subnormal (2^-24), 0x03FF the largest subnormal and 0x0400 the smallest normal
    // (2^-14). 0x3555 has exponent 13 and mantissa 341, so it is (1 + 341/1024) / 4 = 0.33325195.
    const Case cases[] = {
        {0x0000, 0.f},       {0x3C00, 1.f},          {0xC000, -2.f},        {0x7BFF, 65504.f},
        {0x0001, 5.9604645e-8f}, {0x03FF, 6.0975552e-5f}, {0x0400, 6.1035156e-5f}, {0x3555, 0.33325195f},
    };
    // Two tagged blocks in a row. The first is 4 + 8*2 = 20 bytes and needs no padding; the second
    // is 4 + 2 + 2 = 8 bytes with it.
    std::vector<unsigned char> b;
    put_u32(b, 0x01306B47);
    for (const Case& c : cases)
        put_u16(b, c.half);
    put_u32(b, 0x01306B47);
    put_u16(b, 0x7C00);  // infinity
    put_u16(b, 0);
    ncnn::ModelBinFromMemory mb(b.data(), b.size());
    // With type 0 the load reads the tag first and decodes by it. The reader keeps its position,
    // so the next load starts at the second block.
    const ncnn::Mat m = mb.load(8, 0);
    ASSERT_FALSE(m.empty());
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(m[i], cases[i].value) << i;
    const ncnn::Mat inf = mb.load(1, 0);
    ASSERT_FALSE(inf.empty());
    // Treating the top exponent as an ordinary one would give 65536, far below this bound.
    EXPECT_TRUE(inf[0] > 3e38f);
    // 20 + 8 = 28 bytes. Without skipping the padding the reader would stop at 26, and a following
    // block would be read from the wrong place.
    EXPECT_EQ(mb.consumed(), b.size()) << "an odd count is padded to four bytes";
}

TEST(NcnnLoad, ReloadingClearsTheEarlierNetwork)
{
    TempDir dir;
    ncnn_test::write_text(dir.file("t.param"), kTinyParam);
    // The counts agree with the single layer, which leaves the unknown type as the reason for
    // refusal.
    ncnn_test::write_text(dir.file("bad.param"), "7767517\n1 1\nBogus b 0 1 x\n");
    const std::vector<unsigned char> bin = tiny_bin_fp16();
    ncnn_test::write_bytes(dir.file("t.bin"), bin.data(), bin.size());
    // One net is used for the whole test, because the subject is what survives from one load to
    // the next.
    ncnn::Net net;
    ASSERT_EQ(net.load_param(dir.file("t.param").c_str()), 0);
    ASSERT_EQ(net.load_model(dir.file("t.bin").c_str()), 0);
    testing::internal::CaptureStderr();
    // A failed load does not fall back to the previous network: the old layers are gone and
    // extracting gives nothing.
    EXPECT_NE(net.load_param(dir.file("bad.param").c_str()), 0);
    EXPECT_TRUE(net.layers().empty());
    EXPECT_TRUE(run_tiny(net).empty());
    testing::internal::GetCapturedStderr();
    // The failure must not be permanent. Graph and weights are both loaded again, as the earlier
    // weights went with the earlier graph.
    ASSERT_EQ(net.load_param(dir.file("t.param").c_str()), 0);
    ASSERT_EQ(net.load_model(dir.file("t.bin").c_str()), 0);
    EXPECT_EQ(run_tiny(net).size(), 2u);
}

class NcnnModelFiles : public testing::Test {
protected:
    // A skip raised in SetUp keeps the test body from running, so the suite still passes on a
    // machine without the model files.
    void SetUp() override
    {
        if (!ncnn_test::model_present())
            GTEST_SKIP() << "YuNet model not found in " << ncnn_test::model_dir();
    }
};

TEST_F(NcnnModelFiles, YunetLoadsWithFp16AndFp32Weights)
{
    ncnn::Net net;
    ASSERT_EQ(net.load_param(ncnn_test::param_path().c_str()), 0);
    // These are the two counts in the header of the param file, "97 110", which the next test
    // edits.
    EXPECT_EQ(net.layers().size(), 97u);
    EXPECT_EQ(net.blobs().size(), 110u);
    EXPECT_EQ(net.load_model(ncnn_test::bin_path().c_str()), 0);
    // The fp32 file is optional. Its graph is loaded again first, which replaces the network
    // already held by this net.
    if (ncnn_test::file_exists(ncnn_test::fp32_bin_path())) {
        ASSERT_EQ(net.load_param(ncnn_test::param_path().c_str()), 0);
        EXPECT_EQ(net.load_model(ncnn_test::fp32_bin_path().c_str()), 0);
    }
}

TEST_F(NcnnModelFiles, BrokenCopiesOfYunetAreRefused)
{
    const std::vector<unsigned char> param = ncnn_test::read_bytes(ncnn_test::param_path());
    const std::vector<unsigned char> bin = ncnn_test::read_bytes(ncnn_test::bin_path());
    // Guards the slices and the access to the first byte further down, which need a file that
    // isn't empty.
    ASSERT_GT(bin.size(), 1000u);
    std::string text(param.begin(), param.end());

    struct ParamCase {
        const char* what;
        std::string from;
        std::string to;
    };
    // Each edit breaks one thing in the real graph. 431 is prime, so no layer with more than one
    // output can divide it evenly.
    const ParamCase param_cases[] = {
        {"magic", "7767517", "7767516"},
        {"layer count", "97 110", "98 110"},
        {"blob count", "97 110", "97 109"},
        {"layer type", "Interp                   interpolate_0", "Upsample                 interpolate_0"},
        {"weight count", "6=432", "6=431"},
        {"blob name", "1 1 in0 1 0=16", "1 1 in1 1 0=16"},
    };
    TempDir dir;
    for (const ParamCase& c : param_cases) {
        SCOPED_TRACE(c.what);
        std::string broken = text;
        const size_t at = broken.find(c.from);
        // If the text to replace were absent, the file would stay intact and load, and the case
        // would fail for a misleading reason.
        ASSERT_NE(at, std::string::npos);
        broken.replace(at, c.from.size(), c.to);
        ncnn_test::write_text(dir.file("y.param"), broken);
        ncnn::Net net;
        testing::internal::CaptureStderr();
        EXPECT_NE(net.load_param(dir.file("y.param").c_str()), 0);
        testing::internal::GetCapturedStderr();
    }
    // A weight-count edit that still divides evenly passes the graph check but not the weights.
    {
        std::string broken = text;
        const size_t at = broken.find("6=4096");
        // The layer now takes half of its values, so later reads begin at the wrong offset in the
        // real weight file.
        broken.replace(at, 6, "6=2048");
        ncnn_test::write_text(dir.file("y.param"), broken);
        ncnn::Net net;
        testing::internal::CaptureStderr();
        ASSERT_EQ(net.load_param(dir.file("y.param").c_str()), 0);
        EXPECT_NE(net.load_model(ncnn_test::bin_path().c_str()), 0);
        testing::internal::GetCapturedStderr();
    }

    struct BinCase {
        const char* what;
        std::vector<unsigned char> bytes;
    };
    std::vector<unsigned char> surplus = bin;
    // Four zero bytes keep the length a multiple of four and look like an fp32 tag, yet they must
    // still be refused as left over.
    surplus.insert(surplus.end(), 4, 0);
    std::vector<unsigned char> bad_tag = bin;
    // Flipping all eight bits changes the byte whatever it was, which a fixed value could not
    // promise.
    bad_tag[0] ^= 0xff;
    const BinCase bin_cases[] = {
        {"truncated by 4 bytes", std::vector<unsigned char>(bin.begin(), bin.end() - 4)},
        {"truncated by 1 byte", std::vector<unsigned char>(bin.begin(), bin.end() - 1)},
        {"cut in half", std::vector<unsigned char>(bin.begin(), bin.begin() + bin.size() / 2)},
        {"4 surplus bytes", surplus},
        {"corrupt first tag", bad_tag},
        {"empty", {}},
    };
    for (const BinCase& c : bin_cases) {
        SCOPED_TRACE(c.what);
        ncnn_test::write_bytes(dir.file("y.bin"), c.bytes.data(), c.bytes.size());
        ncnn::Net net;
        ASSERT_EQ(net.load_param(ncnn_test::param_path().c_str()), 0);
        testing::internal::CaptureStderr();
        EXPECT_NE(net.load_model(dir.file("y.bin").c_str()), 0);
        EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
    }
}
