// The ok rule of replies.
#include "reply_ok.h"

#include <gtest/gtest.h>

namespace {

// Pins the exact spellings: a second space, another letter case or a space before the colon fails.
// The escaped marker in a note fails too, because a backslash follows ok in the reply's text where
// the search expects the quote.
TEST(ReplyOk, OnlyTheExactMarkerCounts)
{
    const struct {
        const char* reply;
        bool ok;
    } cases[] = {
        {"{\"ok\":true}", true},
        {"{\"ok\": true}", true},
        {"{\"ok\":  true}", false},
        {"{\"ok\":True}", false},
        {"{\"OK\":true}", false},
        {"{\"ok\" :true}", false},
        {"{\"ok\":false,\"error\":\"invalid_slot_dimensions\"}", false},
        {"{\"ok\":false,\"note\":\"\\\"ok\\\":true\"}", false},
        {"{\"ok\":false,\"note\":\"x\"ok\":true\"}", true},  // the marker inside a value counts
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(vantorelle::reply_is_ok(c.reply), c.ok) << c.reply;
}

}  // namespace
