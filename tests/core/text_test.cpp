// Shared text helpers: UTF-8, trimming and decimal parsing.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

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

TEST(TrimAscii, RemovesOnlyTheGivenBytesAtTheEnds) {
    EXPECT_EQ(trim_ascii(" \t\v\f\r\n a b \n"), "a b");
    EXPECT_EQ(trim_ascii("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");  // no-break space is not ASCII
    EXPECT_EQ(trim_ascii("\f x \f", " \t\r\n"), "\f x \f");
    EXPECT_EQ(trim_ascii(" \t ", " \t"), "");
    EXPECT_EQ(trim_ascii(""), "");
}

TEST(AppendUtf8, EncodesEachLength) {
    const struct {
        char32_t cp;
        std::string_view bytes;
    } cases[] = {
        {0x24, "$"},           {0x7F, "\x7f"},         {0x80, "\xc2\x80"},     {0xE9, "\xc3\xa9"},
        {0x7FF, "\xdf\xbf"},   {0x800, "\xe0\xa0\x80"}, {0x65E5, "日"},           {0xFFFD, "\xef\xbf\xbd"},
        {0xFFFF, "\xef\xbf\xbf"}, {0x10000, "\xf0\x90\x80\x80"}, {0x1F642, "🙂"}, {0x10FFFF, "\xf4\x8f\xbf\xbf"},
    };
    for (const auto& c : cases) {
        std::string out = "<";
        append_utf8(out, c.cp);
        EXPECT_EQ(out, "<" + std::string(c.bytes)) << std::hex << static_cast<std::uint32_t>(c.cp);
    }
}

TEST(ParseInt64, AcceptsWholeDecimalsInRange) {
    const struct {
        std::string_view text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"0", 0},
        {"1700000000000", 1'700'000'000'000},
        {"+42", 42},
        {"-42", -42},
        {"007", 7},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"１", std::nullopt},  // full-width digit
    };
    for (const auto& c : cases) EXPECT_EQ(parse_int64(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace core::text
