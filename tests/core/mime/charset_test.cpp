// Charset labels and the legacy decoders: every East Asian label spelling with
// a short text, one reading of JIS X 0208 under the three Japanese encodings,
// and how each decoder recovers from bad bytes.
#include <gtest/gtest.h>

#include <ostream>

#include "core/mime/charset.h"
#include "core/mime/charset_internal.h"
#include "core/mime/text_decode.h"
#include "core/mime/text_decode_internal.h"

namespace cs = core::mime::charset;
namespace td = core::mime::text_decode;
using cs::Encoding;

namespace {

// One label with the bytes sent under it and the UTF-8 text they must give.
struct LabelCase {
    const char* label;
    std::string bytes;
    const char* want;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of its
// struct. Without it a failure would print the raw bytes of the object.
void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.label; }

class LabelledText : public ::testing::TestWithParam<LabelCase> {};

// Goes through the mail-level to_utf8, which accepts more labels than the encoding table beneath
// it: "cp932" decodes here, while encoding_for_label refuses it further down.
TEST_P(LabelledText, DecodesByTheLabelTable) {
    auto out = td::to_utf8(GetParam().bytes, GetParam().label);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, GetParam().want);
}

// Korean: 똠 (0x8C63) exists only in the CP949 superset. Chinese: 镕 (0xE946)
// only in GBK, 0x80 is the euro sign; 啱 (0x95DA) only in HKSCS, 0xA145 is
// U+2027 as Windows reads it.
const std::string kKorean = "\xc7\xd1\xb1\xb9\xbe\xee \x8c\x63";
// Read as d6d0 中, cec4 文, e946 镕, 80 €. The gb2312 and gb18030 labels must give the same text, so
// neither may fall back to a narrower table.
const std::string kGbk = "\xd6\xd0\xce\xc4\xe9\x46\x80";
const std::string kBig5 = "\xa4\xa4\xa4\xe5\x95\xda\xa1\x45";
const std::string kSjis = "\x93\xfa\x96\x7b\x8c\xea";
const std::string kEucJp = "\xc6\xfc\xcb\xdc\xb8\xec";
// The same three characters as the two strings above. F| is 46 7c, and setting the high bit of
// both bytes gives c6 fc, the first pair of the EUC-JP form. The escapes switch to two-byte text
// and back to ASCII.
const std::string kJis = "\x1b$BF|K\\8l\x1b(B";

