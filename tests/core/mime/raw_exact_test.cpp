// Raw mail read exactly: GMime is handed lines of the message as written
// (the fields that shape parts, the bodies text is read from), where a field
// is bounded no other field and no body changes, and what is shown is read
// from the message itself.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "commands/sentences.h"
#include "core/mime/parse.h"
#include "core/mime/parse_internal.h"
#include "core/mime/sanitize.h"
#include "gmail_json.h"

namespace mp = core::mime::parse;
using core::mime::address::Participant;

namespace {

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// A parse that gives nothing is recorded as a failure, then an empty message is returned, so the
// caller's own checks still run and show what is missing.
mp::ParsedMessage raw(const std::string& message) {
    auto m = mp::parse_raw_rfc822(message);
    EXPECT_TRUE(m.has_value());
    return m.value_or(mp::ParsedMessage{});
}

// An empty elided and an html of nullopt both mean that nothing is checked. A text of nullopt is
// different: it is compared, and means that the message must show no text.
struct ExactCase {
    const char* what;
    std::string message;
    std::string subject;
    Participant from;
    std::optional<std::string> text;
    std::optional<std::string> html;
    std::string elided;  // the body of a part no text is read from, left out for GMime
};

void PrintTo(const ExactCase& c, std::ostream* os) { *os << c.what; }

// "テスト" is 44OG44K544OI (no padding); "テ" is 44OG; "テス" is 44OG44K5;
// "あ" is 44GC; "ab" is YWI= (one "="), "a" is YQ== (two).
const std::string kFrom = "From: s@example.com\r\n";

// Texts from a part lack a final line end because the CRLF before a boundary line belongs to the
// boundary; a message that is not multipart keeps its own. White space between two encoded words
// is dropped, so "a" and "ab" read as "aab".
std::vector<ExactCase> exact_cases() {
    return {
        {"unpadded B-word in Subject", kFrom + "Subject: =?UTF-8?B?44OG44K544OI?=\r\n\r\nbody\r\n", "テスト",
         {"", "s@example.com"}, "body\r\n", std::nullopt, ""},
        {"padded B-words in Subject", kFrom + "Subject: =?UTF-8?B?YQ==?= =?UTF-8?B?YWI=?=\r\n\r\nbody\r\n",
         "aab", {"", "s@example.com"}, "body\r\n", std::nullopt, ""},
        {"padded B-words, many, in Subject",
         kFrom + "Subject: " + repeat("=?UTF-8?B?YQ==?= ", 40) + "\r\n\r\nbody\r\n", repeat("a", 40),
         {"", "s@example.com"}, "body\r\n", std::nullopt, ""},
        {"padded B-word in From", "From: =?UTF-8?B?YQ==?= <a@example.com>\r\nSubject: s\r\n\r\nbody\r\n", "s",
         {"a", "a@example.com"}, "body\r\n", std::nullopt, ""},
        {"padded B-word in a file name, then the body",
         kFrom + "Subject: s\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                 "Content-Type: application/pdf; name=\"=?UTF-8?B?YQ==?=.pdf\"\r\n\r\n%PDF\r\n--b\r\n"
                 "Content-Type: text/plain\r\n\r\nthe body\r\n--b--\r\n",
         "s", {"", "s@example.com"}, "the body", std::nullopt, "%PDF"},
        {"boundary holding =?",
         kFrom + "Subject: s\r\nContent-Type: multipart/alternative; boundary=\"a=?b\"\r\n\r\n--a=?b\r\n"
                 "Content-Type: text/plain\r\n\r\nplain\r\n--a=?b\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n"
                 "--a=?b--\r\n",
         "s", {"", "s@example.com"}, "plain", "<p>html</p>", ""},
        {"first body line with ?q=?",
         kFrom + "Subject: s\r\n\r\nSearch: https://example.com/find?q=?&lang=ja\r\n\r\nrest\r\n", "s",
         {"", "s@example.com"}, "Search: https://example.com/find?q=?&lang=ja\r\n\r\nrest\r\n", std::nullopt, ""},
        {"first line of a part's body with =?",
         kFrom + "Subject: s\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                 "Content-Type: text/plain\r\n\r\nTo: " + repeat("g:", 100) + "x=?y\r\n--b--\r\n",
         "s", {"", "s@example.com"}, "To: " + repeat("g:", 100) + "x=?y", std::nullopt, ""},
    };
}

class RawExact : public ::testing::TestWithParam<ExactCase> {};

// Whether every line of `part` is a line of `whole`, in the same order.
bool lines_in_order(std::string_view part, std::string_view whole) {
    // Takes one line with its "\n" and shortens the caller's view by it, so repeated calls walk
    // the text. A last line with no "\n" is the whole of what remains.
    auto next_line = [](std::string_view& s) {
        std::size_t eol = s.find('\n');
        std::string_view line = s.substr(0, eol == std::string_view::npos ? s.size() : eol + 1);
        s.remove_prefix(line.size());
        return line;
    };
    while (!part.empty()) {
        std::string_view want = next_line(part);
        // The loop condition does the work: each call takes a line from whole, so lines left out
        // for GMime are passed over. With part "a\nc\n" and whole "a\nb\nc\n", a matches at once,
        // b is skipped and c matches. whole is not rewound, so each of its lines is used at most
        // once.
        while (!whole.empty() && next_line(whole) != want) {
        }
        if (whole.empty() && !part.empty()) return false;
    }
    return true;
}

TEST_P(RawExact, ReadAsWritten) {
    const auto& c = GetParam();
    auto input = mp::detail::bounded_for_gmime(c.message);
    // GMime reads lines of the message as written, fields it is not asked
    // about and bodies no text is read from left out.
    std::string_view given = input.copy ? std::string_view(*input.copy) : std::string_view(c.message);
    // The buffer is the copy when there is one and the original message otherwise; length says how
    // much of it GMime is handed, so the rest must not be compared. The view points into input or
    // c and must not outlive them.
    given = given.substr(0, input.length);
    EXPECT_TRUE(lines_in_order(given, c.message)) << given;
    if (!c.elided.empty()) {
        EXPECT_EQ(given.find(c.elided), std::string_view::npos);
    }
    EXPECT_FALSE(input.cut);
    auto m = raw(c.message);
    EXPECT_EQ(m.subject, c.subject);
    EXPECT_EQ(m.from, c.from);
    EXPECT_EQ(m.text, c.text);
    if (c.html) {
        EXPECT_EQ(m.html, c.html);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RawExact, ::testing::ValuesIn(exact_cases()));

TEST(RawExact, ABoundedFieldChangesNoOtherByte) {
    // A Subject full of openers that never close costs GMime nothing: it
    // is not given the field, and the Subject shown is read from the message.
    std::string subject = "Subject: =?UTF-8?B?YQ==?= " + repeat("=?x?B?abc ", 20'000) + "\r\n";
    // YWI= decodes to "ab", so the name checked below shows that From was read although GMime was
    // not given it.
    std::string from = "From: =?UTF-8?B?YWI=?= <a@example.com>\r\n";
    // The leading CRLF is the blank line that ends the header block; with both fields left out,
    // the copy starts with it. The openers in the body must reach GMime unchanged, although the
    // same text in the Subject is dropped.
    std::string body = "\r\nq=?x?B?abc =?x?B?abc\r\n";
    std::string message = from + subject + body;
    auto input = mp::detail::bounded_for_gmime(message);
    ASSERT_TRUE(input.copy.has_value());
    // GMime is given neither field, and the body as written.
    EXPECT_EQ(*input.copy, body);

    auto m = raw(message);
    EXPECT_EQ(m.from, (Participant{"ab", "a@example.com"}));
    EXPECT_EQ(m.text, "q=?x?B?abc =?x?B?abc\r\n");
    // The first word closes and decodes to "a"; the openers after it stay as text, with the space
    // before them. Only the start is compared, since the shown Subject has a bound.
    EXPECT_TRUE(m.subject.starts_with("a =?x?B?abc"));
}

TEST(RawExact, BoundaryKeptWhenItsFieldIsBounded) {
    // Openers outside the boundary are bounded; the boundary still finds its parts.
    std::string message = kFrom + "Content-Type: multipart/mixed; boundary=\"a=?b\"; x=\"" +
                          repeat("=?x?B?abc ", 20'000) + "\"\r\n\r\n--a=?b\r\nContent-Type: text/plain\r\n\r\n"
                          "kept\r\n--a=?b--\r\n";
    auto input = mp::detail::bounded_for_gmime(message);
    ASSERT_TRUE(input.copy.has_value());
    // The quotes must survive too: a boundary holding "=" or "?" needs them to be read as one
    // value.
    EXPECT_NE(input.copy->find("boundary=\"a=?b\""), std::string::npos);
    EXPECT_EQ(raw(message).text, "kept");
}

// Fields of a size GMime would copy many times over: GMime is handed a
// bounded message, and what is shown is read as written.
struct OverlongCase {
    const char* what;
    std::string message;
    std::string subject_head;  // the shown Subject begins with it
    Participant from;
    std::optional<std::string> text;
};

void PrintTo(const OverlongCase& c, std::ostream* os) { *os << c.what; }

std::vector<OverlongCase> overlong_cases() {
    const std::string words = repeat("=?UTF-8?B?44OG44K544OI?= ", 8'000);  // 200 KB of "テスト"
    const std::string from = "From: =?UTF-8?B?5bGx55Sw?= <y@example.jp>\r\n";
    const Participant yamada{"山田", "y@example.jp"};
    // Appended straight to a Content-Type field: the first CRLF ends that field and the second is
    // the blank line before the body.
    const std::string parts = "\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nkept\r\n--b--\r\n";
    // Two cases put the parameter that counts after 100,000 others, about 500 KB in. Keeping just
    // the first bytes of a field would lose the boundary, and "kept" could then not be found as a
    // part. The file-name cases hold a second text part, so choosing the wrong one shows as "not
    // the body".
    return {
        {"1 MB Received before From and Subject",
         "Received: " + repeat("x ", 500'000) + "\r\n" + from + "Subject: " + words + "\r\n\r\nbody\r\n",
         "テストテスト", yamada, "body\r\n"},
        {"200 KB To between From and Subject",
         from + "To: " + repeat("a@example.com, ", 14'000) + "\r\nSubject: s\r\n\r\nbody\r\n", "s", yamada,
         "body\r\n"},
        {"100,000 Content-Type parameters, the boundary last",
         from + "Subject: s\r\nContent-Type: multipart/mixed" + repeat("; x=y", 100'000) + "; boundary=b" + parts,
         "s", yamada, "kept"},
        {"a Content-Type of 1 MB folded lines",
         from + "Subject: s\r\nContent-Type: multipart/mixed; boundary=b;" + repeat("\r\n x=y;", 150'000) + " z=1" +
             parts,
         "s", yamada, "kept"},
        {"a 1 MB file name keeps its part an attachment",
         from + "Subject: s\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                "Content-Type: text/plain\r\nContent-Disposition: attachment; filename=\"" + repeat("n", 1'000'000) +
             "\"\r\n\r\nnot the body\r\n--b\r\nContent-Type: text/plain\r\n\r\nthe body\r\n--b--\r\n",
         "s", yamada, "the body"},
        {"100,000 disposition parameters, the file name last",
         from + "Subject: s\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                "Content-Type: text/plain\r\nContent-Disposition: attachment" + repeat("; x=y", 100'000) +
             "; filename=a.txt\r\n\r\nnot the body\r\n--b\r\nContent-Type: text/plain\r\n\r\nthe body\r\n--b--\r\n",
         "s", yamada, "the body"},
    };
}

class OverlongFields : public ::testing::TestWithParam<OverlongCase> {};

TEST_P(OverlongFields, GmimeGetsABoundedMessage) {
    const auto& c = GetParam();
    auto input = mp::detail::bounded_for_gmime(c.message);
    ASSERT_TRUE(input.copy.has_value());
    // The messages run from about 200 KB to over 1 MB, so a length under 20,000 bytes shows that
    // the long field was shortened or left out, not passed on.
    EXPECT_LT(input.length, 20'000u);
    auto m = raw(c.message);
    EXPECT_TRUE(m.subject.starts_with(c.subject_head)) << m.subject.substr(0, 40);
    EXPECT_EQ(m.from, c.from);
    EXPECT_EQ(m.text, c.text);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, OverlongFields, ::testing::ValuesIn(overlong_cases()));

struct BlankLineCase {
    const char* what;
    std::string message;
    std::string text;
};

void PrintTo(const BlankLineCase& c, std::ostream* os) { *os << c.what; }

class MissingBlankLine : public ::testing::TestWithParam<BlankLineCase> {};

// "Hello there," has no colon, so it cannot be a field. The header block ends before it and the
// line counts as body text; waiting for a blank line would lose it. Line ends come back as
// written, CRLF or LF.
TEST_P(MissingBlankLine, FirstBodyLineKept) { EXPECT_EQ(raw(GetParam().message).text, GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Fixtures, MissingBlankLine,
    ::testing::Values(
        BlankLineCase{"CRLF", kFrom + "Subject: s\r\nHello there,\r\nsecond line\r\n", "Hello there,\r\nsecond line\r\n"},
        BlankLineCase{"LF", "From: s@example.com\nSubject: s\nHello there,\nsecond\n", "Hello there,\nsecond\n"},
        BlankLineCase{"in a part",
                      kFrom + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n"
                              "Hello\r\n--b--\r\n",
                      "Hello"},
        BlankLineCase{"with a blank line, untouched", kFrom + "Subject: s\r\n\r\nHello\r\n", "Hello\r\n"}));

TEST(RawLimits, ManyEmptyPartsAreCutWithANotice) {
    // No part here is large; there are only many of them: 50,000 of seven bytes each, about 350 KB
    // in all.
    std::string message = kFrom + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                                  "Content-Type: text/plain\r\n\r\nfirst\r\n" +
                          repeat("--b\r\n\r\n", 50'000) + "--b--\r\n";
    auto input = mp::detail::bounded_for_gmime(message);
    EXPECT_TRUE(input.cut);
    EXPECT_LT(input.length, 20'000u);
    auto m = raw(message);
    // What was read before the cut stays, and the notice follows it after a blank line.
    EXPECT_EQ(m.text, "first\r\n\r\n" + std::string(commands::sentences::mime::BODY_OMITTED_NOTICE));

    // Nothing read before the cut: the notice alone.
    std::string fields = kFrom + repeat("X-A: 1\r\n", 30'000) + "\r\nbody\r\n";
    // The 30,000 short fields take about 240 KB and stand before the body, so the cut falls before
    // any text. From is the first line of the message and is still shown.
    auto f = raw(fields);
    EXPECT_EQ(f.text, std::string(commands::sentences::mime::BODY_OMITTED_NOTICE));
    EXPECT_EQ(f.from, (Participant{"", "s@example.com"}));
}

TEST(RawLimits, DeepNestingIsCut) {
    std::string message = kFrom;
    // Each pass opens a multipart inside the first part of the one before and never closes it, so
    // the text part lies under 100 levels. The first Content-Type joins From in the message's own
    // header; each later one heads a part.
    for (int i = 0; i < 100; ++i)
        message += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" +
                   std::to_string(i) + "\r\n";
    message += "Content-Type: text/plain\r\n\r\ndeep\r\n";
    auto input = mp::detail::bounded_for_gmime(message);
    EXPECT_TRUE(input.cut);
    EXPECT_EQ(raw(message).text, std::string(commands::sentences::mime::BODY_OMITTED_NOTICE));
}

struct BoundCase {
    const char* what;
    std::string value;  // as written in the header
    std::string shown;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.what; }

class ShownBounds : public ::testing::TestWithParam<BoundCase> {};

// The same bound for the Subject and a display name, on both paths.
TEST_P(ShownBounds, SubjectAndDisplayName) {
    const auto& c = GetParam();
    // Builds the expected text from the decoded value. A value of exactly max bytes is left whole;
    // a longer one is cut and gains an ellipsis, which comes on top of max. The loop steps back
    // over UTF-8 continuation bytes: "テスト" at max 4 would split its second character, so n drops
    // to 3 and the result is "テ…".
    auto cut = [&](std::size_t max) {
        std::string want = c.shown;
        if (want.size() <= max) return want;
        std::size_t n = max;
        while ((static_cast<unsigned char>(want[n]) & 0xC0) == 0x80) --n;
        return want.substr(0, n) + "\u2026";
    };
    auto r = raw("From: " + c.value + " <a@example.com>\r\nSubject: " + c.value + "\r\n\r\nbody\r\n");
    EXPECT_EQ(r.subject, cut(mp::kMaxSubjectBytes));
    EXPECT_EQ(r.from.name, cut(mp::kMaxDisplayNameBytes));
    core::records::types::Message message;
    message.payload.emplace();
    message.payload->mime_type = "text/plain";
    message.payload->headers = {{"From", c.value + " <a@example.com>"}, {"Subject", c.value}};
    auto g = mp::parse_gmail_message(message);
    EXPECT_EQ(g.subject, cut(mp::kMaxSubjectBytes));
    EXPECT_EQ(g.from.name, cut(mp::kMaxDisplayNameBytes));
}

// The Japanese value is 50,000 bytes as written and 18,000 once decoded, and the expected cut is
// counted in decoded bytes. The value exactly at the name bound must come back whole, with no
// ellipsis.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, ShownBounds,
    ::testing::Values(BoundCase{"short", "Hello", "Hello"},
                      BoundCase{"at the name bound", std::string(mp::kMaxDisplayNameBytes, 'n'),
                                std::string(mp::kMaxDisplayNameBytes, 'n')},
                      BoundCase{"Japanese, cut at a character", repeat("=?UTF-8?B?44OG44K544OI?= ", 2'000),
                                repeat("テスト", 2'000)},
                      BoundCase{"4 MB", repeat("x", 4'000'000), repeat("x", 4'000'000)}));

// A text part as both paths see it: the raw MIME part, and the Gmail
// record's part (filename filled by Gmail from the name parameters).
struct NamedCase {
    const char* what;
    std::string headers;  // of the named part, CRLF-ended
    std::string filename;
    bool other_body;  // a plain body without a name before it
    std::optional<std::string> text;
    std::size_t gmail_attachments;
};

void PrintTo(const NamedCase& c, std::ostream* os) { *os << c.what; }

class NamedTextParts : public ::testing::TestWithParam<NamedCase> {};

TEST_P(NamedTextParts, SameOnBothPaths) {
    using nlohmann::json;
    const auto& c = GetParam();
    std::string raw_mail = kFrom + "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
    if (c.other_body) raw_mail += "--b\r\nContent-Type: text/plain\r\n\r\nother\r\n";
    raw_mail += "--b\r\n" + c.headers + "\r\nnamed\r\n--b--\r\n";
    auto r = raw(raw_mail);
    EXPECT_EQ(r.text, c.text);

    json headers = json::array();
    // Turns the raw header lines into Gmail's name and value pairs, so both paths get the same
    // fields. It needs each line to end in CRLF and to have one space after its colon:
    // "Content-Type: text/plain" splits at index 12 and its value starts at 14.
    for (std::size_t at = 0; at < c.headers.size();) {
        std::size_t end = c.headers.find("\r\n", at);
        std::string line = c.headers.substr(at, end - at);
        std::size_t colon = line.find(':');
        headers.push_back({{"name", line.substr(0, colon)}, {"value", line.substr(colon + 2)}});
        at = end + 2;
    }
    json parts = json::array();
    if (c.other_body)
        parts.push_back({{"partId", "0"}, {"mimeType", "text/plain"}, {"filename", ""},
                         {"headers", json::array({{{"name", "Content-Type"}, {"value", "text/plain"}}})},
                         {"body", {{"size", 5}, {"data", test::gmail_json::b64url("other")}}}});
    parts.push_back({{"partId", "1"}, {"mimeType", "text/plain"}, {"filename", c.filename}, {"headers", headers},
                     {"body", {{"size", 5}, {"data", test::gmail_json::b64url("named")}}}});
    json payload = {{"mimeType", "multipart/mixed"}, {"headers", json::array()}, {"parts", parts}};
    auto g = mp::parse_gmail_message(test::gmail_json::message_from(json{{"id", "m"}, {"payload", payload}}.dump()));
    // Applied to both sides, so the texts are compared without regard to one final CRLF; nullopt
    // passes through as it is.
    auto trimmed = [](std::optional<std::string> t) {
        if (t && t->ends_with("\r\n")) t->resize(t->size() - 2);  // GMime keeps the line end of a last part
        return t;
    };
    EXPECT_EQ(trimmed(g.text), trimmed(c.text));
    EXPECT_EQ(g.attachments.size(), c.gmail_attachments);
}

// A name without a disposition does two things: the part is still listed as an attachment, and its
// text is shown only when no plain body comes before it. Marked inline, it is text and not listed;
// marked attachment, it gives no text even when there is no other body.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, NamedTextParts,
    ::testing::Values(
        NamedCase{"named, no disposition, the only body", "Content-Type: text/plain; name=\"msg.txt\"\r\n", "msg.txt",
                  false, "named", 1},
        NamedCase{"named, no disposition, beside a body", "Content-Type: text/plain; name=\"msg.txt\"\r\n", "msg.txt",
                  true, "other", 1},
        NamedCase{"inline and named",
                  "Content-Type: text/plain\r\nContent-Disposition: inline; filename=\"msg.txt\"\r\n", "msg.txt",
                  false, "named", 0},
        NamedCase{"an attachment",
                  "Content-Type: text/plain\r\nContent-Disposition: attachment; filename=\"msg.txt\"\r\n",
                  "msg.txt", false, std::nullopt, 1}));

TEST(PageLimit, EscapingDoesNotTurnAnAcceptedInputIntoTheNotice) {
    // 9,000 links, about 2.0 MB: each gains a rel attribute on the page.
    std::string html;
    for (int i = 0; html.size() < 2'000'000; ++i)
        html += "<a href=\"https://example.com/" + std::to_string(i) + "\">" + std::string(200, 'x') + "</a>";
    // The input must itself be within the limit, or the render would be testing a refusal.
    ASSERT_LE(html.size(), core::mime::sanitize::kMaxHtmlBytes);
    auto r = core::mime::sanitize::render(html, {}, false);
    EXPECT_FALSE(r.resource_limit_hit);
    // The page is larger than the limit on input and still not refused, since a page has its own
    // limit. Without this check the links could add too little to show the difference.
    EXPECT_GT(r.html.size(), core::mime::sanitize::kMaxHtmlBytes);
    EXPECT_LE(r.html.size(), core::mime::sanitize::kMaxPageBytes);
    EXPECT_EQ(r.html.find(std::string(commands::sentences::mime::BODY_OMITTED_NOTICE)), std::string::npos);
}

}  // namespace
