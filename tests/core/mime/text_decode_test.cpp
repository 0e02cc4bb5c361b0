// Header-word decoding, RFC 2231 file names and legacy charset conversion.
#include <gtest/gtest.h>

#include <ostream>

#include "core/mime/text_decode.h"
#include "core/mime/text_decode_internal.h"

namespace td = core::mime::text_decode;

namespace {

// Runs tables of mail samples through the decoder and compares the returned UTF-8 text exactly. A
// row's name field serves twice: the lambda at each instantiation makes it the test-name suffix,
// so it must be unique in its table and hold only letters, digits and underscores, and PrintTo
// shows it as the parameter's value. An empty fixture class per row type links a table to one
// TEST_P body. Rows share no state and may run in any order. Plain TEST cases cover labels and
// calls that do not fit a table.
struct WordCase {
    const char* name;
    const char* input;
    const char* want;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it the parameter would be printed as raw object bytes, pointers included.
void PrintTo(const WordCase& c, std::ostream* os) { *os << c.name; }

class HeaderWords : public ::testing::TestWithParam<WordCase> {};

TEST_P(HeaderWords, Decodes) { EXPECT_EQ(td::decode_header_words(GetParam().input), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderWords,
    ::testing::Values(
        WordCase{"plain", "Hello there", "Hello there"},
        WordCase{"padding_then_second_word", "=?UTF-8?B?SGVsbG8=?= =?UTF-8?B?IHdvcmxk?=", "Hello world"},
        WordCase{"folded_between_words", "=?UTF-8?B?SGVsbG8=?=\r\n =?UTF-8?B?IHdvcmxk?=", "Hello world"},
        // テ split after its first byte: only joined bytes make the character.
        WordCase{"character_split_over_words", "=?UTF-8?B?44M=?= =?UTF-8?B?hg==?=", "テ"},
        WordCase{"q_split_mid_character", "=?utf-8?q?=E3=83?= =?utf-8?q?=86=E3=82=B9=E3=83=88?=", "テスト"},
        WordCase{"q_underscore", "=?ISO-8859-1?Q?caf=E9_au_lait?=", "café au lait"},
        WordCase{"text_around_words", "Re: =?UTF-8?B?44OG44K544OI?= (2)", "Re: テスト (2)"},
        WordCase{"no_space_before_word", "Re:=?UTF-8?B?44OG44K544OI?=", "Re:テスト"},
        WordCase{"words_of_two_charsets", "=?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?= =?UTF-8?B?5Lu25ZCN?=", "テスト件名"},
        WordCase{"iso2022jp_split", "=?ISO-2022-JP?B?GyRCMnE1RBsoQg==?=\r\n =?ISO-2022-JP?B?GyRCJE4kKkNOJGkkOxsoQg==?=",
                 "会議のお知らせ"},
        WordCase{"shift_jis_windows_chars", "=?Shift_JIS?B?h0CBYA==?=", "①～"},
        WordCase{"language_suffix", "=?UTF-8*ja?B?44OG44K544OI?=", "テスト"},
        WordCase{"malformed_kept", "=?UTF-8?X?abc?= and =?broken", "=?UTF-8?X?abc?= and =?broken"},
        WordCase{"unknown_charset_lossy", "=?x-nonexistent?Q?abc?=", "abc"},
        WordCase{"space_kept_between_word_and_text", "=?UTF-8?Q?a?= b =?UTF-8?Q?c?=", "a b c"},
        // The end of a word's text is found once for a run of "=?" that never close.
        WordCase{"unclosed_words_then_a_word", "=?x?B?abc =?x?B?abc =?UTF-8?B?SGVsbG8=?=",
                 "=?x?B?abc =?x?B?abc Hello"},
        WordCase{"empty_text", "=?UTF-8?Q?" "?=x", "x"},
        WordCase{"white_space_inside_is_no_word", "=?UTF-8?Q?a b?= =?UTF-8?Q?c?=", "=?UTF-8?Q?a b?= c"},
        WordCase{"charset_of_64", "=?utf-8*aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa?Q?ok?=", "ok"},
        WordCase{"charset_of_65", "=?utf-8*aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa?Q?no?=",
                 "=?utf-8*aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa?Q?no?="}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty disposition or content_type stands for a header that offers no name, and an empty want
// means that neither header gave one.
struct FileCase {
    const char* name;
    const char* disposition;
    const char* content_type;
    const char* want;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class FileNames : public ::testing::TestWithParam<FileCase> {};

TEST_P(FileNames, Decodes) {
    EXPECT_EQ(td::filename_from_params(GetParam().disposition, GetParam().content_type), GetParam().want);
}

// Numbered pieces are put in order and joined as bytes before conversion: piece 0 ends in E5 91
// and piece 1 brings 8A, which together make 告. The charset stands in piece 0 alone and holds for
// the later ones, while a piece without a star, like ".pdf", is taken literally. Percent signs are
// resolved before the charset is applied, so %1B%24B becomes the escape that starts ISO-2022-JP
// kanji. Encoded words inside a quoted value are decoded as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileNames,
    ::testing::Values(
        FileCase{"plain_quoted", "attachment; filename=\"report.pdf\"", "", "report.pdf"},
        FileCase{"token", "attachment; filename=report.pdf", "", "report.pdf"},
        FileCase{"rfc2231_single", "attachment; filename*=UTF-8''%E5%A0%B1%E5%91%8A.pdf", "", "報告.pdf"},
        FileCase{"rfc2231_language", "attachment; filename*=utf-8'ja'%E5%A0%B1%E5%91%8A.pdf", "", "報告.pdf"},
        FileCase{"rfc2231_continuations",
                 "attachment;\r\n filename*0*=UTF-8''%E5%A0%B1%E5%91;\r\n filename*1*=%8A;\r\n filename*2=\".pdf\"", "",
                 "報告.pdf"},
        // Continuations may arrive out of order.
        FileCase{"rfc2231_out_of_order", "attachment; filename*1=\"b.txt\"; filename*0=\"a\"", "", "ab.txt"},
        FileCase{"rfc2231_iso2022jp", "attachment; filename*=iso-2022-jp''%1B%24B%3D%71%1B%28B.doc", "", "書.doc"},
        FileCase{"rfc2231_shift_jis", "attachment; filename*=shift_jis''%87%40.txt", "", "①.txt"},
        FileCase{"rfc2047_in_name", "", "application/pdf; name=\"=?ISO-2022-JP?B?GyRCOCtAUT1xGyhC?=.pdf\"",
                 "見積書.pdf"},
        FileCase{"rfc2047_split_in_filename",
                 "attachment; filename=\"=?UTF-8?B?5aCx?= =?UTF-8?B?5ZGK?=.pdf\"", "", "報告.pdf"},
        FileCase{"disposition_wins", "attachment; filename=a.txt", "text/plain; name=b.txt", "a.txt"},
        FileCase{"semicolon_in_quotes", "attachment; filename=\"a;b.txt\"", "", "a;b.txt"},
        FileCase{"escaped_quote", "attachment; filename=\"a\\\"b.txt\"", "", "a\"b.txt"},
        FileCase{"raw_8bit_cp932", "attachment; filename=\"\x8e\x91\x97\xbf.pdf\"", "", "資料.pdf"},
        FileCase{"none", "inline", "image/png", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct CharsetCase {
    const char* name;
    // Built from a literal, so a row's bytes end at the first NUL; a sample containing one would
    // need an explicit length.
    std::string bytes;
    const char* charset;
    const char* want;
};

void PrintTo(const CharsetCase& c, std::ostream* os) { *os << c.name; }

class Charsets : public ::testing::TestWithParam<CharsetCase> {};

TEST_P(Charsets, ConvertsToUtf8) {
    auto out = td::to_utf8(GetParam().bytes, GetParam().charset);
    // Has to be an ASSERT: the next line dereferences the result, which is not allowed when there
    // is none.
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, GetParam().want);
}

// The labels are matched without regard to case or surrounding quotes. Shift_JIS 81 60 and JIS 21
// 41 must both give the fullwidth tilde U+FF5E, not the wave dash U+301C of other mapping tables.
// Bad input still yields a value: a stray FF, or the lead byte 81 with nothing after it, becomes
// one U+FFFD, written EF BF BD. The literals are split before "b" because a hex escape takes every
// hex digit that follows, and b is one.
INSTANTIATE_TEST_SUITE_P(
    Cases, Charsets,
    ::testing::Values(
        CharsetCase{"shift_jis_as_cp932", "\x87\x40\x81\x60\x87\x54", "Shift_JIS", "①～Ⅰ"},
        CharsetCase{"sjis_alias", "\x82\xa0", "x-sjis", "あ"},
        // JIS X 0208 as Windows reads it, with or without NEC characters.
        CharsetCase{"iso2022jp_tilde_as_windows", "\x1b$B!A\x1b(B", "ISO-2022-JP", "～"},
        CharsetCase{"iso2022jp_nec_row", "\x1b$B-!-5\x1b(B", "iso-2022-jp", "①Ⅰ"},
        CharsetCase{"iso2022jp_halfwidth_kana", "\x1b(I1\x1b(B", "ISO-2022-JP", "ｱ"},
        CharsetCase{"euc_jp", "\xc6\xfc\xcb\xdc", "EUC-JP", "日本"},
        CharsetCase{"euc_jp_ms_extension", "\xad\xa1", "euc-jp", "①"},
        CharsetCase{"quoted_label", "\x82\xa0", "\"SHIFT_JIS\"", "あ"},
        CharsetCase{"invalid_utf8_replaced", "a\xff" "b", "utf-8", "a\xEF\xBF\xBD" "b"},
        CharsetCase{"invalid_sjis_replaced", "a\x81", "Shift_JIS", "a\xEF\xBF\xBD"},
        CharsetCase{"latin1", "caf\xe9", "iso-8859-1", "café"}),
    [](const auto& info) { return std::string(info.param.name); });

// This may share the name Charsets with the fixture because the parameterised suite is registered
// as Cases/Charsets. In one suite, GoogleTest rejects tests of different fixture classes.
TEST(Charsets, LabelsOutsideTheTableGoToIconv) {
    // A missing result compares unequal to any text, so these checks also fail when the charset
    // has no decoder.
    EXPECT_EQ(td::to_utf8("+ZeVnLIqe-", "utf-7"), "日本語");
    // ISO-2022-JP-2 text beyond ISO-2022-JP (a G2 Latin-1 letter).
    EXPECT_EQ(td::to_utf8("caf\x1b.A\x1bNi", "iso-2022-jp-2"), "café");
}

TEST(Charsets, UnknownCharsetHasNoDecoder) {
    EXPECT_FALSE(td::to_utf8("abc", "x-no-such-charset").has_value());
    // An empty label is no charset here, whereas body_to_utf8 treats it as if no label had been
    // given.
    EXPECT_FALSE(td::to_utf8("abc", "").has_value());
    // The suffix is an iconv option that drops unconvertible characters; a label carrying it must
    // be refused instead of reaching iconv and changing how errors are handled.
    EXPECT_FALSE(td::to_utf8("abc", "utf-8//IGNORE").has_value());
}

struct UnfoldCase {
    const char* name;
    std::string raw;
    std::string want;
};

void PrintTo(const UnfoldCase& c, std::ostream* os) { *os << c.name; }

class Unfold : public ::testing::TestWithParam<UnfoldCase> {};

TEST_P(Unfold, JoinsLines) { EXPECT_EQ(td::unfold_header(GetParam().raw), GetParam().want); }

// Normally just the line break goes and the blank after it stays. When the break cuts a UTF-8
// character, the blanks go too: E6, fold, 9C AC becomes E6 9C AC, and F0 9F, fold with space and
// tab, 98 80 becomes U+1F600. This needs both a continuation that completes the character and a
// value that is UTF-8 once joined; the last two rows each fail one of these conditions and keep
// their space.
INSTANTIATE_TEST_SUITE_P(
    Cases, Unfold,
    ::testing::Values(
        UnfoldCase{"ascii", "a\r\n b\r\n\tc", "a b\tc"},
        UnfoldCase{"between_characters", "日本\r\n 語", "日本 語"},
        // 本 is E6 9C AC, cut after its first byte.
        UnfoldCase{"inside_character", "日\xe6\r\n \x9c\xac語", "日本語"},
        UnfoldCase{"inside_four_bytes_several_blanks", "\xf0\x9f\r\n \t\x98\x80!", "\U0001F600!"},
        UnfoldCase{"bare_line_feed", "日\xe6\n \x9c\xac", "日本"},
        UnfoldCase{"break_without_blank", "a\r\nb", "ab"},
        // Shift_JIS ゅ (82 E3) then ÷ (81 80) looks like a cut E3 81 80, but
        // the value is no UTF-8: the space stays.
        UnfoldCase{"shift_jis_left_alone", "\x82\xe3\r\n \x81\x80\x82\xa0", "\x82\xe3 \x81\x80\x82\xa0"},
        // A lead byte whose continuation does not follow the fold.
        UnfoldCase{"not_completed_after_fold", "\xe6\x9c\r\n a", "\xe6\x9c a"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SniffCase {
    const char* name;
    std::string bytes;
    std::string header;  // header_text_to_utf8
    std::string body;    // body_to_utf8 without a label
};

void PrintTo(const SniffCase& c, std::ostream* os) { *os << c.name; }

class Unlabelled : public ::testing::TestWithParam<SniffCase> {};

TEST_P(Unlabelled, Iso2022JpOnlyWithItsEscapes) {
    const auto& c = GetParam();
    EXPECT_EQ(td::header_text_to_utf8(c.bytes), c.header);
    EXPECT_EQ(td::body_to_utf8(c.bytes, std::nullopt), c.body);
    EXPECT_EQ(td::body_to_utf8(c.bytes, ""), c.body) << "an empty label is no label";
}

// A row needs an escape that selects a Japanese set; ESC ( B alone, or a terminal colour code,
// leaves the text untouched. In the roman set 5C is the yen sign, hence ¥100. For 81 60 87 40 the
// body result keeps 60 and 40 as ASCII and replaces the other two bytes. A1 C1 C6 FC cannot be
// Shift_JIS, since FC is a lead byte with no trail byte after it, so the header is read as EUC-JP.
INSTANTIATE_TEST_SUITE_P(
    Cases, Unlabelled,
    ::testing::Values(
        SniffCase{"kanji", "Re: \x1b$B2q5D\x1b(B 2", "Re: 会議 2", "Re: 会議 2"},
        SniffCase{"jis_x0208_1978", "\x1b$@F|\x1b(B", "日", "日"},
        SniffCase{"roman_set", "\x1b(J\\100\x1b(B", "¥100", "¥100"},
        SniffCase{"halfwidth_katakana", "\x1b(I1\x1b(B", "ｱ", "ｱ"},
        SniffCase{"ascii_only_designation", "a\x1b(Bb", "a\x1b(Bb", "a\x1b(Bb"},
        SniffCase{"terminal_colours", "\x1b[1mbold", "\x1b[1mbold", "\x1b[1mbold"},
        SniffCase{"plain", "plain text", "plain text", "plain text"},
        SniffCase{"utf8", "日本", "日本", "日本"},
        // Undeclared 8-bit headers try Shift_JIS and EUC-JP; bodies do not.
        SniffCase{"shift_jis_header", "\x81\x60\x87\x40", "～①", "\uFFFD`\uFFFD@"},
        SniffCase{"euc_jp_header", "\xa1\xc1\xc6\xfc", "～日", "\uFFFD\uFFFD\uFFFD\uFFFD"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Unlabelled, ALabelIsNotSecondGuessed) {
    // Labelled text is read by its label, escapes or not.
    EXPECT_EQ(td::body_to_utf8("\x1b$BF|\x1b(B", "us-ascii"), "\x1b$BF|\x1b(B");
    EXPECT_EQ(td::body_to_utf8("\x1b$BF|\x1b(B", "iso-2022-jp"), "日");
    // An unknown label does not lose the body: unlike to_utf8, which returns nothing, this reads
    // it as UTF-8 and replaces the bad byte.
    EXPECT_EQ(td::body_to_utf8("a\xff", "x-no-such-charset"), "a\uFFFD");
}

}  // namespace