INSTANTIATE_TEST_SUITE_P(
    Labels, LabelledText,
    ::testing::Values(LabelCase{"ks_c_5601-1987", kKorean, "한국어 똠"}, LabelCase{"KS_C_5601-1987", kKorean, "한국어 똠"},
                      LabelCase{"ks_c_5601-1989", kKorean, "한국어 똠"}, LabelCase{"ksc5601", kKorean, "한국어 똠"},
                      LabelCase{"ksc_5601", kKorean, "한국어 똠"}, LabelCase{"windows-949", kKorean, "한국어 똠"},
                      LabelCase{"euc-kr", kKorean, "한국어 똠"}, LabelCase{"korean", kKorean, "한국어 똠"},
                      LabelCase{"csksc56011987", kKorean, "한국어 똠"}, LabelCase{" EUC-KR\t", kKorean, "한국어 똠"},
                      LabelCase{"gb2312", kGbk, "中文镕€"}, LabelCase{"GB2312", kGbk, "中文镕€"},
                      LabelCase{"x-gbk", kGbk, "中文镕€"}, LabelCase{"gbk", kGbk, "中文镕€"},
                      LabelCase{"gb_2312-80", kGbk, "中文镕€"}, LabelCase{"chinese", kGbk, "中文镕€"},
                      LabelCase{"csgb2312", kGbk, "中文镕€"}, LabelCase{"gb18030", kGbk, "中文镕€"},
                      LabelCase{"big5", kBig5, "中文啱‧"}, LabelCase{"Big5", kBig5, "中文啱‧"},
                      LabelCase{"big5-hkscs", kBig5, "中文啱‧"}, LabelCase{"cn-big5", kBig5, "中文啱‧"},
                      LabelCase{"x-x-big5", kBig5, "中文啱‧"}, LabelCase{"csbig5", kBig5, "中文啱‧"},
                      LabelCase{"shift_jis", kSjis, "日本語"}, LabelCase{"Shift_JIS", kSjis, "日本語"},
                      LabelCase{"x-sjis", kSjis, "日本語"}, LabelCase{"windows-31j", kSjis, "日本語"},
                      LabelCase{"ms_kanji", kSjis, "日本語"}, LabelCase{"shift-jis", kSjis, "日本語"},
                      LabelCase{"sjis", kSjis, "日本語"}, LabelCase{"csshiftjis", kSjis, "日本語"},
                      LabelCase{"ms932", kSjis, "日本語"}, LabelCase{"cp932", kSjis, "日本語"},
                      LabelCase{"euc-jp", kEucJp, "日本語"}, LabelCase{"x-euc-jp", kEucJp, "日本語"},
                      LabelCase{"cseucpkdfmtjapanese", kEucJp, "日本語"}, LabelCase{"EUC-JP", kEucJp, "日本語"},
                      LabelCase{"iso-2022-jp", kJis, "日本語"}, LabelCase{"csiso2022jp", kJis, "日本語"},
                      LabelCase{"ISO-2022-JP", kJis, "日本語"}, LabelCase{"iso-2022-jp-2", kJis, "日本語"}),
    [](const auto& info) {
        // GoogleTest accepts just letters, digits and underscores in these names and needs them to
        // be unique. "shift_jis" and "shift-jis" become equal after the replacement, so the index
        // is appended to keep them apart.
        std::string n = info.param.label;
        for (auto& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n + "_" + std::to_string(info.index);
    });

// One text in three byte forms. JIS code 2141 is "!A" between escapes, a1 c1 in EUC-JP (each byte
// plus 0x80) and 81 60 in Shift_JIS.
struct JisCase {
    const char* name;
    std::string iso2022jp;
    std::string shift_jis;
    std::string euc_jp;
    const char* want;
};

void PrintTo(const JisCase& c, std::ostream* os) { *os << c.name; }

class OneReading : public ::testing::TestWithParam<JisCase> {};

// The message's other characters never change how a code reads.
TEST_P(OneReading, SameCodePointsUnderEveryJapaneseEncoding) {
    // Fail mode gives no value at the first bad byte, so a match also shows that nothing was
    // replaced on the way.
    const auto& c = GetParam();
    EXPECT_EQ(cs::decode(c.iso2022jp, Encoding::Iso2022Jp, cs::Errors::Fail), c.want) << "ISO-2022-JP";
    EXPECT_EQ(cs::decode(c.shift_jis, Encoding::ShiftJis, cs::Errors::Fail), c.want) << "Shift_JIS";
    EXPECT_EQ(cs::decode(c.euc_jp, Encoding::EucJp, cs::Errors::Fail), c.want) << "EUC-JP";
}

// These are the Windows readings: 2141 is the fullwidth tilde U+FF5E, where other JIS tables give
// the wave dash U+301C. Literals such as "\x60" "b" are split because a hex escape takes in each
// hex digit that follows, and the b would become part of it.
INSTANTIATE_TEST_SUITE_P(
    Codes, OneReading,
    ::testing::Values(
        JisCase{"x2141_fullwidth_tilde", "\x1b$B!A\x1b(B", "\x81\x60", "\xa1\xc1", "\uFF5E"},
        JisCase{"x215D_fullwidth_hyphen_minus", "\x1b$B!]\x1b(B", "\x81\x7c", "\xa1\xdd", "\uFF0D"},
        JisCase{"x2142_parallel_to", "\x1b$B!B\x1b(B", "\x81\x61", "\xa1\xc2", "\u2225"},
        // Beside an NEC row-13 character the tilde reads the same.
        JisCase{"x2141_with_nec_circled_one", "\x1b$B!A-!\x1b(B", "\x81\x60\x87\x40", "\xa1\xc1\xad\xa1", "\uFF5E\u2460"},
        // NEC-selected IBM row 89.
        JisCase{"x7921_ibm_row", "\x1b$By!\x1b(B", "\xed\x40", "\xf9\xa1", "纊"},
        JisCase{"text_around", "a\x1b$B!A\x1b(Bb", "a\x81\x60" "b", "a\xa1\xc1" "b", "a\uFF5E" "b"}),
    [](const auto& info) { return std::string(info.param.name); });

// Names the encoding directly, so these cases test the decoders without any label lookup.
struct DecodeCase {
    const char* name;
    Encoding encoding;
    std::string bytes;
    const char* want;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class Decoders : public ::testing::TestWithParam<DecodeCase> {};

// In Replace mode an error becomes U+FFFD and decoding goes on. What the cases fix is how many
// bytes each error uses up, since that decides whether the text behind it is read correctly.
TEST_P(Decoders, ReadAndRecover) {
    const auto& c = GetParam();
    EXPECT_EQ(cs::decode(c.bytes, c.encoding, cs::Errors::Replace), c.want);
}

// Some results traced: GB18030 81 30 followed by "A" gives one U+FFFD for 81, then "0" and "A" are
// read again. In UTF-16 a leading fe ff wins over the little-endian encoding asked for, and d83d
// de00 then joins to U+1F600. An odd last byte gives one U+FFFD. In UTF-8, ff and the cut-off pair
// e3 81 give three, one per byte. The UTF-16 strings carry explicit lengths because they contain
// NULs.
INSTANTIATE_TEST_SUITE_P(
    Cases, Decoders,
    ::testing::Values(
        // A bad pair with an ASCII trail gives the ASCII byte back.
        DecodeCase{"sjis_ascii_trail_read_again", Encoding::ShiftJis, "\x81 A", "\uFFFD A"},
        DecodeCase{"sjis_lead_at_end", Encoding::ShiftJis, "a\x81", "a\uFFFD"},
        DecodeCase{"sjis_halfwidth_and_0x80", Encoding::ShiftJis, "\xb1\x80\\~", "\uFF71\u0080\\~"},
        DecodeCase{"sjis_user_defined_area", Encoding::ShiftJis, "\xf0\x40\xf9\xfc", "\uE000\uE757"},
        DecodeCase{"sjis_ibm_extension", Encoding::ShiftJis, "\xfa\x40", "\u2170"},
        DecodeCase{"eucjp_halfwidth_kana", Encoding::EucJp, "\x8e\xb1", "\uFF71"},
        DecodeCase{"eucjp_jis0212", Encoding::EucJp, "\x8f\xb0\xa1", "丂"},
        DecodeCase{"eucjp_bad_third_byte", Encoding::EucJp, "\x8f\xb0" "a", "\uFFFD" "a"},
        // A bad pair with a non-ASCII trail spends both bytes: no false
        // character from a trail read as a lead.
        DecodeCase{"euckr_bad_pair_spends_both", Encoding::EucKr, "\xa2\xf0\xb0\xa1", "\uFFFD가"},
        DecodeCase{"euckr_bad_trail", Encoding::EucKr, "\xa1\xff\xb0\xa1", "\uFFFD가"},
        DecodeCase{"euckr_postal_mark", Encoding::EucKr, "\xa2\xe8", "\u327E"},
        DecodeCase{"big5_0x80_is_an_error", Encoding::Big5, "\x80" "a", "\uFFFD" "a"},
        DecodeCase{"big5_letter_with_mark", Encoding::Big5, "\x88\x62\x88\xa5", "\u00CA\u0304\u00EA\u030C"},
        DecodeCase{"big5_windows_and_hkscs_readings", Encoding::Big5, "\xa3\xe1\xa2\xcc\xf9\xfe\xc6\xa1",
                   "\u20AC\u5341\uFFED\u2460"},
        DecodeCase{"gbk_euro_and_ideographic_space", Encoding::Gbk, "\x80\xa3\xa0", "\u20AC\u3000"},
        DecodeCase{"gbk_private_use_kept", Encoding::Gbk, "\xfe\x51\xfe\x59", "\uE816\u9FB4"},
        DecodeCase{"gb18030_four_byte", Encoding::Gb18030, "\x81\x30\x81\x30\x84\x31\xa4\x39\x95\x32\x82\x36",
                   "\u0080\uFFFF\U00020000"},
        DecodeCase{"gb18030_bad_third_byte_read_again", Encoding::Gb18030, "\x81\x30" "A", "\uFFFD" "0A"},
        DecodeCase{"gb18030_cut_short", Encoding::Gb18030, "a\x81\x30\x81", "a\uFFFD"},
        DecodeCase{"gb18030_beyond_the_planes", Encoding::Gb18030, "\xe3\x32\x9a\x36", "\uFFFD"},
        DecodeCase{"jis_roman_yen_and_overline", Encoding::Iso2022Jp, "\x1b(J\\~\x1b(B\\~", "\u00A5\u203E\\~"},
        DecodeCase{"jis_halfwidth_katakana", Encoding::Iso2022Jp, "\x1b(I1\x1b(B", "\uFF71"},
        DecodeCase{"jis_x0208_1978_designation", Encoding::Iso2022Jp, "\x1b$@F|\x1b(B", "日"},
        // Not a designation: ESC is the error and the bytes after it are text.
        DecodeCase{"jis_unknown_escape", Encoding::Iso2022Jp, "\x1b$Aa", "\uFFFD$Aa"},
        DecodeCase{"jis_eight_bit_byte", Encoding::Iso2022Jp, "a\x80" "b", "a\uFFFD" "b"},
        DecodeCase{"jis_lone_lead_before_escape", Encoding::Iso2022Jp, "\x1b$BF\x1b(Ba", "\uFFFD" "a"},
        // Mail allowances: redundant escapes (as joined encoded words give)
        // and line breaks left inside a two-byte run.
        DecodeCase{"jis_escape_after_escape", Encoding::Iso2022Jp, "\x1b$BF|\x1b(B\x1b$BK\\\x1b(B", "日本"},
        DecodeCase{"jis_line_break_in_kanji", Encoding::Iso2022Jp, "\x1b$BF|\r\nK\\\x1b(B", "日\r\n本"},
        DecodeCase{"windows1252_c1_and_quotes", Encoding::Windows1252, "\x80\x81\x93\xe9", "\u20AC\u0081\u201C\u00E9"},
        DecodeCase{"windows1253_hole", Encoding::Windows1253, "\xaa\xe1", "\uFFFD\u03B1"},
        DecodeCase{"koi8u_short_u", Encoding::Koi8U, "\xae\xbe", "\u045E\u040E"},
        DecodeCase{"utf16le_without_mark", Encoding::Utf16Le, std::string("A\0B\x30", 4), "A\u3042"},
        DecodeCase{"utf16_mark_decides", Encoding::Utf16Le, std::string("\xfe\xff\0A\xd8\x3d\xde\x00", 8),
                   "A\U0001F600"},
        DecodeCase{"utf16_unpaired_surrogate", Encoding::Utf16Le, std::string("\x3d\xd8" "A\0\0", 5),
                   "\uFFFDA\uFFFD"},
        DecodeCase{"x_user_defined", Encoding::XUserDefined, "a\x80\xff", "a\uF780\uF7FF"},
        DecodeCase{"replacement", Encoding::Replacement, "abc", "\uFFFD"},
        DecodeCase{"utf8_kept_lossy", Encoding::Utf8, "a\xff\xe3\x81" "b", "a\uFFFD\uFFFD\uFFFD" "b"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first two inputs are also in the Replace cases above, where they decode with a U+FFFD. Here
// the same error leaves no value.
TEST(Decoders, FailModeStopsAtTheFirstError) {
    EXPECT_FALSE(cs::decode("\x81 A", Encoding::ShiftJis, cs::Errors::Fail));
    EXPECT_FALSE(cs::decode("\x1b$Aa", Encoding::Iso2022Jp, cs::Errors::Fail));
    EXPECT_FALSE(cs::decode("abc", Encoding::Replacement, cs::Errors::Fail));
    // The replacement encoding reports an error for content, so with no bytes there is none and
    // the result is an empty string, not a missing one.
    EXPECT_EQ(cs::decode("", Encoding::Replacement, cs::Errors::Fail), "");
    EXPECT_EQ(cs::decode("\x82\xa0", Encoding::ShiftJis, cs::Errors::Fail), "あ");
}

TEST(LabelTable, CaseAndAsciiWhiteSpaceIgnored) {
    // Form feed, space and CRLF around the label are stripped, and case is ignored.
    EXPECT_EQ(cs::encoding_for_label("\f KS_C_5601-1987\r\n"), Encoding::EucKr);
    EXPECT_EQ(cs::encoding_for_label("Windows-31J"), Encoding::ShiftJis);
    EXPECT_EQ(cs::encoding_for_label("US-ASCII"), Encoding::Windows1252);
    EXPECT_EQ(cs::encoding_for_label("latin1"), Encoding::Windows1252);
    // The label is known but maps to the encoding that yields no real text, which differs from an
    // unknown label, where no value is returned.
    EXPECT_EQ(cs::encoding_for_label("ISO-2022-KR"), Encoding::Replacement);
    // Not labels of the table (mail's own aliases live above it).
    EXPECT_FALSE(cs::encoding_for_label("cp932"));
    EXPECT_FALSE(cs::encoding_for_label("utf-7"));
    // Labels must match whole; a known label with something behind it is not accepted.
    EXPECT_FALSE(cs::encoding_for_label("shift_jis2"));
    EXPECT_FALSE(cs::encoding_for_label(""));
    EXPECT_EQ(cs::encoding_name(Encoding::EucKr), "EUC-KR");
}

TEST(LabelTable, WesternLabelsReadAsWindows1252) {
    // The standard reads both as windows-1252, so quotes from Windows mailers
    // survive a Latin-1 label.
    EXPECT_EQ(td::to_utf8("\x93hi\x94", "iso-8859-1"), "\u201Chi\u201D");
    // The byte e9 lies outside ASCII, yet it is read as é and not replaced, since the us-ascii
    // label also means windows-1252.
    EXPECT_EQ(td::to_utf8("caf\xe9", "us-ascii"), "café");
}

TEST(LabelTable, ReplacementLabelsStillReadWhereIconvCan) {
    // The table gives Replacement for this label, yet to_utf8 returns the real text. After the
    // shift byte 0e, GQ is 47 51, the seven-bit form of c7 d1, which is the first character of the
    // Korean sample above.
    EXPECT_EQ(td::to_utf8("\x1b$)C\x0eGQ\x0f", "iso-2022-kr"), "한");
    // This label names no real charset, so the whole text collapses into one U+FFFD, not one per
    // byte.
    EXPECT_EQ(td::to_utf8("abc", "replacement"), "\uFFFD");
}

// Recognises Japanese text by its escapes, with no label to go by, so the cases that must be
// refused matter as much as those accepted.
TEST(Iso2022JpEscapes, OnlyJisDesignationsInSevenBitText) {
    EXPECT_TRUE(cs::has_iso2022jp_escapes("a \x1b$B$\"\x1b(B"));
    EXPECT_TRUE(cs::has_iso2022jp_escapes("\x1b$@$\""));
    EXPECT_TRUE(cs::has_iso2022jp_escapes("\x1b(J\\"));
    EXPECT_TRUE(cs::has_iso2022jp_escapes("\x1b(I1"));
    // A return to ASCII alone proves nothing, as no other character set was selected before it.
    EXPECT_FALSE(cs::has_iso2022jp_escapes("\x1b(B plain"));
    EXPECT_FALSE(cs::has_iso2022jp_escapes("\x1b[1mbold\x1b[0m"));
    // The designation is valid, but the bytes behind it have the high bit set. ISO-2022-JP is a
    // seven-bit encoding, so one such byte rules the whole text out.
    EXPECT_FALSE(cs::has_iso2022jp_escapes("\x1b$B$\"\x1b(B \xe3\x81\x82"));
    // The escape ends before the byte that would name a character set, so it must be refused
    // without reading past the end.
    EXPECT_FALSE(cs::has_iso2022jp_escapes("\x1b$"));
}

}  // namespace
