#include <gtest/gtest.h>

#include "core/text.h"

namespace core::text {
namespace {

TEST(TrimUnicode, RemovesOnlyWhiteSpaceAtTheEnds) {
    EXPECT_EQ(trim_unicode(""), "");
    EXPECT_EQ(trim_unicode("\t7\r\n"), "7");
    EXPECT_EQ(trim_unicode("\u3000 a b \u00a0"), "a b");
    EXPECT_EQ(trim_unicode("\u200b x"), "\u200b x");  // zero-width space is not white space
    EXPECT_EQ(trim_unicode("   "), "");
    EXPECT_EQ(trim_unicode("日本"), "日本");
}

TEST(Utf8, RejectsMalformedSequences) {
    EXPECT_TRUE(is_valid_utf8("aé日本🙂"));
    EXPECT_FALSE(is_valid_utf8("\xff"));
    EXPECT_FALSE(is_valid_utf8("\xc3\x28"));
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xe6\x97"));          // truncated
}

}  // namespace
}  // namespace core::text
