// Received mail built to crash or stall a parser: deeply nested address
// groups, headers full of "=?" that never close, address lines of megabytes.
// Each must parse, and read what a well-formed part of it says.
#include <gtest/gtest.h>

#include <string>

#include "core/mime/parse.h"
#include "core/mime/text_decode.h"
#include "gmail_json.h"

namespace mp = core::mime::parse;
using core::mime::address::Participant;
using nlohmann::json;

namespace {

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

mp::ParsedMessage raw(const std::string& message) {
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
const std::string kDeepGroups = repeat("g:", 200'000) + "deep@example.com" + repeat(";", 200'000);
// 1 MB of encoded-word openings that never close.
const std::string kUnclosed = repeat("=?x?B?abc ", 100'000);

std::string words_line() { return repeat("=?UTF-8?B?44OG44K544OI?= ", 12); }

TEST(HostileMail, DeepGroupsInTheHeaders) {
    auto m = raw("From: Sender <s@example.com>\r\nTo: " + kDeepGroups + "\r\nSubject: hi\r\n\r\nbody\r\n");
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
        auto m = raw("From: s@example.com\r\nContent-Type: " + type + "; boundary=b\r\n\r\n--b\r\n" + part_head +
                     inner + "--b--\r\n");
        EXPECT_EQ(m.text, "inner body") << type;
    }
}

TEST(HostileMail, UnclosedEncodedWords) {
    // Plain text to the decoder, in time proportional to its length.
    EXPECT_EQ(core::mime::text_decode::decode_header_words(kUnclosed + "=?UTF-8?B?SGVsbG8=?="), kUnclosed + "Hello");
    std::string no_space = repeat("=?x?B?abc", 100'000);
    EXPECT_EQ(core::mime::text_decode::decode_header_words(no_space), no_space);

    // Shown to the subject's bound.
    const std::string shown = kUnclosed.substr(0, mp::kMaxSubjectBytes) + "\u2026";
    auto m = raw("From: s@example.com\r\nSubject: " + kUnclosed + "=?UTF-8?B?SGVsbG8=?=\r\n\r\nbody\r\n");
    EXPECT_EQ(m.subject, shown);
    EXPECT_EQ(m.text, "body\r\n");
    auto g = gmail(json::array({{{"name", "Subject"}, {"value", kUnclosed}}}));
    EXPECT_EQ(g.subject, shown);

    // In a file name: the part stays an attachment, and the body is found.
    auto a = raw("From: s@example.com\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                 "Content-Type: text/plain; name=\"" + kUnclosed + "\"\r\n\r\nnot the body\r\n--b\r\n"
                 "Content-Type: text/plain\r\n\r\nthe body\r\n--b--\r\n");
    EXPECT_EQ(a.text, "the body");
}

TEST(HostileMail, HeadersShownAreReadInFull) {
    // Past the bound that GMime is held to, the subject is still decoded whole.
    std::string words = words_line();
    auto m = raw("From: =?UTF-8?B?5bGx55Sw?= <y@example.jp>\r\nTo: a@example.com,\r\n b@example.com\r\n"
                 "Subject: " + words + "\r\n\r\nbody\r\n");
    EXPECT_EQ(m.subject, repeat("テスト", 12));
    EXPECT_EQ(m.from, (Participant{"山田", "y@example.jp"}));
    EXPECT_EQ(m.to.size(), 2u);
}

TEST(HostileMail, BodyTextIsNotTouched) {
    // Lines of a body that are no header block's are left as they are.
    std::string line = "Subject: " + words_line();
    auto m = raw("From: s@example.com\r\n\r\nfirst paragraph\r\n\r\n" + line + "\r\n");
    EXPECT_EQ(m.text, "first paragraph\r\n\r\n" + line + "\r\n");
}

TEST(HostileMail, HugeAddressLineGivesAThousandParticipants) {
    std::string to = repeat("a@example.com, ", 700'000);  // 10.5 MB
    auto m = raw("From: s@example.com\r\nTo: " + to + "\r\n\r\nbody\r\n");
    EXPECT_EQ(m.to.size(), core::mime::address::kMaxMailboxesPerHeader);
    EXPECT_EQ(m.text, "body\r\n");
    auto g = gmail(json::array({{{"name", "To"}, {"value", to}}, {{"name", "Cc"}, {"value", to}}}));
    EXPECT_EQ(g.to.size(), core::mime::address::kMaxMailboxesPerHeader);
    EXPECT_EQ(g.cc.size(), core::mime::address::kMaxMailboxesPerHeader);
}

}  // namespace
