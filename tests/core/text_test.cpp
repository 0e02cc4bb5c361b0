// Shared text helpers: ASCII case, UTF-8, trimming and decimal parsing.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/text.h"

namespace core::text {
namespace {

// Checks the core::text helpers at the edges of their rules, mostly by walking tables of inputs
// and expected answers. The expectations are non-fatal, so one failing row does not hide the rows
// after it, and the loops add the row's input to the failure message. append_utf8 also builds the
// inputs of a trimming test, so an encoding mistake can show up there as a trimming failure.
// Malformed UTF-8 returns in several tests, because validation, cleaning, trimming and decoding
// must not take it for a character.
TEST(TrimUnicode, RemovesOnlyWhiteSpaceAtTheEnds) {
    EXPECT_EQ(trim_unicode(""), "");
    EXPECT_EQ(trim_unicode("\t7\r\n"), "7");
    EXPECT_EQ(trim_unicode("\u3000 a b \u00a0"), "a b");
    EXPECT_EQ(trim_unicode("\u200b x"), "\u200b x");  // zero-width space is not white space
    EXPECT_EQ(trim_unicode("   "), "");
    EXPECT_EQ(trim_unicode("日本"), "日本");
}

// Every Unicode White_Space character is trimmed at either end and kept
// inside; the invisible characters that are not white space stay.
TEST(TrimUnicode, EveryWhiteSpaceCharacterAndNoOther) {
    struct Case {
        char32_t cp;
        bool white;
    };
    const Case cases[] = {
        {U'\t', true},    {U'\n', true},    {U'\v', true},    {U'\f', true},    {U'\r', true},
        {U' ', true},     {0x85, true},     {0xA0, true},     {0x1680, true},   {0x2000, true},
        {0x2001, true},   {0x2002, true},   {0x2003, true},   {0x2004, true},   {0x2005, true},
        {0x2006, true},   {0x2007, true},   {0x2008, true},   {0x2009, true},   {0x200A, true},
        {0x2028, true},   {0x2029, true},   {0x202F, true},   {0x205F, true},   {0x3000, true},
        // Not white space: zero-width space and joiner, word joiner, the
        // byte-order mark, Mongolian vowel separator, Hangul filler.
        {0x200B, false},  {0x200D, false},  {0x2060, false},  {0xFEFF, false},  {0x180E, false},
        {0x3164, false},
    };
    for (const auto& c : cases) {
        std::string cp;
        append_utf8(cp, c.cp);
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<std::uint32_t>(c.cp));
        EXPECT_EQ(is_white_space(c.cp), c.white);
        // The character stands twice in front, so trimming has to repeat, and once between the
        // names, where it must survive. With U+3000 the two leading and the one trailing copy go;
        // with U+200B the whole text comes back.
        const std::string text = cp + cp + "山田" + cp + "太郎" + cp;
        EXPECT_EQ(trim_unicode(text), c.white ? "山田" + cp + "太郎" : text);
        EXPECT_EQ(trim_unicode(cp), c.white ? "" : cp);
    }
    // A malformed byte is no white space, at either end.
    EXPECT_EQ(trim_unicode("\xff\u3000a\u3000\xff"), "\xff\u3000a\u3000\xff");
    // The complete e3 80 80 in front goes, but the e3 80 at the end lacks its last byte and must
    // stay.
    EXPECT_EQ(trim_unicode("\u3000\xe3\x80"), "\xe3\x80");  // a cut-off U+3000
}

TEST(Utf8, RejectsMalformedSequences) {
    // Covers the four sequence lengths: one byte for a, two for é, three for each kanji and four
    // for the emoji.
    EXPECT_TRUE(is_valid_utf8("aé日本🙂"));
    EXPECT_FALSE(is_valid_utf8("\xff"));
    EXPECT_FALSE(is_valid_utf8("\xc3\x28"));
    // Decoded without a length check, these two bytes would give 0x2F, a slash that already has a
    // one-byte form.
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
    // The bits add up to 0xD000 + 0x800 = U+D800, which UTF-8 may not encode.
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xe6\x97"));          // truncated
}

TEST(CleanText, RefusesControlsAndMalformedUtf8) {
    struct Case {
        // A std::string rather than a pointer, so that the row with the embedded NUL keeps its
        // three bytes.
        std::string text;
        bool clean;
    };
    // U+009F is refused and U+00A0 accepted, which fixes the upper end of the C1 range. The row
    // with \xff splits its literal because a hex escape would otherwise take the following b as
    // another digit.
    const Case cases[] = {
        {"", true},
        {"/opt/Quillory App/bin/quillory", true},
        {"日本語 \"'`$%~", true},
        {"\u00a0\u3000\U0001F642", true},  // no-break and ideographic space, emoji
        {"a\nb", false},
        {"a\tb", false},
        {"a\rb", false},
        {std::string("a\0b", 3), false},
        {"\x1b[31m", false},
        {"a\x7f", false},
        {"a\u0085b", false},  // NEL, a C1 control
        {"a\u009fb", false},
        {"a\xff" "b", false},
        {"\xc3", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_clean_text(c.text), c.clean) << testing::PrintToString(c.text);
}

TEST(TrimAscii, RemovesOnlyTheGivenBytesAtTheEnds) {
    EXPECT_EQ(trim_ascii(" \t\v\f\r\n a b \n"), "a b");
    EXPECT_EQ(trim_ascii("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");  // no-break space is not ASCII
    // The second argument replaces the default set. Form feed is not in it, so it stops the
    // trimming at once and also shields the spaces behind it.
    EXPECT_EQ(trim_ascii("\f x \f", " \t\r\n"), "\f x \f");
    EXPECT_EQ(trim_ascii(" \t ", " \t"), "");
    EXPECT_EQ(trim_ascii(""), "");
}

// The rows sit on both sides of each change of length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF and
// 0x10000. For 0x7FF the upper five bits give df and the lower six give bf.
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
        // Starts with a byte already in place, to show that the call appends and does not
        // overwrite.
        std::string out = "<";
        append_utf8(out, c.cp);
        EXPECT_EQ(out, "<" + std::string(c.bytes)) << std::hex << static_cast<std::uint32_t>(c.cp);
    }
}

// The magnitude 9223372036854775808 is valid only with a minus sign, so a parser that reads the
// digits as a positive int64 and negates afterwards would lose the minimum. The whole text must be
// the number: blanks, exponents and hex prefixes on either side give no value.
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

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
    EXPECT_EQ(ascii_lower("Content-Type: TEXT/Html; Charset=UTF-8"), "content-type: text/html; charset=utf-8");
    EXPECT_EQ(ascii_lower("ÀÉ ＡＢ Ωmega"), "ÀÉ ＡＢ Ωmega");  // non-ASCII bytes untouched
    // Adding 0x20 to @ gives the backquote and to [ gives {, so a range test that is off by one
    // changes this string.
    EXPECT_EQ(ascii_lower("@[`{"), "@[`{");                  // the neighbours of A-Z and a-z
    static_assert(ascii_lower('Q') == 'q' && ascii_lower('q') == 'q' && ascii_lower('\xC3') == '\xC3');

