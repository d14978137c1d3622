/*
 * Feeds the protocol helpers tables of request texts and checks what they return, then compares
 * each reply builder with the full text a client receives. The tables pin down a lenient reader:
 * it looks for a key and then for its value, without rejecting malformed JSON. Echoed presets tie
 * the two halves together, because a reply written with escapes is read back through the same
 * string reader. No state passes between the tests, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/protocol.h"

using namespace vantorelle::sidecar;

namespace {

using namespace std::string_literals;

// The text is a std::string, not a C string, because two rows hold null bytes; their s suffix
// keeps the bytes that a plain literal conversion would cut off at the first null.
struct StringCase {
    std::string text;
    const char* key;
    std::string expected;
};

TEST(JsonGetString, ReadsFieldsAsTheTableSays)
{
    // This text differs from every value in the table, so a fallback cannot pass for a value that
    // was read. An empty value must come back as "", while a missing key must come back as this
    // text.
    const std::string dflt = "<default>";
    const StringCase cases[] = {
        {R"({"cmd":"PING"})", "cmd", "PING"},
        {R"({"cmd" : "PING"})", "cmd", "PING"},
        {"{\"cmd\"\t:\n\"PING\"}", "cmd", "PING"},
        {R"({"cmd":"A","cmd":"B"})", "cmd", "A"},                       // first key wins
        {R"({"x":{"cmd":"PING"}})", "cmd", "PING"},                     // nested objects too
        {R"({"host_pid":1})", "cmd", dflt},                             // missing
        {R"({"cmd":PING})", "cmd", dflt},                               // no quotation mark after the colon
        {R"({"cmd":123,"x":"Y"})", "cmd", "x"},                         // next quoted text after the colon
        {R"({"cmd":"PIN)", "cmd", dflt},                                // unterminated value
        {R"({"cmd":"PI\)", "cmd", dflt},                                // ends in a backslash
        {R"({"cmd")", "cmd", dflt},                                     // key without colon
        {R"({"privacy_preset":""})", "privacy_preset", ""},
        {R"({"privacy_preset":"P\"1"})", "privacy_preset", "P\"1"},
        {R"({"privacy_preset":"a\\b"})", "privacy_preset", "a\\b"},
        {R"({"privacy_preset":"a\nb"})", "privacy_preset", "anb"},        // no escape decoding
        {R"({"privacy_preset":"\u0041"})", "privacy_preset", "u0041"},
        {"{\"cmd\":\"P\0NG\"}"s, "cmd", "P\0NG"s},                         // null bytes are ordinary
        {"{\"a\":\"\0\",\"cmd\":\"PING\"}"s, "cmd", "PING"},
        // A key counts only where it stands as a key.
        {R"({"cache_key":"cmd","cmd":"PING"})", "cmd", "PING"},
        {R"({"cache_key":"\"cmd\":\"SHUTDOWN\"","cmd":"PING"})", "cmd", "PING"},
        {R"({"cache_key":"mode","mode":"MODE_JP_MOSAIC"})", "mode", "MODE_JP_MOSAIC"},
        {R"({"mode":"privacy_preset","privacy_preset":"P3"})", "privacy_preset", "P3"},
        {R"(["cmd","PING"])", "cmd", dflt},                              // a string that is not a key
        {R"({"cache_key":"x\\","cmd":"PING"})", "cmd", "PING"},           // escaped backslash ends the value
        {R"({"cache_key":"unterminated,"cmd":"PING"})", "cmd", dflt},     // the key then lies inside a value
        {R"({"cmdx":"A","cmd":"B"})", "cmd", "B"},
        {R"({"CMD":"A"})", "cmd", dflt},
    };
    for (const StringCase& c : cases) {
        // The expected text for {"cmd":123,"x":"Y"} is x: the reader skips the number and takes
        // the next quoted text after the colon, which here is another key.
        EXPECT_EQ(json_get_string(c.text, c.key, dflt), c.expected) << c.text;
    }
}

TEST(JsonGetBool, ReadsOnlyAnUnquotedTrue)
{
    // The first real key decides, so true followed by a duplicate false is still true. Text that
    // looks like the key inside another field's value must not be taken for it, even when it is
    // followed by :false.
    const struct {
        std::string text;
        bool expected;
    } cases[] = {
        {R"({"ofx_bottom_up":true})", true},
        {R"({"ofx_bottom_up": true})", true},
        {"{\"ofx_bottom_up\":\t \ttrue}", true},
        {R"({"ofx_bottom_up" :true})", true},
        {R"({"ofx_bottom_up":trueish})", true},  // what follows the four bytes is not looked at
        {R"({"ofx_bottom_up":"true"})", false},
        {R"({"ofx_bottom_up":false})", false},
        {R"({"ofx_bottom_up":1})", false},
        {R"({"ofx_bottom_up":True})", false},
        {R"({"ofx_bottom_up":tru)", false},
        {R"({"ofx_bottom_up":)", false},
        {"{\"ofx_bottom_up\":\ntrue}", false},     // only spaces and tabs are skipped
        {R"({"cmd":"RENDER_FRAME"})", false},
        {R"({"cache_key":"ofx_bottom_up","ofx_bottom_up":true})", true},
        {R"({"cache_key":"\"ofx_bottom_up\":false","ofx_bottom_up":true})", true},
        {R"({"ofx_bottom_up":true,"ofx_bottom_up":false})", true},
    };
    for (const auto& c : cases) EXPECT_EQ(json_get_bool(c.text, "ofx_bottom_up"), c.expected) << c.text;
}

TEST(ClassifyCommand, MatchesWholeWordsExactly)
{
    // Near misses differ in case, by a trailing space, by one letter more or by a changed last
    // letter, so a comparison by prefix or by length would fail here.
    const struct {
        const char* word;
        Command expected;
    } cases[] = {
        {"PING", Command::Ping},
        {"SHUTDOWN", Command::Shutdown},
        {"RENDER_FRAME", Command::RenderFrame},
        {"ANALYZE_SEQUENCE", Command::AnalyzeSequence},
        {"", Command::Unknown},
        {"ping", Command::Unknown},
        {"shutdown", Command::Unknown},
        {"PONG", Command::Unknown},
        {"PING ", Command::Unknown},
        {"RENDER_FRAMES", Command::Unknown},
        {"ANALYZE_SEQUENCF", Command::Unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_command(c.word), c.expected) << c.word;
}

TEST(Replies, AreExactTexts)
{
    // The engine text is written out here, so a change to what the replies send fails this test.
    const std::string engine = "vantorelle_cpp_ncnn_standalone_v1.0.2";
    EXPECT_EQ(ping_reply(true, 1234),
              "{\"ok\":true,\"engine\":\"" + engine +
                  "\",\"python_free\":true,\"cuda_dll_free\":true,\"yunet_loaded\":true,\"pid\":1234}");
    // The largest 32-bit value shows that the pid is printed unsigned; as a signed number it would
    // appear as -1.
    EXPECT_EQ(ping_reply(false, 4294967295u),
              "{\"ok\":true,\"engine\":\"" + engine +
                  "\",\"python_free\":true,\"cuda_dll_free\":true,\"yunet_loaded\":false,\"pid\":4294967295}");
    EXPECT_EQ(analyze_sequence_reply(), "{\"ok\":true,\"cached\":true,\"engine\":\"" + engine + "\"}");
    EXPECT_EQ(shutdown_reply(), "{\"ok\":true,\"bye\":true}");
    EXPECT_EQ(unknown_cmd_reply(), "{\"ok\":false,\"error\":\"unknown_cmd\"}");
    EXPECT_EQ(invalid_slot_dimensions_reply(), "{\"ok\":false,\"error\":\"invalid_slot_dimensions\"}");
    // The time goes through six significant digits, so 12.3456789 is written as 12.3457, and 250.0
    // below as 250 without a decimal point.
    EXPECT_EQ(render_frame_reply(0, "P2", 12.3456789),
              "{\"ok\":true,\"engine\":\"" + engine +
                  "\",\"faces_detected\":0,\"preset\":\"P2\",\"render_ms\":12.3457}");
    EXPECT_EQ(render_frame_reply(3, "", 250.0),
              "{\"ok\":true,\"engine\":\"" + engine + "\",\"faces_detected\":3,\"preset\":\"\",\"render_ms\":250}");
}

TEST(Replies, EchoedPresetIsEscapedIntoValidJson)
{
    const struct {
        std::string preset;
        std::string written;
    } cases[] = {
        {"P1", "P1"},
        {"P\"1", "P\\\"1"},
        {"a\\b", "a\\\\b"},
        {"\x01\n\x1f", "\\u0001\\u000a\\u001f"},
        {"\xc3\xa9 \x7f", "\xc3\xa9 \x7f"},
        {"\0"s, "\\u0000"},
    };
    for (const auto& c : cases) {
        const std::string reply = render_frame_reply(0, c.preset, 1.0);
        // The search text runs on to the closing brace, so a preset that was escaped too little or
        // too much cannot match. For P"1 the reply must hold P\"1 followed directly by the quote
        // that ends the field.
        EXPECT_NE(reply.find(",\"preset\":\"" + c.written + "\",\"render_ms\":1}"), std::string::npos) << reply;
        EXPECT_EQ(reply.rfind("{\"ok\":true,", 0), 0u);
        // Without control bytes (which the reader does not decode) the reply reads back whole.
        bool has_control = false;
        // The cast matters where char is signed: the byte 0xC3 would be negative, count as less
        // than 0x20 and wrongly exclude the non-ASCII preset from the read-back check.
        for (const char ch : c.preset) has_control |= static_cast<unsigned char>(ch) < 0x20;
        if (!has_control) {
            EXPECT_EQ(json_get_string(reply, "preset", "<none>"), c.preset);
        }
    }
}

TEST(FormatRenderMs, SixSignificantDigitsInDefaultNotation)
{
    // Rounding happens before the notation is chosen: 999999.0 has six digits and stays plain,
    // while 999999.5 rounds up to a seventh digit and becomes 1e+06. At the small end 0.0001 stays
    // plain and 0.00001 switches to 1e-05.
    const struct {
        double ms;
        const char* text;
    } cases[] = {
        {12.3456789, "12.3457"}, {12.345678, "12.3457"}, {250.0, "250"},      {0.0, "0"},
        {0.5, "0.5"},            {1.0, "1"},             {0.0001, "0.0001"},  {0.00001, "1e-05"},
        {0.000012345678, "1.23457e-05"},                 {100000.0, "100000"}, {999999.0, "999999"},
        {999999.5, "1e+06"},     {1234567.0, "1.23457e+06"}, {0.1234564, "0.123456"}, {3.0000001, "3"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_render_ms(c.ms), c.text) << c.ms;
}

}  // namespace
