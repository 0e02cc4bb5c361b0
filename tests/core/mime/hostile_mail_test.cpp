// Received mail built to crash or stall a parser: deeply nested address
// groups, headers full of "=?" that never close, address lines of megabytes.
// Each must parse, and read what a well-formed part of it says.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/mime/parse.h"
#include "core/mime/parse_internal.h"
#include "core/mime/text_decode.h"
#include "gmail_json.h"

namespace mp = core::mime::parse;
using core::mime::address::Participant;
using nlohmann::json;

namespace {

std::string repeat_text(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

mp::ParsedMessage parse_raw(const std::string& message) {
    auto m = mp::parse_raw_rfc822(message);
    EXPECT_TRUE(m.has_value());
    return m.value_or(mp::ParsedMessage{});
}

mp::ParsedMessage gmail(json headers) {
    json payload = {{"mimeType", "text/plain"},
                    {"headers", headers},
                    {"body", {{"size", 4}, {"data", test::gmail_json::b64url("body")}}}};
    return mp::parse_gmail_message(test::gmail_json::message_from(json{{"id", "m"}, {"payload", payload}}.dump()));
}

// 200,000 nested groups: far past what a recursive reader survives.
const std::string kDeepGroups = repeat_text("g:", 200'000) + "deep@example.com" + repeat_text(";", 200'000);
// 1 MB of encoded-word openings that never close.
const std::string kUnclosed = repeat_text("=?x?B?abc ", 100'000);

std::string words_line() { return repeat_text("=?UTF-8?B?44OG44K544OI?= ", 12); }

TEST(HostileMail, DeepGroupsInTheHeaders) {
    auto m = parse_raw("From: Sender <s@example.com>\r\nTo: " + kDeepGroups + "\r\nSubject: hi\r\n\r\nbody\r\n");
    EXPECT_EQ(m.from, (Participant{"Sender", "s@example.com"}));
    EXPECT_EQ(m.to, (std::vector<Participant>{{"", "deep@example.com"}}));
    EXPECT_EQ(m.subject, "hi");
    EXPECT_EQ(m.text, "body\r\n");

    auto g = gmail(json::array({{{"name", "To"}, {"value", kDeepGroups}}}));
    EXPECT_EQ(g.to, (std::vector<Participant>{{"deep@example.com", "deep@example.com"}}));
}

TEST(HostileMail, DeepGroupsInAttachedMessages) {
    const std::string inner = "To: " + kDeepGroups + "\r\nContent-Type: text/plain\r\n\r\ninner body\r\n";
    for (const std::string type : {"multipart/mixed", "multipart/digest"}) {
        std::string part_head = type == "multipart/digest" ? "\r\n" : "Content-Type: message/rfc822\r\n\r\n";
        auto m = parse_raw("From: s@example.com\r\nContent-Type: " + type + "; boundary=b\r\n\r\n--b\r\n" + part_head +
                     inner + "--b--\r\n");
        EXPECT_EQ(m.text, "inner body") << type;
    }
}

TEST(HostileMail, UnclosedEncodedWords) {
    // Plain text to the decoder, in time proportional to its length.
    EXPECT_EQ(core::mime::text_decode::decode_header_words(kUnclosed + "=?UTF-8?B?SGVsbG8=?="), kUnclosed + "Hello");
    std::string no_space = repeat_text("=?x?B?abc", 100'000);
    EXPECT_EQ(core::mime::text_decode::decode_header_words(no_space), no_space);

    // Shown to the subject's bound.
    const std::string shown = kUnclosed.substr(0, mp::kMaxSubjectBytes) + "\u2026";
    auto m = parse_raw("From: s@example.com\r\nSubject: " + kUnclosed + "=?UTF-8?B?SGVsbG8=?=\r\n\r\nbody\r\n");
    EXPECT_EQ(m.subject, shown);
    EXPECT_EQ(m.text, "body\r\n");
    auto g = gmail(json::array({{{"name", "Subject"}, {"value", kUnclosed}}}));
    EXPECT_EQ(g.subject, shown);

    // In a file name: the part stays an attachment, and the body is found.
    auto a = parse_raw("From: s@example.com\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                 "Content-Type: text/plain; name=\"" + kUnclosed + "\"\r\n\r\nnot the body\r\n--b\r\n"
                 "Content-Type: text/plain\r\n\r\nthe body\r\n--b--\r\n");
    EXPECT_EQ(a.text, "the body");
}

TEST(HostileMail, HeadersShownAreReadInFull) {
    // Past the bound that GMime is held to, the subject is still decoded whole.
    std::string words = words_line();
    auto m = parse_raw("From: =?UTF-8?B?5bGx55Sw?= <y@example.jp>\r\nTo: a@example.com,\r\n b@example.com\r\n"
                 "Subject: " + words + "\r\n\r\nbody\r\n");
    EXPECT_EQ(m.subject, repeat_text("テスト", 12));
    EXPECT_EQ(m.from, (Participant{"山田", "y@example.jp"}));
    EXPECT_EQ(m.to.size(), 2u);
}

TEST(HostileMail, BodyTextIsNotTouched) {
    // Lines of a body that are no header block's are left as they are.
    std::string line = "Subject: " + words_line();
    auto m = parse_raw("From: s@example.com\r\n\r\nfirst paragraph\r\n\r\n" + line + "\r\n");
    EXPECT_EQ(m.text, "first paragraph\r\n\r\n" + line + "\r\n");
}

TEST(HostileMail, HugeAddressLineGivesAThousandParticipants) {
    std::string to = repeat_text("a@example.com, ", 700'000);  // 10.5 MB
    auto m = parse_raw("From: s@example.com\r\nTo: " + to + "\r\n\r\nbody\r\n");
    EXPECT_EQ(m.to.size(), core::mime::address::kMaxMailboxesPerHeader);
    EXPECT_EQ(m.text, "body\r\n");
    auto g = gmail(json::array({{{"name", "To"}, {"value", to}}, {{"name", "Cc"}, {"value", to}}}));
    EXPECT_EQ(g.to.size(), core::mime::address::kMaxMailboxesPerHeader);
    EXPECT_EQ(g.cc.size(), core::mime::address::kMaxMailboxesPerHeader);
}

// A Content-Type or Content-Disposition whose value begins with ";" (no
// type, then parameters, or nothing) once stalled the parse for ever and
// read past the field. Each form reads as the same part written with a
// space first would: an unreadable type is plain text, parameters after it
// still count, and the body is found.
struct SemicolonCase {
    const char* what;
    std::string field;  // what stands before the colon and the value
    std::optional<std::string> text;
    std::string body = "body\r\n";
};

void PrintTo(const SemicolonCase& c, std::ostream* os) { *os << c.what; }

std::vector<SemicolonCase> semicolon_cases() {
    const std::string sjis = "\x96\x7B\x95\xB6\r\n";  // 本文
    std::vector<SemicolonCase> cases;
    for (const std::string name : {"Content-Type", "Content-Disposition"}) {
        auto add = [&](const char* what, std::string value, std::optional<std::string> text) {
            cases.push_back({what, name + ":" + value, std::move(text)});
        };
        add(";", ";", "body\r\n");
        add(";;", ";;", "body\r\n");
        add("; ;", "; ;", "body\r\n");
        add(";=", ";=", "body\r\n");
        add(";a", ";a", "body\r\n");
        add("10,000 ;", repeat_text(";", 10'000), "body\r\n");
        add("a space first", " ;", "body\r\n");
        add("folded", ";\r\n ;", "body\r\n");
    }
    cases.push_back({"Content-Type, a charset after it", "Content-Type:;charset=shift_jis", "本文\r\n", sjis});
    // A file name makes the part an attachment: no body.
    cases.push_back({"Content-Disposition, a file name after it", "Content-Disposition:;filename=a.txt", std::nullopt});
    return cases;
}

class SemicolonFirst : public ::testing::TestWithParam<SemicolonCase> {};

TEST_P(SemicolonFirst, RawMessage) {
    const auto& c = GetParam();
    const std::string message = c.field + "\r\n\r\n" + c.body;
    auto input = mp::detail::bounded_for_gmime(message);
    EXPECT_FALSE(input.cut);
    EXPECT_LT(input.length, 1'100u);  // a long parameter list is bounded
    auto m = parse_raw(message);
    EXPECT_EQ(m.text, c.text);
    EXPECT_EQ(m.html, c.text ? std::optional(mp::wrap_text(*c.text)) : std::nullopt);

    // The same after other fields, inside a part.
    auto in_part = parse_raw("From: s@example.com\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" +
                       c.field + "\r\n\r\n" + c.body + "--b--\r\n");
    EXPECT_EQ(in_part.from, (Participant{"", "s@example.com"}));
    EXPECT_EQ(in_part.text, c.text ? std::optional(c.text->substr(0, c.text->size() - 2)) : std::nullopt);
}

// As Gmail gives a forwarded message: a message/rfc822 part whose data is
// inline, read through the raw path.
TEST_P(SemicolonFirst, AttachedMessageOfAGmailRecord) {
    const auto& c = GetParam();
    const std::string attached = c.field + "\r\n\r\n" + c.body;
    const json message = {
        {"id", "m"},
        {"payload",
         {{"mimeType", "multipart/mixed"},
          {"headers", json::array({{{"name", "From"}, {"value", "Tanaka <tanaka@example.jp>"}},
                                   {{"name", "Subject"}, {"value", "Fwd: report"}}})},
          {"parts", json::array({{{"partId", "0"},
                                  {"mimeType", "message/rfc822"},
                                  {"headers", json::array({{{"name", "Content-Type"}, {"value", "message/rfc822"}}})},
                                  {"body",
                                   {{"size", attached.size()},
                                    {"data", test::gmail_json::b64url(attached)}}}}})}}}};
    auto m = mp::parse_gmail_message(test::gmail_json::message_from(message.dump()));
    EXPECT_EQ(m.from, (Participant{"Tanaka", "tanaka@example.jp"}));
    EXPECT_EQ(m.subject, "Fwd: report");
    EXPECT_EQ(m.text, c.text);
    EXPECT_TRUE(m.attachments.empty());
    EXPECT_FALSE(m.body_unavailable);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SemicolonFirst, ::testing::ValuesIn(semicolon_cases()));

}  // namespace
