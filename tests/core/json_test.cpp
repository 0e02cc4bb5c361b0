// The JSON text writers: append_string writes the bytes the tree's writer
// gives for the same text, whatever the text holds and wherever it holds it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"

namespace core::json {
namespace {

std::string tree_text(const std::string& s) { return dump(Json(s)); }

TEST(AppendString, WritesWhatTheTreeWrites) {
    const std::vector<std::string> pieces = {
        "", "a", "plain ascii", "\"", "\\", "\n", "\t", "\r", "\b", "\f", std::string(1, '\0'), "\x01", "\x1f", "\x7f",
        " ", "~", "é", "日本語", "🙂", "\xef\xbb\xbf",
        // Invalid UTF-8: a lone continuation, a cut sequence, overlong, surrogate, past U+10FFFF.
        "\x80", "\xe6\x97", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff",
    };
    // Each piece alone and at every offset of an eight-byte block, between
    // plain bytes and beside a quote.
    for (const auto& piece : pieces) {
        for (std::size_t before = 0; before <= 9; ++before) {
            for (const std::string& after : {std::string(), std::string("xyz"), std::string("\"tail"),
                                             std::string(13, 'q')}) {
                const std::string s = std::string(before, 'p') + piece + after;
                std::string out = "[";
                append_string(out, s);
                EXPECT_EQ(out, "[" + tree_text(s)) << testing::PrintToString(s);
            }
        }
    }
}

TEST(PlainAsciiPrefix, StopsAtTheFirstByteThatNeedsALook) {
    const struct {
        std::string text;
        std::size_t plain;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"abcdefgh", 8},
        {"abcdefghijklmnopq", 17},
        {"abcdefgh\"", 8},
        {"abcdefg\\h", 7},
        {"abcdefghi\n", 9},
        {"abcdefghijklmno\x1f", 15},
        {"abc\x7f", 4},  // DEL needs no escape
        {"abcdefghijkl\xc3\xa9", 12},
        {"\x80" "abcdefgh", 0},
        {"       \x20" "x", 9},
    };
    for (const auto& c : cases) EXPECT_EQ(plain_ascii_prefix(c.text), c.plain) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace core::json
