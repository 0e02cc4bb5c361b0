// Gmail API message records: the part walk, body limits, attachments, address
// lists, and the strict Base64 decoding of body data.
#include <gtest/gtest.h>

#include <ostream>

#include <limits>

#include "commands/sentences.h"
#include "core/mime/parse.h"
#include "core/mime/parse_internal.h"
#include "gmail_json.h"

namespace mp = core::mime::parse;
using core::mime::address::Participant;
using nlohmann::json;
using test::gmail_json::b64url;

namespace {

// A std::string, so that rows can join it with + and compare it with optional strings.
const std::string kOmittedNotice(commands::sentences::mime::BODY_OMITTED_NOTICE);

// size is the byte count before encoding: hi gives size 2 and data aGk. Content may hold any bytes
// because it is encoded, but header values go into the JSON as they are and must be valid UTF-8,
// or dump() throws. The default for headers is an explicit empty array, since a plain json value
// would be null.
json leaf(const std::string& type, const std::string& content, json headers = json::array()) {
    return {{"mimeType", type},
            {"headers", headers},
            {"body", {{"size", content.size()}, {"data", b64url(content)}}}};
}

// The container has neither body nor headers. Callers pass parts through json::array, so that a
// brace list is not taken for an object.
json multi(const std::string& type, json parts) { return {{"mimeType", type}, {"parts", parts}}; }

json hdr(const std::string& name, const std::string& value) { return {{"name", name}, {"value", value}}; }

// The payload is written out as text and read back by the record decoder, so a row also covers
// what the decoder makes of its fields.
mp::ParsedMessage parse(json payload) {
    return mp::parse_gmail_message(test::gmail_json::message_from(json{{"id", "m"}, {"payload", payload}}.dump()));
}

// One payload with the bodies expected from it. A text or html of nullopt means that no such body
// was found, which differs from an empty one.
struct WalkCase {
    // Used by the lambda at the end of the table as the test's name, so it must be unique there
    // and hold just letters, digits and underscores.
    const char* name;
    json payload;
    std::optional<std::string> text;
    std::optional<std::string> html;
    // True when a text part has content that could not be read and no body was found in its place.
    // It is false when the part declares size 0 or when HTML was found beside it.
    bool body_unavailable;
    std::size_t attachments;
};

// GoogleTest finds this by the namespace of its argument and prints the row's name in place of the
// raw contents.
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class GmailWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(GmailWalk, PicksBodies) {
    const auto& c = GetParam();
    auto m = parse(c.payload);
    EXPECT_EQ(m.text, c.text);
    EXPECT_EQ(m.html, c.html);
    EXPECT_EQ(m.body_unavailable, c.body_unavailable);
    EXPECT_EQ(m.attachments.size(), c.attachments);
}

// The escape $B switches to two-byte Japanese characters and (B back to ASCII. All bytes are below
// 0x80, so the text is valid UTF-8 too, and a reader without a charset has to notice the escapes.
std::string iso2022jp_konnichiwa() { return "\x1b$B$3$s$K$A$O\x1b(B"; }  // こんにちは

// Text and HTML are picked separately, the first of each kind in part order. With no HTML, the
// text is wrapped in pre. Bodies of an attached message fill in just the kinds the outer message
// lacks, even when they stand before its own. A declared size of 8388609 is one over four times
// 2097152, so the data is not decoded and the notice is shown; 2097153 is below that bound, so the
// data is decoded and turns out short.
INSTANTIATE_TEST_SUITE_P(
    Cases, GmailWalk,
    ::testing::Values(
        WalkCase{"mixed_text_then_alternative",
                 multi("multipart/mixed", json::array({leaf("text/plain", "first"),
                                                      multi("multipart/alternative",
                                                            json::array({leaf("text/plain", "alt text"),
                                                                         leaf("text/html", "<b>alt</b>")}))})),
                 "first", "<b>alt</b>", false, 0},
        WalkCase{"capitalised_type_with_legacy_charset",
                 leaf("Text/HTML; charset=ISO-2022-JP", iso2022jp_konnichiwa()), std::nullopt, "こんにちは", false, 0},
        WalkCase{"charset_from_content_type_header",
                 leaf("text/plain", "\x87\x40\x81\x60", json::array({hdr("Content-Type", "text/plain; charset=\"Shift_JIS\"")})),
                 "①～", "<pre>①～</pre>", false, 0},
        WalkCase{"no_charset_iso2022jp_read", leaf("text/plain", iso2022jp_konnichiwa()), "こんにちは",
                 "<pre>こんにちは</pre>", false, 0},
        WalkCase{"no_charset_reads_utf8_lossy", leaf("text/plain", "a\xff"), "a\xEF\xBF\xBD",
                 "<pre>a\xEF\xBF\xBD</pre>", false, 0},
        WalkCase{"text_attachment_is_not_body",
                 multi("multipart/mixed",
                       json::array({json{{"mimeType", "text/plain"},
                                         {"filename", "notes.txt"},
                                         {"headers", json::array({hdr("Content-Disposition", "attachment; filename=notes.txt")})},
                                         {"body", {{"attachmentId", "A1"}, {"size", 10}}}},
                                    leaf("text/html", "<p>x</p>")})),
                 std::nullopt, "<p>x</p>", false, 1},
        WalkCase{"inline_text_with_cid_stays_body",
                 leaf("text/plain", "inline body",
                      json::array({hdr("Content-Disposition", "inline"), hdr("Content-ID", "<t@x>")})),
                 "inline body", "<pre>inline body</pre>", false, 0},
        WalkCase{"pdf_without_name_or_id_ignored", leaf("application/pdf", "%PDF"), std::nullopt, std::nullopt, false, 0},
        WalkCase{"text_by_reference_sets_unavailable",
                 json{{"mimeType", "text/plain"}, {"body", {{"attachmentId", "B"}, {"size", 1200}}}}, std::nullopt,
                 std::nullopt, true, 0},
        WalkCase{"text_by_reference_size_zero",
                 json{{"mimeType", "text/plain"}, {"body", {{"attachmentId", "B"}, {"size", 0}}}}, std::nullopt,
                 std::nullopt, false, 0},
        WalkCase{"undecodable_text_sets_unavailable",
                 json{{"mimeType", "text/plain"}, {"body", {{"size", 5}, {"data", "!!!!"}}}}, std::nullopt, std::nullopt,
                 true, 0},
        WalkCase{"missing_text_but_html_found",
                 multi("multipart/alternative",
                       json::array({json{{"mimeType", "text/plain"}, {"body", {{"attachmentId", "B"}, {"size", 9}}}},
                                    leaf("text/html", "<i>h</i>")})),
                 std::nullopt, "<i>h</i>", false, 0},
        // The limit counts decoded text; undecoded bytes past four times it are not decoded.
        WalkCase{"declared_over_limit_not_decoded",
                 json{{"mimeType", "text/plain"}, {"body", {{"size", 8388609}, {"data", "!"}}}}, kOmittedNotice,
                 "<pre>" + kOmittedNotice + "</pre>", false, 0},
        WalkCase{"declared_over_text_limit_decoded",
                 json{{"mimeType", "text/plain"}, {"body", {{"size", 2097153}, {"data", b64url("short")}}}}, "short",
                 "<pre>short</pre>", false, 0},
        WalkCase{"first_body_wins_after_alternative",
                 multi("multipart/mixed",
                       json::array({multi("multipart/alternative", json::array({leaf("text/html", "<p>1</p>")})),
                                    leaf("text/html", "<p>2</p>"), leaf("text/plain", "later")})),
                 "later", "<p>1</p>", false, 0},
        // The message's own text is shown, not the HTML of the message attached to it.
        WalkCase{"attached_html_never_beats_own_text",
                 multi("multipart/mixed",
                       json::array({leaf("text/plain", "outer"),
                                    json{{"mimeType", "message/rfc822"},
                                         {"body",
                                          {{"data", b64url("Subject: inner\r\nContent-Type: text/html\r\n\r\n<p>in</p>")}}}}})),
                 "outer", "<pre>outer</pre>", false, 0},
        WalkCase{"attached_message_as_only_content",
                 multi("multipart/mixed",
                       json::array({json{{"mimeType", "message/rfc822"},
                                         {"body",
                                          {{"data", b64url("Subject: inner\r\nContent-Type: text/html\r\n\r\n<p>in</p>")}}}}})),
                 std::nullopt, "<p>in</p>", false, 0},
        // Gmail gives an attached message's parts as the part's children; the
        // message's own body after them still comes first.
        WalkCase{"own_body_after_attached_parts",
                 multi("multipart/mixed",
                       json::array({multi("message/rfc822",
                                          json::array({multi("multipart/alternative",
                                                             json::array({leaf("text/plain", "inner"),
                                                                          leaf("text/html", "<p>inner</p>")}))})),
                                    leaf("text/plain", "outer")})),
                 "outer", "<pre>outer</pre>", false, 0},
        // Each kind the message lacks may come from the attached message.
        WalkCase{"attached_text_beside_own_html",
                 multi("multipart/mixed",
                       json::array({multi("message/rfc822", json::array({leaf("text/plain", "inner")})),
                                    leaf("text/html", "<p>own</p>")})),
                 "inner", "<p>own</p>", false, 0},
        WalkCase{"digest_first_attached_message_wins",
                 multi("multipart/digest",
                       json::array({multi("message/rfc822", json::array({leaf("text/html", "<p>1</p>")})),
                                    multi("message/rfc822", json::array({leaf("text/html", "<p>2</p>"),
                                                                         leaf("text/plain", "2")}))})),
                 "2", "<p>1</p>", false, 0},
        WalkCase{"unicode_space_around_type", leaf("\u00a0Text/HTML\u3000; charset=utf-8", "<p>x</p>"),
                 std::nullopt, "<p>x</p>", false, 0},
        WalkCase{"malformed_attached_message_ignored",
                 multi("multipart/mixed", json::array({json{{"mimeType", "message/rfc822"}, {"body", {{"data", "***"}}}}})),
                 std::nullopt, std::nullopt, false, 0},
        WalkCase{"no_mime_type_with_attachment_id",
                 json{{"body", {{"attachmentId", "X"}, {"size", 3}}}}, std::nullopt, std::nullopt, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The record is built by hand, with no payload at all. The id is set but does not reach the
// result, which equals a default one.
TEST(GmailMessage, NoPayloadGivesEmptyResult) {
    core::records::types::Message m;
    m.id = "x";
    EXPECT_EQ(mp::parse_gmail_message(m), mp::ParsedMessage{});
}

// Header names match in any case and the first of two wins, so FROM is used and the later from is
// ignored. A comma in a quoted name does not split the list, a list of bare commas is empty, and
// an address without a name serves as its own name.
TEST(GmailMessage, HeadersAndAddresses) {
    json payload = leaf("text/plain", "hi",
                        json::array({hdr("FROM", "\"Tanaka, Ichiro\" <ichiro@example.jp>"), hdr("from", "later@x"),
                                     hdr("To", "\"Doe, Jane\" <jane@example.com>, bob@example.com"),
                                     hdr("cc", " , ,"), hdr("Reply-To", "Support <help@example.com>"),
                                     hdr("Subject", "件名"), hdr("Date", "Tue, 15 Dec 2026 10:00:00 +0900"),
                                     hdr("Message-ID", "<a@b>"), hdr("References", "<r1> <r2>"),
                                     hdr("In-Reply-To", "<r2>")}));
    auto m = parse(payload);
    EXPECT_EQ(m.from, (Participant{"Tanaka, Ichiro", "ichiro@example.jp"}));
    ASSERT_EQ(m.to.size(), 2u);
    EXPECT_EQ(m.to[0], (Participant{"Doe, Jane", "jane@example.com"}));
    EXPECT_EQ(m.to[1], (Participant{"bob@example.com", "bob@example.com"}));
    EXPECT_TRUE(m.cc.empty());
    EXPECT_TRUE(m.bcc.empty());
    EXPECT_EQ(m.reply_to, (std::vector<Participant>{{"Support", "help@example.com"}}));
    EXPECT_EQ(m.subject, "件名");
    EXPECT_EQ(m.date, "Tue, 15 Dec 2026 10:00:00 +0900");
    EXPECT_EQ(m.message_id, "<a@b>");
    EXPECT_EQ(m.references, "<r1> <r2>");
    EXPECT_EQ(m.in_reply_to, "<r2>");
}

// The absent values differ: the subject is an empty string, while the date has no value. White
// space around a bare address is trimmed.
TEST(GmailMessage, MissingAndBareFrom) {
    auto none = parse(leaf("text/plain", "x"));
    EXPECT_EQ(none.from, Participant{});
    EXPECT_EQ(none.subject, "");
    EXPECT_FALSE(none.date.has_value());
    auto bare = parse(leaf("text/plain", "x", json::array({hdr("From", "  solo@example.com ")})));
    EXPECT_EQ(bare.from, (Participant{"solo@example.com", "solo@example.com"}));
}

// White space between two adjacent encoded words is dropped; the space in Hello world comes from
// inside the second one, which decodes to a space and world.
TEST(GmailMessage, EncodedWordsLeftInHeadersAreDecoded) {
    auto m = parse(leaf("text/plain", "x",
                        json::array({hdr("Subject", "=?UTF-8?B?SGVsbG8=?= =?UTF-8?B?IHdvcmxk?="),
                                     hdr("From", "=?ISO-2022-JP?B?GyRCOzNFRBsoQg==?= <yamada@example.jp>")})));
    EXPECT_EQ(m.subject, "Hello world");
    EXPECT_EQ(m.from, (Participant{"山田", "yamada@example.jp"}));
}

// These headers must be decoded before the addresses are split. The first name is the bytes ;3ED
// between escapes, and a semicolon read as plain text would end a group, as the bracket in the
// closing escape would start a comment.
TEST(GmailMessage, RawIso2022JpHeadersAreDecoded) {
    auto m = parse(leaf("text/plain", "x",
                        json::array({hdr("Subject", "Re: \x1b$B2q5D\x1b(B"),
                                     hdr("From", "\x1b$B;3ED\x1b(B <yamada@example.jp>"),
                                     hdr("To", "\x1b$B2V;R\x1b(B <hanako@example.jp>, b@example.jp")})));
    EXPECT_EQ(m.subject, "Re: 会議");
    EXPECT_EQ(m.from, (Participant{"山田", "yamada@example.jp"}));
    ASSERT_EQ(m.to.size(), 2u);
    EXPECT_EQ(m.to[0], (Participant{"花子", "hanako@example.jp"}));
}

TEST(GmailMessage, BodyAtExactLimitIsDecoded) {
    std::string big(mp::kTextBodyLimit, 'a');
    auto at = parse(leaf("text/plain", big));
    // ASSERT comes first, as the next line reads through the optional.
    ASSERT_TRUE(at.text);
    EXPECT_EQ(at.text->size(), mp::kTextBodyLimit);

    // Undeclared size: the decoder's own limit applies.
    json over = {{"mimeType", "text/html"}, {"body", {{"data", b64url(big + "a")}}}};
    // One byte over the limit is enough. The notice takes the place of the HTML itself, so it has
    // no pre around it, unlike the notice for a text body.
    EXPECT_EQ(parse(over).html, kOmittedNotice);
}

TEST(GmailMessage, DecodedTextOverLimitIsOmitted) {
    std::string sjis;
    // The loop makes 1572864 bytes, under the limit of 2097152. Each two-byte character becomes
    // three bytes in UTF-8, 2359296 in all, so it takes a count after charset decoding to catch
    // it.
    for (int i = 0; i < 786432; ++i) sjis += "\x82\xa0";  // 1.5 MiB, 2.25 MiB as UTF-8
    auto m = parse(leaf("text/plain; charset=shift_jis", sjis));
    EXPECT_EQ(m.text, kOmittedNotice);
}

// A part tree cut by the record decoder (nested past its budget, as a
// message forwarded as an attachment again and again is): the headers and
// the bodies above the cut are read, and the notice says the rest was left
// out; a body the full form left for the raw one is still fetched from it.
TEST(GmailMessage, PartTreeCutByTheDecoderSaysSo) {
    // Wraps inner once per level: chain(2, x) is a multipart holding a multipart holding x. With
    // levels at 0 it comes back unchanged.
    auto chain = [](int levels, json inner) {
        for (int i = 0; i < levels; ++i) inner = multi("multipart/mixed", json::array({inner}));
        return inner;
    };
    // Seventy levels go past the decoder's budget, while the row with forty stays within it.
    const json deep = chain(70, leaf("text/plain", "deep"));
    // The text is given by reference, with an attachmentId and no data, so it can't be read from
    // this record.
    const json left_for_raw = {{"mimeType", "text/plain"}, {"body", {{"attachmentId", "a1"}, {"size", 1200}}}};
    struct Case {
        const char* what;
        json payload;
        bool cut;
        std::optional<std::string> text;
        // The default lets rows leave this field out.
        bool body_unavailable = false;
    };
    // The notice follows the text that was found after an empty line, or stands alone when there
    // was none. With a body left for the raw form no notice is added: text stays without a value
    // and body_unavailable is set, so the missing body is not covered up by the notice.
    const Case cases[] = {
        {"a body beside the deep chain", multi("multipart/mixed", json::array({leaf("text/plain", "outer"), deep})),
         true, "outer\r\n\r\n" + kOmittedNotice},
        {"no body above the cut", deep, true, kOmittedNotice},
        {"a body left for the raw form", multi("multipart/mixed", json::array({left_for_raw, deep})), true,
         std::nullopt, true},
        {"the same chain within the budget", chain(40, leaf("text/plain", "deep")), false, "deep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows are const, so the headers are added to a copy. They sit on the outermost part,
        // above any cut.
        json payload = c.payload;
        payload["headers"] = json::array({hdr("From", "Tanaka <tanaka@example.jp>"), hdr("Subject", "Fwd: Fwd: 報告")});
        const auto message = test::gmail_json::message_from(json{{"id", "m"}, {"payload", payload}}.dump());
        // Checking the decoder's flag before parsing tells a wrong budget apart from a wrong
        // notice.
        EXPECT_EQ(message.parts_cut, c.cut);
        auto m = mp::parse_gmail_message(message);
        EXPECT_EQ(m.from, (Participant{"Tanaka", "tanaka@example.jp"}));
        EXPECT_EQ(m.subject, "Fwd: Fwd: 報告");
        EXPECT_EQ(m.text, c.text);
        // The HTML is derived from the text, notice included. std::optional is written out to give
        // both arms of the conditional a common type.
        EXPECT_EQ(m.html, c.text ? std::optional(mp::wrap_text(*c.text)) : std::nullopt);
        EXPECT_EQ(m.body_unavailable, c.body_unavailable);
    }
}

// With no file name, the part is named by its Content-ID, without brackets and in lower case. With
// no attachmentId, its key is the partId. It counts as inline although it has no
// Content-Disposition header.
TEST(GmailAttachments, InlineImageNamedByContentId) {
    auto m = parse(multi("multipart/related",
                         json::array({leaf("text/html", "<img src=\"cid:Logo@X\">"),
                                      json{{"partId", "1"},
                                           {"mimeType", "image/png"},
                                           {"headers", json::array({hdr("Content-ID", "<Logo@X>")})},
                                           {"body", {{"size", 4}, {"data", b64url("\x89PNG")}}}}})));
    ASSERT_EQ(m.attachments.size(), 1u);
    const auto& a = m.attachments[0];
    EXPECT_EQ(a.filename, "logo@x");
    EXPECT_EQ(a.content_id, "logo@x");
    EXPECT_EQ(a.key, "1");
    EXPECT_EQ(a.mime_type, "image/png");
    EXPECT_TRUE(a.is_inline);
    EXPECT_EQ(a.size, 4u);
    // The decoded bytes are kept with the attachment, since they came with the record and are
    // within the limit.
    EXPECT_EQ(a.data, (mp::Bytes{0x89, 'P', 'N', 'G'}));
}

// The key is the attachmentId when there is one, even beside a partId, and the file name when
// there is neither. The name falls back to the word attachment, and a size that is not declared,
// with no data to measure, is 0.
TEST(GmailAttachments, KeyAndNameFallbacks) {
    json by_id = {{"partId", "2"},
                  {"mimeType", "Application/PDF; name=x"},
                  {"filename", "x.pdf"},
                  {"body", {{"attachmentId", "ATT"}, {"size", 99}}}};
    auto a = mp::parsed_attachment(test::gmail_json::part_from(by_id), "application/pdf");
    EXPECT_EQ(a.key, "ATT");
    EXPECT_EQ(a.filename, "x.pdf");
    EXPECT_FALSE(a.is_inline);
    EXPECT_FALSE(a.data.has_value());
    EXPECT_EQ(a.size, 99u);

    json bare = {{"mimeType", "application/octet-stream"}, {"body", {{"attachmentId", "Z"}}}};
    auto b = mp::parsed_attachment(test::gmail_json::part_from(bare), "application/octet-stream");
    EXPECT_EQ(b.filename, "attachment");
    EXPECT_EQ(b.size, 0u);

    json no_body = {{"filename", "only-name.txt"}};
    EXPECT_EQ(mp::parsed_attachment(test::gmail_json::part_from(no_body), "text/plain").key, "only-name.txt");
}

// The name is split over two numbered pieces, and the charset is given in the first alone. The
// pieces are joined in order and their percent escapes read as UTF-8: %E5%A0%B1 is the first
// character and %E5%91%8A the second.
TEST(GmailAttachments, FileNameFromHeadersWhenGmailGivesNone) {
    json p = {{"mimeType", "application/pdf"},
              {"headers", json::array({hdr("Content-Disposition",
                                           "attachment; filename*0*=UTF-8''%E5%A0%B1; filename*1*=%E5%91%8A.pdf")})},
              {"body", {{"attachmentId", "Q"}, {"size", 1}}}};
    auto m = parse(p);
    ASSERT_EQ(m.attachments.size(), 1u);
    EXPECT_EQ(m.attachments[0].filename, "報告.pdf");

    // Here the name comes from the record's own field, where an encoded word is decoded even with
    // .pdf directly after it.
    json enc = {{"mimeType", "application/pdf"},
                {"filename", "=?ISO-2022-JP?B?GyRCOCtAUT1xGyhC?=.pdf"},
                {"body", {{"attachmentId", "Q"}}}};
    // at(0) throws when the list is empty, which fails the test without a separate size check.
    EXPECT_EQ(parse(enc).attachments.at(0).filename, "見積書.pdf");
}

TEST(GmailAttachments, DataLimits) {
    std::string eight(mp::kInlineAttachmentLimit, 'x');
    // Builds an image part whose declared size may differ from its data; nullopt leaves the size
    // out. The inline header decides which of the two limits applies.
    auto part_with = [](const std::string& bytes, bool inline_part, std::optional<std::uint64_t> size) {
        json p = {{"mimeType", "image/png"}, {"filename", "p.png"}, {"body", {{"data", b64url(bytes)}}}};
        if (inline_part) p["headers"] = json::array({hdr("Content-Disposition", "inline")});
        if (size) p["body"]["size"] = *size;
        return test::gmail_json::part_from(p);
    };
    // Data of exactly the limit is kept; on the next line a single byte more, with no declared
    // size to warn of it, leaves the attachment without data.
    EXPECT_TRUE(mp::parsed_attachment(part_with(eight, true, eight.size()), "image/png").data.has_value());
    EXPECT_FALSE(mp::parsed_attachment(part_with(eight + "x", true, std::nullopt), "image/png").data.has_value());
    // Declared size over the limit: data is not even decoded.
    EXPECT_FALSE(mp::parsed_attachment(part_with("abc", true, mp::kInlineAttachmentLimit + 1), "image/png").data);
    // Not inline: the 25 MiB limit applies.
    EXPECT_TRUE(mp::parsed_attachment(part_with(eight + "x", false, std::nullopt), "image/png").data.has_value());
    // Data that can't be decoded does not lose the attachment: it is listed without data and keeps
    // its declared size of 3.
    auto bad = test::gmail_json::part_from(json{{"filename", "b"}, {"body", {{"data", "@@@@"}, {"size", 3}}}});
    auto a = mp::parsed_attachment(bad, "application/octet-stream");
    EXPECT_FALSE(a.data.has_value());
    EXPECT_EQ(a.size, 3u);
}

// One input for the decoder with the bytes it must give. They are held in a std::string, which can
// carry values that are not text.
struct B64Case {
    const char* name;
    std::string input;
    std::optional<std::string> want;  // none: InvalidBase64
};

void PrintTo(const B64Case& c, std::ostream* os) { *os << c.name; }

class Base64Limited : public ::testing::TestWithParam<B64Case> {};

// The largest possible limit rules out a size error, so a failing row can fail on its characters
// alone.
TEST_P(Base64Limited, Decodes) {
    auto r = mp::decode_gmail_data_limited(GetParam().input, std::numeric_limits<std::uint64_t>::max());
    if (GetParam().want) {
        // ASSERT guards the next line, which reads the decoded bytes and needs a value.
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(std::string(r->begin(), r->end()), *GetParam().want);
    } else {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<mp::ParseError::InvalidBase64>());
        EXPECT_EQ(r.error().text(), "invalid base64 body");
    }
}

// -_-_ is 62, 63, 62, 63 in six-bit groups, which regroup into fb ff bf. YR is refused because R
// is 17 and leaves the bits 0001 over after the first byte, where YQ leaves zeros. Either alphabet
// is accepted, but not both in one input, and padding must be complete or absent. One expected
// literal is split before its a, since a hex escape takes in every hex digit that follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64Limited,
    ::testing::Values(B64Case{"url_unpadded", "-_-_", "\xfb\xff\xbf"}, B64Case{"one_byte_unpadded", "YQ", "a"},
                      B64Case{"one_byte_padded", "YQ==", "a"}, B64Case{"standard_padded", "+/+/YQ==", "\xfb\xff\xbf" "a"},
                      B64Case{"lines", "SGVs\r\nbG8g\n d29y bGQ", "Hello world"},
                      B64Case{"unicode_space", "SGVs\u3000bG8", "Hello"}, B64Case{"empty", "", ""},
                      B64Case{"trailing_bits", "YR", std::nullopt}, B64Case{"trailing_bits_padded", "YR==", std::nullopt},
                      B64Case{"mixed_alphabets", "-/AA", std::nullopt}, B64Case{"wrong_padding", "YQ=", std::nullopt},
                      B64Case{"padding_inside", "YQ==YQ==", std::nullopt}, B64Case{"one_char", "Y", std::nullopt},
                      B64Case{"bad_char", "SGV*", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The estimate is three bytes for four characters, with a margin of two. Twelve characters
// estimate 9, over 3 + 2, so they are refused unread. The last input has 16 characters, which
// would estimate 12, but just four of them are not white space, so it passes with 3 bytes.
TEST(Base64Limited, SizeLimit) {
    // 8 characters estimate 6 bytes: a limit of 4 passes the estimate (4 + 2), then fails on the 6 decoded bytes.
    auto r = mp::decode_gmail_data_limited("AAAAAAAA", 4);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), mp::ParseError(mp::ParseError::TooLarge{4}));
    EXPECT_EQ(r.error().text(), "decoded body exceeds 4 bytes");
    // A limit equal to the decoded size is enough.
    EXPECT_TRUE(mp::decode_gmail_data_limited("AAAAAAAA", 6));
    // The estimate rejects before decoding, even text that is not Base64.
    auto est = mp::decode_gmail_data_limited("!!!!!!!!!!!!", 3);
    ASSERT_FALSE(est);
    // The error is the size one, although the characters are not Base64 either, which proves the
    // order of the two checks.
    EXPECT_TRUE(est.error().is<mp::ParseError::TooLarge>());
    // White space does not count toward the estimate.
    EXPECT_TRUE(mp::decode_gmail_data_limited("AAAA    \n\n\n\n    ", 3));
}

TEST(ParseErrorText, RawParse) { EXPECT_EQ(mp::ParseError(mp::ParseError::RawParse{}).text(), "raw rfc822 parse failed"); }

// A content id as it may be written, and the one form it is compared in.
struct CidCase {
    const char* in;
    const char* want;
};

void PrintTo(const CidCase& c, std::ostream* os) { *os << c.in; }

class NormalizeCid : public ::testing::TestWithParam<CidCase> {};

TEST_P(NormalizeCid, Canonical) { EXPECT_EQ(mp::normalize_cid(GetParam().in), GetParam().want); }

// The header form in angle brackets and the cid: form both give logo.png@example, so a link and
// the part it points to can be matched. Quotes and brackets are stripped even when nested, a space
// inside the id stays, and the prefix counts just at the start, so xcid:a is unchanged. An id with
// nothing after the prefix is empty.
INSTANTIATE_TEST_SUITE_P(Cases, NormalizeCid,
                         ::testing::Values(CidCase{"<Logo.PNG@Example>", "logo.png@example"},
                                           CidCase{"cid:logo.png@example", "logo.png@example"},
                                           CidCase{" CID:<Logo.PNG@Example> ", "logo.png@example"},
                                           CidCase{"\"'<a b>'\"", "a b"}, CidCase{"cid:", ""},
                                           // Unicode white space is trimmed as the renderer trims it.
                                           CidCase{"\u3000<Logo@X>\u00a0", "logo@x"},
                                           CidCase{"<\u2003Logo@X\u205f>", "logo@x"},
                                           CidCase{"xcid:a", "xcid:a"}));

// An absent header gives an empty list, like an empty one.
TEST(AddressList, SplitsOutsideQuotesAndBrackets) {
    EXPECT_TRUE(mp::address_list(std::nullopt).empty());
    // Five commas lie outside the quotes here, but the one in <odd,one@x> does not split. Of the
    // five pieces left, the blank one is dropped. Word has no at sign and becomes a name with an
    // empty address.
    auto l = mp::address_list(std::string("\"A, B\" <a@x>, <odd,one@x>, Word, , c@x"));
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0], (Participant{"A, B", "a@x"}));
    EXPECT_EQ(l[1], (Participant{"odd,one@x", "odd,one@x"}));
    EXPECT_EQ(l[2], (Participant{"Word", ""}));
    EXPECT_EQ(l[3], (Participant{"c@x", "c@x"}));
    // A stray '>' makes the depth negative: no comma splits until it is back at zero.
    EXPECT_EQ(mp::address_list(std::string("a> b@x, c@x")).size(), 1u);
    // Both name and address empty: dropped.
    EXPECT_TRUE(mp::address_list(std::string("<>")).empty());
}

// An ampersand that was escaped after the brackets would turn &lt; into &amp;lt;, so the expected
// text also fixes the order of the work.
TEST(WrapText, EscapesAndWraps) {
    EXPECT_EQ(mp::wrap_text("a < b & c > d"), "<pre>a &lt; b &amp; c &gt; d</pre>");
    EXPECT_EQ(mp::wrap_text(""), "<pre></pre>");
}

// ---- addresses --------------------------------------------------------------

struct AddressCase {
    // A header value and the full list it must give, in order; an empty list means that no mailbox
    // was read.
    const char* value;
    std::vector<Participant> want;
};

// The name of a group is dropped and its members are listed, also when groups are nested. A colon
// inside quotes does not start a group. A comment after a bare address becomes its name, with
// encoded words decoded, and a comma inside it does not split the list.
TEST(AddressList, GroupsAndComments) {
    const AddressCase cases[] = {
        {"Team: a@x.example, b@y.example;", {{"a@x.example", "a@x.example"}, {"b@y.example", "b@y.example"}}},
        {"undisclosed-recipients:;", {}},
        {"Team: \"Doe, J\" <j@x>; Other: k@y;", {{"Doe, J", "j@x"}, {"k@y", "k@y"}}},
        {"g: g: g: a@x;;;", {{"a@x", "a@x"}}},
        {"\"Re: x\" <a@x>", {{"Re: x", "a@x"}}},
        {"root@host.example (Cron Daemon)", {{"Cron Daemon", "root@host.example"}}},
        {"a@x (Smith, John), b@y", {{"Smith, John", "a@x"}, {"b@y", "b@y"}}},
        {"a@x (=?UTF-8?B?5bGx55Sw?=)", {{"山田", "a@x"}}},
    };
    // Whole lists are compared, so a missing, extra or reordered mailbox fails, and the value is
    // printed to show which row it was.
    for (const auto& c : cases) EXPECT_EQ(mp::address_list(std::string(c.value)), c.want) << c.value;
}

// The same rules hold for a From header read through the full parse, and a group with no members
// leaves Cc empty.
TEST(AddressList, FromCommentNamesTheSender) {
    auto m = parse(leaf("text/plain", "x", json::array({hdr("From", "root@host.example (Cron Daemon)"),
                                                       hdr("Cc", "undisclosed-recipients:;")})));
    EXPECT_EQ(m.from, (Participant{"Cron Daemon", "root@host.example"}));
    EXPECT_TRUE(m.cc.empty());
}

TEST(AddressList, ReadsAtMostAThousandMailboxes) {
    std::string to;
    // Each turn adds a group of one mailbox, with no comma between groups: the semicolon alone
    // ends one.
    for (int i = 0; i < 1500; ++i) to += "Team" + std::to_string(i) + ": u" + std::to_string(i) + "@example.com;";
    auto l = mp::address_list(to);
    ASSERT_EQ(l.size(), 1000u);
    // Counting starts at u0, so a last entry of u999 shows that the first thousand are kept and
    // the later 500 ignored.
    EXPECT_EQ(l.back(), (Participant{"u999@example.com", "u999@example.com"}));
}

// ---- body limits ------------------------------------------------------------

TEST(GmailMessage, BodyLimitCountsDecodedText) {
    // 2.4 MB of UTF-16 that reads as 1.2 MB of text.
    std::string utf16;
    // The length is passed because a string built from the literal alone would stop at the zero
    // byte and lose half of each character.
    for (int i = 0; i < 1'200'000; ++i) utf16 += std::string("a\0", 2);
    // The 2400000 raw bytes are over the text limit of 2097152 but under four times it, so they
    // are decoded, and the 1200000 characters that result are within the limit.
    auto m = parse(leaf("text/plain; charset=utf-16le", utf16));
    ASSERT_TRUE(m.text);
    EXPECT_EQ(*m.text, std::string(1'200'000, 'a'));
}

}  // namespace