    const struct {
        std::string_view a, b;
        bool equal;
    } cases[] = {
        {"Retry-After", "retry-after", true},  {"CID:", "cid:", true},    {"", "", true},
        {"content-id", "content-i", false},    {"a", "b", false},         {"[", "{", false},
        {"É", "é", false},                     // only ASCII folds
        {"\x41", "\x61", true},
    };
    // Compares in both orders, since equality must not depend on which side is upper case or
    // shorter. É and é differ only by 0x20 in their second byte (89 and a9), so ignoring that bit
    // everywhere would wrongly match them.
    for (const auto& c : cases) {
        EXPECT_EQ(iequals_ascii(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(iequals_ascii(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
    EXPECT_TRUE(istarts_with_ascii("CID:part1@x", "cid:"));
    EXPECT_TRUE(istarts_with_ascii("cid:", "CID:"));
    EXPECT_TRUE(istarts_with_ascii("anything", ""));
    EXPECT_FALSE(istarts_with_ascii("cid", "cid:"));
    EXPECT_FALSE(istarts_with_ascii("xcid:", "cid:"));
}

TEST(DecodeUtf8, AnswersTheCodePointAndLengthOrZero) {
    const struct {
        std::string_view bytes;
        std::size_t at;
        std::size_t len;  // 0: malformed
        char32_t cp;
    } cases[] = {
        {"a", 0, 1, U'a'},
        {"x\xc3\xa9", 1, 2, 0xE9},
        {"\xe3\x80\x80", 0, 3, 0x3000},
        {"\xf0\x9f\x99\x82", 0, 4, 0x1F642},
        {"\xf4\x8f\xbf\xbf", 0, 4, 0x10FFFF},
        {"\xf4\x90\x80\x80", 0, 0, 0},  // above U+10FFFF
        {"\xc0\xa0", 0, 0, 0},            // overlong space
        {"\xe0\x80\xa0", 0, 0, 0},       // overlong space
        {"\xed\xb0\x80", 0, 0, 0},       // surrogate
        {"\xe3\x80", 0, 0, 0},            // cut off
        {"\x80", 0, 0, 0},                 // stray continuation
        {"\xc3(", 0, 0, 0},                // lead byte without continuation
        {"\xff", 0, 0, 0},
    };
    for (const auto& c : cases) {
        char32_t cp = 0;
        const std::size_t n = decode_utf8(c.bytes, c.at, cp);
        EXPECT_EQ(n, c.len) << testing::PrintToString(std::string(c.bytes));
        // The code point is compared only after a success; for malformed input the test relies on
        // the zero length alone.
        if (n != 0) {
            EXPECT_EQ(cp, c.cp) << testing::PrintToString(std::string(c.bytes));
        }
    }
}

}  // namespace
}  // namespace core::text
