// Raw RFC 822 parsing against small .eml fixtures: charsets, transfer encodings,
// split encoded words, file-name parameters, nested parts and attached messages.
#include <gtest/gtest.h>

#include <ostream>

#include <string>

#include "commands/sentences.h"
#include "core/mime/parse.h"
#include "support/temp_dir.h"

namespace mp = core::mime::parse;
using core::mime::address::Participant;

namespace {

// Reads one fixture and parses it. The checks are EXPECT because gtest's fatal assertions need a
// function that returns void. After a failure the caller gets a default message and goes on, so
// its own comparisons may fail too; the first failure, which prints the fixture name, is the one
// to look at.
mp::ParsedMessage parse_fixture(const std::string& name) {
    std::string raw = test::read_file(std::filesystem::path(QUILLORY_TEST_DATA) / "mime" / name);
    EXPECT_FALSE(raw.empty()) << name;
    auto parsed = mp::parse_raw_rfc822(raw);
    EXPECT_TRUE(parsed.has_value()) << name;
    return parsed.value_or(mp::ParsedMessage{});
}

// Puts a "\r" before each "\n", so "a\nb" becomes "a\r\nb". Pass bare "\n" only: a "\r" already
// there is not noticed, and "\r\n" would come out as "\r\r\n".
std::string crlf(std::string s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

struct BodyCase {
    const char* fixture;
    const char* subject;
    // std::nullopt means the message has no such body, which is a different result from an empty
    // string.
    std::optional<std::string> text;  // exact, CRLF line ends
    std::optional<std::string> html;
};

// gtest finds this by argument lookup and prints the fixture name in failures instead of the
// struct's bytes.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.fixture; }

class RawBodies : public ::testing::TestWithParam<BodyCase> {};

// The last three checks are the same for all rows, text_and_attached_message.eml among them: no
// listed attachment, a body that is available, and no date. A fixture that needs another answer to
// one of these cannot join the table and needs a test of its own.
TEST_P(RawBodies, DecodesSubjectAndBodies) {
    const auto& c = GetParam();
    auto m = parse_fixture(c.fixture);
    EXPECT_EQ(m.subject, c.subject);
    EXPECT_EQ(m.text, c.text);
    EXPECT_EQ(m.html, c.html);
    EXPECT_TRUE(m.attachments.empty());
    EXPECT_FALSE(m.body_unavailable);
    EXPECT_FALSE(m.date.has_value());
}

// In the rows that have a text body but no html of their own, the html column is that text,
// escaped and wrapped in <pre>. A message with html alone leaves text at nullopt; nothing is
// derived in that direction.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, RawBodies,
    ::testing::Values(
        // ① below arrives as a Microsoft extension inside ISO-2022-JP.
        BodyCase{"iso2022jp.eml", "会議のお知らせ",
                 crlf("お世話になっております。\n来週の会議は第２会議室です。\n① 議題\n"),
                 "<pre>" + crlf("お世話になっております。\n来週の会議は第２会議室です。\n① 議題\n") + "</pre>"},
        BodyCase{"shift_jis.eml", "お知らせ～①", crlf("①番の件～よろしく"), "<pre>" + crlf("①番の件～よろしく") + "</pre>"},
        BodyCase{"euc_jp.eml", "日本語の件名", crlf("東京都千代田区\n"), "<pre>" + crlf("東京都千代田区\n") + "</pre>"},
        // The label Korean mailers give, read as the CP949 superset (똠).
        BodyCase{"korean_ks_c_5601.eml", "안녕하세요 똠", crlf("한국어 똠\n"), "<pre>" + crlf("한국어 똠\n") + "</pre>"},
        // gb2312 labels GBK text (镕, and 0x80 for the euro sign).
        BodyCase{"gb2312_as_gbk.eml", "中文镕", crlf("中文镕 €\n"), "<pre>" + crlf("中文镕 €\n") + "</pre>"},
        // Big5 with a Hong Kong character.
        BodyCase{"big5_hkscs.eml", "中文啱", crlf("中文啱‧\n"), "<pre>" + crlf("中文啱‧\n") + "</pre>"},
        BodyCase{"utf8_base64_html.eml", "HTML", std::nullopt, "<p>こんにちは &amp; ようこそ</p>"},
        BodyCase{"subject_padding.eml", "Hello world", crlf("x\n"), "<pre>" + crlf("x\n") + "</pre>"},
        BodyCase{"rfc2231_filenames.eml", "files", "the real body", "<pre>the real body</pre>"},
        BodyCase{"nested_alternative.eml", "nested", "plain version",
                 "<p>html version <img src=\"cid:logo@x\"></p>"},
        BodyCase{"attached_message.eml", "Fwd: original", "転送された本文",
                 "<pre>転送された本文</pre>"},
        // The attached message is an attachment here: its html is not a body.
        BodyCase{"text_and_attached_message.eml", "see attached", "outer <text> & more",
                 "<pre>outer &lt;text&gt; &amp; more</pre>"}),
    [](const auto& info) {
        // Test names may hold just letters, digits and underscores, so "shift_jis.eml" becomes
        // "shift_jis_eml". Names must also be unique: two fixtures that differ in punctuation
        // alone would clash. The cast matters because isalnum is undefined for negative char
        // values.
        std::string n = info.param.fixture;
        for (auto& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// The characters here take three bytes each, nine columns as =XX escapes. A quoted-printable line
// holds at most 76 columns, so 25 escapes and the closing "=". 25 is not a multiple of three, so a
// full line breaks inside a character, and the bytes must be joined before they are read as UTF-8.
TEST(RawParse, QuotedPrintableSoftBreaksInsideCharacters) {
    auto m = parse_fixture("utf8_qp.eml");
    std::string want;
    for (int i = 0; i < 6; ++i) want += "日本語のテキスト、";
    want += "終わり\r\n";
    EXPECT_EQ(m.text, want);
}

// Blanks between two neighbouring encoded words are dropped, while the blank before the plain word
// "end" stays.
TEST(RawParse, EncodedWordsSplitAcrossWordsAndLines) {
    auto m = parse_fixture("split_words.eml");
    EXPECT_EQ(m.subject, "Re: テスト件名です続き end");
    EXPECT_EQ(m.from, (Participant{"鈴木一郎", "ichiro@example.jp"}));
    // Fatal, since the lines below index into the list.
    ASSERT_EQ(m.to.size(), 2u);
    EXPECT_EQ(m.to[0], (Participant{"Hello world", "hw@example.com"}));
    // The raw path leaves a missing name empty.
    EXPECT_EQ(m.to[1], (Participant{"", "plain@example.com"}));
    // The comma in "Doe, Jane" belongs to the name. Splitting the list after decoding the name
    // would give two entries here.
    ASSERT_EQ(m.cc.size(), 1u);
    EXPECT_EQ(m.cc[0], (Participant{"Doe, Jane", "jane@example.com"}));
    EXPECT_TRUE(m.reply_to.empty());
}

// ① is 0x87 0x40 in CP932 and has no place in plain Shift_JIS, so the subject tells the two tables
// apart.
TEST(RawParse, UndeclaredEightBitHeadersReadAsCp932) {
    auto m = parse_fixture("raw_8bit_headers.eml");
    EXPECT_EQ(m.subject, "①の件");
    EXPECT_EQ(m.from, (Participant{"佐藤花子", "hanako@example.jp"}));
}

TEST(RawParse, PreMimeIso2022JpIsRead) {
    // No MIME headers at all; the name's escapes hold "(" and must not reach
    // the address parser raw.
    auto m = parse_fixture("pre_mime_iso2022jp.eml");
    EXPECT_EQ(m.subject, "会議のお知らせ");
    EXPECT_EQ(m.from, (Participant{"山田太郎", "taro@example.jp"}));
    // These punctuation marks have different code points in Microsoft's table and in the plain JIS
    // one, U+FF5E against U+301C for the first. An editor that normalises this literal changes
    // what is being tested.
    EXPECT_EQ(m.text, crlf("お世話になっております。\n～－∥①\n"));
}

// 語 is E8 AA 9E in UTF-8. A fold after E8 or AA leaves an unfinished character, and that is what
// separates the two results: blank dropped in the first, kept in the second.
TEST(RawParse, FoldedUtf8Subjects) {
    // Folded inside 語: the fold's blank is no part of the text.
    EXPECT_EQ(parse_fixture("utf8_fold_inside_char.eml").subject, "日本語の件");
    // Folded between characters: unfolded as RFC 5322 says, blank kept.
    EXPECT_EQ(parse_fixture("utf8_fold_between_chars.eml").subject, "日本語の 件名");
}

TEST(RawParse, JapaneseSenderName) {
    auto m = parse_fixture("iso2022jp.eml");
    EXPECT_EQ(m.from, (Participant{"山田太郎", "taro@example.jp"}));
    ASSERT_EQ(m.to.size(), 1u);
    EXPECT_EQ(m.to[0].email, "hanako@example.jp");
}

// A group "Name: a, b;" adds its members to the list and its own name is dropped. A group with no
// members adds nothing, so cc ends up empty.
TEST(RawParse, GroupsKeepTheirMembers) {
    auto m = mp::parse_raw_rfc822(
        std::string_view("From: a@example.com\r\nTo: Team: x@example.com, \"Y\" <y@example.com>;\r\n"
                         "Cc: undisclosed-recipients:;\r\n\r\nbody\r\n"));
    ASSERT_TRUE(m);
    ASSERT_EQ(m->to.size(), 2u);
    EXPECT_EQ(m->to[0].email, "x@example.com");
    EXPECT_EQ(m->to[1], (Participant{"Y", "y@example.com"}));
    EXPECT_TRUE(m->cc.empty());
}

// The error is read after a fatal check, because error() has no meaning on a result that holds a
// message.
TEST(RawParse, EmptyInputIsAnError) {
    auto e = mp::parse_raw_rfc822(std::string_view(""));
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().is<mp::ParseError::RawParse>());
}

// Missing fields are no error, unlike input with no bytes at all: sender and subject take their
// empty values.
TEST(RawParse, HeadersWithoutBody) {
    auto m = mp::parse_raw_rfc822(std::string_view("X-Other: 1\r\n\r\n"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->from, Participant{});
    EXPECT_EQ(m->subject, "");
    // An implicit text/plain part with nothing in it.
    EXPECT_EQ(m->text, "");
    EXPECT_EQ(m->html, "<pre></pre>");
}

// The body has no closing line end, so its length is exactly body_bytes and a test can sit right
// on the limit.
std::string big_message(const char* type, std::size_t body_bytes) {
    std::string s = std::string("From: a@example.com\r\nSubject: big\r\nContent-Type: ") + type +
                    "; charset=utf-8\r\n\r\n";
    s.append(body_bytes, 'a');
    return s;
}

TEST(RawParse, BodyLimitAdmitsExactlyTwoMebibytes) {
    auto at = mp::parse_raw_rfc822(big_message("text/plain", mp::kTextBodyLimit));
    ASSERT_TRUE(at);
    ASSERT_TRUE(at->text);
    EXPECT_EQ(at->text->size(), mp::kTextBodyLimit);

    // One byte more, this time as html: the notice takes the place of the html, and text stays
    // unset instead of getting a notice too.
    auto over = mp::parse_raw_rfc822(big_message("text/html", mp::kTextBodyLimit + 1));
    ASSERT_TRUE(over);
    EXPECT_EQ(over->html, std::string(commands::sentences::mime::BODY_OMITTED_NOTICE));
    EXPECT_FALSE(over->text.has_value());
}

TEST(RawParse, DecodedTextOverLimitIsOmitted) {
    // 1.5 MiB of Shift_JIS kana grows past 2 MiB as UTF-8.
    std::string s = "From: a@example.com\r\nContent-Type: text/plain; charset=Shift_JIS\r\n\r\n";
    // 786,432 characters of two bytes are 1,572,864 bytes, under the limit of 2,097,152. At three
    // bytes each in UTF-8 they become 2,359,296, over it.
    for (int i = 0; i < 786432; ++i) s += "\x82\xa0";  // あ
    auto m = mp::parse_raw_rfc822(s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, std::string(commands::sentences::mime::BODY_OMITTED_NOTICE));
    // Pins the notice's length in bytes, so a change to its wording has to be made here as well.
    EXPECT_EQ(commands::sentences::mime::BODY_OMITTED_NOTICE.size(), 93u);
}

// An address without a display name takes its name from the comment in parentheses. The comma
// inside the second comment must not split the list, hence one entry in to.
TEST(RawParse, CommentNamesABareSender) {
    auto m = mp::parse_raw_rfc822(std::string_view(
        "From: root@host.example (Cron Daemon)\r\nTo: ops@example.com (Ops, night shift)\r\n\r\nbody\r\n"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->from, (Participant{"Cron Daemon", "root@host.example"}));
    EXPECT_EQ(m->to, (std::vector<Participant>{{"Ops, night shift", "ops@example.com"}}));
}

// name becomes the gtest name unchanged, so it needs letters, digits and underscores, and must be
// unique.
struct TextCase {
    const char* name;
    // Owns its bytes, because several rows build the message from a temporary concatenation.
    std::string raw;
    std::optional<std::string> text;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class RawText : public ::testing::TestWithParam<TextCase> {};

TEST_P(RawText, ReadsTheBody) {
    auto m = mp::parse_raw_rfc822(GetParam().raw);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, GetParam().text);
}

// Ends just after the first boundary line, so a case goes on directly with the headers of its
// first part and must close with "--b--".
const std::string kMixedHead = "From: a@example.com\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n";

// Single-part bodies keep their last line end ("hello\r\n"). In a multipart the CRLF before a
// boundary belongs to the boundary, so the same kind of text comes out as "outer".
INSTANTIATE_TEST_SUITE_P(
    Cases, RawText,
    ::testing::Values(
        // A Content-Type that cannot be read is plain text, in the charset it names.
        TextCase{"type_without_subtype", "Content-Type: text; charset=us-ascii\r\n\r\nhello\r\n", "hello\r\n"},
        TextCase{"empty_type", "Content-Type:\r\n\r\nhello\r\n", "hello\r\n"},
        TextCase{"empty_subtype_with_charset",
                 "Content-Type: text/; charset=iso-2022-jp\r\n\r\n\x1b$B$3$s$K$A$O\x1b(B\r\n", "こんにちは\r\n"},
        TextCase{"readable_other_type_is_no_body", "Content-Type: application/pdf\r\n\r\n%PDF\r\n", std::nullopt},
        // An inline text part is text to read even when it carries a file name.
        TextCase{"inline_text_with_file_name",
                 kMixedHead + "Content-Type: text/plain; charset=utf-8\r\n"
                              "Content-Disposition: inline; filename=\"note.txt\"\r\n\r\nthe note\r\n--b--\r\n",
                 "the note"},
        TextCase{"attached_text_with_file_name",
                 kMixedHead + "Content-Type: text/plain\r\nContent-Disposition: attachment; filename=\"a.txt\"\r\n\r\n"
                              "not a body\r\n--b--\r\n",
                 std::nullopt},
        // The message's own body comes before the one of a message attached to it.
        TextCase{"own_text_after_attached_message",
                 kMixedHead + "Content-Type: message/rfc822\r\n\r\nSubject: in\r\n\r\ninner\r\n--b\r\n"
                              "Content-Type: text/plain\r\n\r\nouter\r\n--b--\r\n",
                 "outer"},
        TextCase{"attached_message_as_only_content",
                 kMixedHead + "Content-Type: message/rfc822\r\n\r\nSubject: in\r\n\r\ninner\r\n--b--\r\n", "inner"}),
    [](const auto& info) { return std::string(info.param.name); });

// The html of the attached message must not be picked up just because the outer message has none;
// html is made from the outer text instead.
TEST(RawParse, AttachedHtmlNeverBeatsOwnText) {
    auto m = mp::parse_raw_rfc822(kMixedHead + "Content-Type: text/plain\r\n\r\nouter\r\n--b\r\n"
                                               "Content-Type: message/rfc822\r\n\r\nContent-Type: text/html\r\n\r\n"
                                               "<p>inner</p>\r\n--b--\r\n");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, "outer");
    EXPECT_EQ(m->html, "<pre>outer</pre>");
}

// The raw body, 2,400,000 bytes, is over the limit of 2,097,152 while its decoded text is under
// it. A size check before decoding would wrongly omit this body.
TEST(RawParse, BodyLimitCountsDecodedText) {
    // 2.4 MB of UTF-16 that reads as 1.2 MB of text.
    std::string s = "From: a@example.com\r\nContent-Type: text/plain; charset=utf-16le\r\n\r\n";
    // The length is given because a string built from the bare literal would stop at the zero
    // byte.
    for (int i = 0; i < 1'200'000; ++i) s += std::string("a\0", 2);
    auto m = mp::parse_raw_rfc822(s);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->text);
    EXPECT_EQ(*m->text, std::string(1'200'000, 'a'));
}

}  // namespace
