// Messages up to the threshold travel inside the JSON request, larger ones
// as bytes through the upload route (above the resumable threshold by the
// resumable upload, see resumable_test.cpp): both sides of the threshold for
// every operation that carries a message, against the fake, and the
// messages the upload route cannot take.
#include <gtest/gtest.h>

#include <functional>

#include "commands/sentences.h"
#include "core/mime/build.h"
#include "gmail_fixture.h"
#include "support/raw_message.h"

namespace {

using namespace std::chrono_literals;
using core::gmail::client::GmailClient;
using core::gmail::client::kUploadMaxBytes;
using core::gmail::client::kUploadThreshold;
using core::gmail::client::MessageFormat;
using core::gmail::client::Query;
using Kind = core::gmail::error::GmailError::Kind;

// The message bytes whose Base64url text is exactly the threshold: 3 MiB.
constexpr std::size_t kAtThreshold = kUploadThreshold / 4 * 3;

// A message of exactly `size` bytes: the headers, then lines of x.
std::string mail_of(std::size_t size, const std::string& headers) {
    std::string m = headers + "\r\n";
    m.reserve(size);
    while (m.size() + 78 <= size) m += std::string(76, 'x') + "\r\n";
    m += std::string(size - m.size(), 'y');
    return m;
}

// The JSON part and the media of the client's multipart/related body.
std::optional<std::pair<std::string, std::string>> parts_of(const std::string& body) {
    const auto eol = body.find("\r\n");
    if (eol == std::string::npos || !body.starts_with("--")) return std::nullopt;
    const std::string delim = "\r\n" + body.substr(0, eol);
    const auto json_start = body.find("\r\n\r\n") + 4;
    const auto json_end = body.find(delim, json_start);
    const auto media_start = body.find("\r\n\r\n", json_end) + 4;
    const auto media_end = body.rfind(delim);
    if (json_end == std::string::npos || media_end < media_start) return std::nullopt;
    if (body.substr(media_end) != delim + "--\r\n") return std::nullopt;
    if (body.substr(json_end + delim.size(), 27) != "\r\nContent-Type: message/rfc") return std::nullopt;
    return std::pair{body.substr(json_start, json_end - json_start), body.substr(media_start, media_end - media_start)};
}

class Upload : public gmail_test::GmailFixture {
protected:
    void SetUp() override {
        wait_long_for_answers();  // the fake decodes and stores up to 47 MB before it answers
        GmailFixture::SetUp();
        gmail.add_message(gmail_test::kAccount,
                          "From: b@example.net\r\nTo: user@example.com\r\nSubject: Plans\r\n"
                          "Message-ID: <plans-1@example.net>\r\n\r\nShall we?\r\n");
        thread = gmail.thread_ids(gmail_test::kAccount).at(0);
    }
    std::string thread;
};

// What one message operation sends, and how its reply is checked.
struct Op {
    std::string name;
    bool in_thread;
    // Calls the operation; returns the new message's or the draft's id.
    std::function<core::gmail::client::Result<std::string>(const GmailClient&, const std::string& raw,
                                                           const std::optional<std::string>& thread,
                                                           const std::string& draft)>
        call;
    std::string method;
    std::string path;  // after "users/me/"; "{D}" is the draft
    // The JSON route's body around the message object, and the upload's
    // metadata part; "{M}" is the message object, "{T}" the thread, "{D}" the draft.
    std::string json_body;
    std::string metadata;
    double cost;
    bool draft;  // the reply names a draft, else a message
};

std::string fill(std::string s, const std::map<std::string, std::string>& values) {
    for (const auto& [key, value] : values)
        for (std::size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
    return s;
}

TEST_F(Upload, BothSidesOfTheThresholdReachGmailWhole) {
    auto send = [](auto& c, auto& raw, auto& t, auto&) { return c.send_raw(raw, t); };
    auto create = [](auto& c, auto& raw, auto& t, auto&) { return c.create_draft(raw, t); };
    auto update = [](auto& c, auto& raw, auto& t, auto& d) { return c.update_draft(d, raw, t); };
    const std::vector<Op> ops = {
        {"send", false, send, "POST", "messages/send", "{M}", "{}", 100, false},
        {"send_in_thread", true, send, "POST", "messages/send", "{M}", R"({"threadId":"{T}"})", 100, false},
        {"create", false, create, "POST", "drafts", R"({"message":{M}})", R"({"message":{}})", 10, true},
        {"create_in_thread", true, create, "POST", "drafts", R"({"message":{M}})", R"({"message":{"threadId":"{T}"}})",
         10, true},
        {"update", false, update, "PUT", "drafts/{D}", R"({"id":"{D}","message":{M}})", R"({"id":"{D}","message":{}})",
         15, true},
        {"update_in_thread", true, update, "PUT", "drafts/{D}", R"({"id":"{D}","message":{M}})",
         R"({"id":"{D}","message":{"threadId":"{T}"}})", 15, true},
    };
    auto c = client();
    auto draft = c.create_draft(core::mime::build::base64url(mail_of(200, "Subject: d\r\n")), std::nullopt);
    ASSERT_TRUE(draft) << draft.error().debug();

    for (const auto& op : ops) {
        for (const std::size_t size : {kAtThreshold, kAtThreshold + 1}) {
            const bool over = size > kAtThreshold;
            SCOPED_TRACE(op.name + (over ? " over" : " at") + " the threshold");
            const std::string headers = op.in_thread
                                            ? "From: a@example.org\r\nTo: b@example.net\r\nSubject: Re: Plans\r\n"
                                              "In-Reply-To: <plans-1@example.net>\r\nReferences: <plans-1@example.net>\r\n"
                                            : "From: a@example.org\r\nTo: b@example.net\r\nSubject: Big " + op.name +
                                                  "\r\n";
            const std::string mail = mail_of(size, headers);
            const std::string raw = core::mime::build::base64url(mail);
            ASSERT_EQ(raw.size() > kUploadThreshold, over);
            const std::optional<std::string> t = op.in_thread ? std::optional(thread) : std::nullopt;

            clock.advance(2s);  // a full bucket for each call
            const auto quota = gmail.quota_used(gmail_test::kAccount);
            auto id = op.call(c, raw, t, *draft);
            ASSERT_TRUE(id) << id.error().debug();

            const auto sent = gmail.requests().back();
            const std::map<std::string, std::string> values = {{"{T}", thread}, {"{D}", *draft}};
            EXPECT_EQ(sent.upload, over);
            EXPECT_EQ(sent.method, op.method);
            EXPECT_EQ(sent.raw_path, std::string(over ? "/upload/gmail/v1/users/me/" : "/gmail/v1/users/me/") +
                                         fill(op.path, values));
            if (over) {
                EXPECT_EQ(sent.query, (Query{{"uploadType", "multipart"}}));
                auto parts = parts_of(sent.body);
                ASSERT_TRUE(parts);
                EXPECT_EQ(parts->first, fill(op.metadata, values));
                EXPECT_TRUE(parts->second == mail) << "the media differs from the message";
            } else {
                EXPECT_TRUE(sent.query.empty());
                const std::string message =
                    R"({"raw":")" + raw + "\"" + (op.in_thread ? R"(,"threadId":")" + thread + "\"" : "") + "}";
                EXPECT_TRUE(sent.body == fill(fill(op.json_body, {{"{M}", message}}), values))
                    << sent.body.substr(0, 80);
            }
            EXPECT_DOUBLE_EQ(core::limiter::kCapacity - session->limiter()->tokens(), op.cost);
            EXPECT_EQ(gmail.quota_used(gmail_test::kAccount) - quota, static_cast<std::uint64_t>(op.cost));

            // Gmail stored the message whole, in the thread it was sent to.
            clock.advance(2s);
            auto stored = [&]() -> core::gmail::client::Result<core::records::types::Message> {
                if (!op.draft) return c.get_message(*id, MessageFormat::Raw);
                auto d = c.get_draft(*id, MessageFormat::Raw);
                if (!d) return std::unexpected(d.error());
                return d->message;
            }();
            ASSERT_TRUE(stored) << stored.error().debug();
            ASSERT_TRUE(stored->raw);
            EXPECT_TRUE(test::from_base64url(*stored->raw) == mail);
            EXPECT_EQ(stored->thread_id == thread, op.in_thread);
        }
    }
    EXPECT_TRUE(gmail.refusals().empty());
}

TEST_F(Upload, MessagesTheUploadRouteCannotTakeFailWithoutARequest) {
    auto c = client();
    struct Case {
        std::string name;
        std::string raw;
        std::string_view text;
    };
    const Case cases[] = {
        {"one byte over 35 MiB", core::mime::build::base64url(mail_of(kUploadMaxBytes + 1, "Subject: x\r\n")),
         commands::sentences::gmail::kUploadTooLargeText},
        {"not Base64url", std::string(kUploadThreshold + 4, '*'), core::gmail::client::kNotBase64Text},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        for (int which = 0; which < 3; ++which) {
            auto r = which == 0   ? c.send_raw(k.raw, std::nullopt)
                     : which == 1 ? c.create_draft(k.raw, std::nullopt)
                                  : c.update_draft("r-1", k.raw, std::nullopt);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), Kind::Invalid);
            EXPECT_EQ(r.error().message(), k.text);
        }
    }
    EXPECT_TRUE(gmail.requests().empty());
    EXPECT_EQ(google.count("/token"), 0u);
}

// The largest message Gmail takes goes by the resumable upload, whole.
TEST_F(Upload, ExactlyThirtyFiveMebibytesAreSent) {
    static_assert(kUploadMaxBytes > core::gmail::client::kResumableThreshold);
    const std::string mail = mail_of(kUploadMaxBytes, "From: a@example.org\r\nTo: b@example.net\r\nSubject: Largest\r\n");
    auto id = client().send_raw(core::mime::build::base64url(mail), std::nullopt);
    ASSERT_TRUE(id) << id.error().debug();
    const auto sessions = gmail.uploads(gmail_test::kAccount);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions[0].complete);
    EXPECT_EQ(sessions[0].body_bytes, kUploadMaxBytes);
    EXPECT_TRUE(gmail.message_raw(gmail_test::kAccount, *id) == mail);  // not printed: 35 MiB
    EXPECT_EQ(gmail.sent_count(gmail_test::kAccount), 1u);
    EXPECT_TRUE(gmail.refusals().empty());
}

}  // namespace
