// Gmail as Google publishes it: every operation the client offers reaches
// the fake in a form the real service accepts, each form the real service
// refuses draws the fake's 400/404/413 and the client's matching error, and
// a message sent into a thread joins it only by Google's rule.
#include <gtest/gtest.h>

#include <functional>

#include "core/mime/build.h"
#include "core/store/attachment_cache.h"
#include "fake_google/apis_host.h"
#include "gmail_fixture.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using core::gmail::client::GmailClient;
using core::gmail::client::Method;
using core::gmail::client::MessageFormat;
using core::gmail::client::Query;
using core::gmail::error::GmailError;
using Kind = GmailError::Kind;
namespace fs = std::filesystem;

std::string b64(const std::string& s) { return core::mime::build::base64url(s); }

const std::string kPlans =
    "From: b@example.net\r\nTo: user@example.com\r\nSubject: Plans\r\nMessage-ID: <plans-1@example.net>\r\n\r\n"
    "Shall we?\r\n";
const std::string kOther =
    "From: c@example.net\r\nTo: user@example.com\r\nSubject: Other\r\nMessage-ID: <other-1@example.net>\r\n\r\n"
    "Unrelated.\r\n";
const std::string kWithAttachment =
    "From: a@example.org\r\nSubject: att\r\nMessage-ID: <att-1@example.org>\r\n"
    "Content-Type: multipart/mixed; boundary=XX\r\n\r\n--XX\r\nContent-Type: text/plain\r\n\r\nhello\r\n--XX\r\n"
    "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"a.bin\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nAAECAwQFBgc=\r\n--XX--\r\n";

class Fidelity : public gmail_test::GmailFixture {
protected:
    void SetUp() override {
        GmailFixture::SetUp();
        ASSERT_TRUE(apis.start());
        plans_message = gmail.add_message(gmail_test::kAccount, kPlans);
        gmail.add_message(gmail_test::kAccount, kOther);
        plans = thread_of(plans_message);
        ASSERT_FALSE(plans.empty());
    }

    GmailClient full_client() {
        core::gmail::client::ClientOptions o;
        o.clock = &clock;
        o.gmail_host = google.base_url();
        o.batch_host = apis.base_url();
        return GmailClient(http, session, o);
    }

    std::string thread_of(const std::string& message_id) {
        auto m = client().get_message(message_id, MessageFormat::Minimal);
        return m && m->thread_id ? *m->thread_id : std::string();
    }

    // A full bucket before each call: the walk is about forms, not pacing.
    template <class F>
    auto paced(F f) {
        clock.advance(3s);
        return f();
    }

    test::fake_google::FakeApisHost apis{google};
    std::string plans_message, plans;
};

#define EXPECT_OK(expr)                                         \
    do {                                                        \
        auto r_ = (expr);                                       \
        EXPECT_TRUE(r_.has_value()) << #expr << ": " << r_.error().debug(); \
    } while (0)

TEST_F(Fidelity, EveryOperationSpeaksGmailAsPublished) {
    const std::uint64_t start = gmail.history_id(gmail_test::kAccount);
    gmail.generate(gmail_test::kAccount, 120, 1);  // a second page of threads and of history
    const auto att_message = gmail.add_message(gmail_test::kAccount, kWithAttachment);
    const std::string label = gmail.add_label(gmail_test::kAccount, "Projects", {{"#000000", "#16a766"}});
    auto c = full_client();
    const std::string small = b64("From: a@example.org\r\nTo: plans@example.net\r\nSubject: Re: Plans\r\n"
                                  "In-Reply-To: <plans-1@example.net>\r\n"
                                  "References: <plans-1@example.net>\r\n\r\nYes.\r\n");
    const std::string large = b64("From: a@example.org\r\nTo: b@example.org\r\nSubject: Photos\r\n\r\n" +
                                  std::string(core::gmail::client::kUploadThreshold, 'p'));

    EXPECT_OK(paced([&] { return c.get_profile(); }));
    EXPECT_OK(paced([&] { return c.list_labels(); }));
    EXPECT_OK(paced([&] { return c.list_labels_with_counts(); }));
    EXPECT_OK(paced([&] { return c.batch_get_labels({"INBOX", label}); }));

    auto inbox = paced([&] { return c.list_threads("INBOX", std::nullopt, 100); });
    ASSERT_TRUE(inbox && inbox->next_page_token);
    EXPECT_OK(paced([&] { return c.list_threads("INBOX", inbox->next_page_token, 100); }));
    EXPECT_OK(paced([&] { return c.list_threads("ALL", std::nullopt, 500); }));
    EXPECT_OK(paced([&] { return c.list_threads("CATEGORY_SOCIAL", std::nullopt, 1); }));
    auto found = paced([&] { return c.search_threads("subject:thread", std::nullopt, 50); });
    ASSERT_TRUE(found && found->next_page_token);
    EXPECT_OK(paced([&] { return c.search_threads("subject:thread", found->next_page_token, 50); }));
    EXPECT_OK(paced([&] { return c.list_all_threads_including_spam_trash(std::nullopt); }));

    for (auto f : {MessageFormat::Minimal, MessageFormat::Metadata, MessageFormat::Full}) {
        EXPECT_OK(paced([&] { return c.get_thread(plans, f); }));
        EXPECT_OK(paced([&] { return c.get_thread_for_collection(plans, f); }));
    }
    const auto ids = gmail.thread_ids(gmail_test::kAccount);
    EXPECT_TRUE(paced([&] { return c.get_threads_with_failures({ids[0], ids[1], ids[2]}, MessageFormat::Metadata); })
                    .failures.empty());
    EXPECT_EQ(paced([&] { return c.get_threads_for_testing({ids[3]}, MessageFormat::Minimal); }).size(), 1u);

    EXPECT_OK(paced([&] { return c.modify_thread(plans, {"STARRED", label}, {"UNREAD"}); }));
    EXPECT_OK(paced([&] { return c.modify_thread(plans, {}, {label}); }));
    EXPECT_OK(paced([&] { return c.trash_thread(plans); }));
    EXPECT_OK(paced([&] { return c.untrash_thread(plans); }));

    auto history = paced([&] { return c.list_history(start, std::nullopt); });
    ASSERT_TRUE(history && history->next_page_token);
    EXPECT_OK(paced([&] { return c.list_history(start, history->next_page_token); }));

    for (auto f : {MessageFormat::Minimal, MessageFormat::Metadata, MessageFormat::Full, MessageFormat::Raw})
        EXPECT_OK(paced([&] { return c.get_message(plans_message, f); }));
    {
        test::TempDir tmp;
        auto full = paced([&] { return c.get_message(att_message, MessageFormat::Full); });
        ASSERT_TRUE(full && full->payload);
        std::string attachment;
        for (const auto& p : full->payload->parts)
            if (p.body && p.body->attachment_id) attachment = *p.body->attachment_id;
        auto write = core::store::attachment_cache::CacheWrite::begin(fs::canonical(tmp.path()) / "cache",
                                                                        gmail_test::kAccount, att_message, "a.bin", 8);
        ASSERT_TRUE(write);
        core::gmail::client::FileSink sink(write->fd());
        EXPECT_OK(paced([&] { return c.download_attachment_to(att_message, attachment, sink, 1000); }));
    }

    EXPECT_OK(paced([&] { return c.send_raw(small, plans); }));
    EXPECT_OK(paced([&] { return c.send_raw(small, std::nullopt); }));
    EXPECT_OK(paced([&] { return c.send_raw(large, std::nullopt); }));
    EXPECT_OK(paced([&] { return c.send_raw(large, plans); }));
    auto draft = paced([&] { return c.create_draft(small, plans); });
    ASSERT_TRUE(draft);
    EXPECT_OK(paced([&] { return c.create_draft(large, std::nullopt); }));
    EXPECT_OK(paced([&] { return c.update_draft(*draft, large, plans); }));
    EXPECT_OK(paced([&] { return c.update_draft(*draft, small, std::nullopt); }));
    EXPECT_OK(paced([&] { return c.list_drafts(std::nullopt, std::nullopt); }));
    EXPECT_OK(paced([&] { return c.list_drafts(std::string("Plans"), std::nullopt); }));
    for (auto f : {MessageFormat::Minimal, MessageFormat::Metadata, MessageFormat::Full, MessageFormat::Raw})
        EXPECT_OK(paced([&] { return c.get_draft(*draft, f); }));
    EXPECT_OK(paced([&] { return c.delete_draft(*draft); }));

    for (const auto& r : gmail.refusals()) ADD_FAILURE() << r.method << " " << r.raw_path << ": " << r.refusal;
    for (const auto& r : google.refusals()) ADD_FAILURE() << r.method << " " << r.path << ": " << r.refusal;
    for (const auto& r : apis.refusals()) ADD_FAILURE() << r;
    for (const auto& r : gmail.requests()) EXPECT_FALSE(r.operation.empty()) << r.raw_path;
    EXPECT_GE(gmail.requests().size(), 50u);
}

// --- forms the real service refuses ---

struct Refused {
    std::string name;
    // Sends the form through the client (an operation or its pipeline).
    std::function<std::expected<void, GmailError>(const GmailClient&, const std::string& thread,
                                                  const std::string& tokens)>
        send;
    int status;          // the fake's answer
    Kind kind;           // the client's error
    std::string reason;  // the answer's message, when the row names it
};

TEST_F(Fidelity, RefusedFormsDrawGooglesAnswerAndTheClientsError) {
    auto c = full_client();
    const std::string base = google.base_url();
    // A pipeline request of the client: path after "users/me/".
    auto raw = [base](Method m, std::string path, Query q = {}, std::optional<std::string> body = std::nullopt,
                      std::optional<std::string> type = std::nullopt, bool upload = false) {
        return [=](const GmailClient& c, const std::string& t, const std::string& tokens) -> std::expected<void, GmailError> {
            std::string p = path, b = body.value_or("");
            for (auto* s : {&p, &b})
                for (std::size_t at; (at = s->find("{T}")) != std::string::npos;) s->replace(at, 3, t);
            Query query = q;
            for (auto& [k, v] : query)
                if (v == "{P}") v = tokens;
            auto r = c.send({.method = m,
                             .url = base + (upload ? "/upload/gmail/v1/users/me/" : "/gmail/v1/users/me/") + p,
                             .query = query,
                             .body = body ? std::optional(b) : std::nullopt,
                             .content_type = type,
                             .cost = 1});
            if (!r) return std::unexpected(r.error());
            return {};
        };
    };
    auto op = [](auto f) {
        return [f](const GmailClient& c, const std::string& t, const std::string&) -> std::expected<void, GmailError> {
            auto r = f(c, t);
            if (!r) return std::unexpected(r.error());
            return {};
        };
    };
    const std::optional<std::string> json = "application/json";
    const std::string mail = "From: a@example.org\r\nTo: b@example.org\r\nSubject: x\r\n\r\nx\r\n";
    const std::string multipart_type = "multipart/related; boundary=b0";
    auto multipart = [](const std::string& metadata, const std::string& media) {
        return "--b0\r\nContent-Type: application/json\r\n\r\n" + metadata +
               "\r\n--b0\r\nContent-Type: message/rfc822\r\n\r\n" + media + "\r\n--b0--\r\n";
    };
    auto send_json = [&](const std::string& rfc822, const std::string& more = "") {
        return R"({"raw":")" + b64(rfc822) + "\"" + more + "}";
    };
    const std::string no_recipient = "From: a@example.org\r\nSubject: x\r\n\r\nx\r\n";
    const std::string no_address = "From: a@example.org\r\nTo: not an address\r\nSubject: x\r\n\r\nx\r\n";
    const std::string unknown_thread = R"("threadId":"18cfffffffffffff")";
    const std::string raw_required =
        "'raw' RFC822 payload message string or uploading message via /upload/* URL required";
    std::string hundred_one = "[";
    for (int i = 0; i < 101; ++i) hundred_one += std::string(i ? "," : "") + "\"INBOX\"";
    hundred_one += "]";

    const std::vector<Refused> cases = {
        {"unknown path", raw(Method::Get, "bogus"), 404, Kind::NotFound, ""},
        {"method the path lacks", raw(Method::Delete, "messages/send"), 404, Kind::NotFound, ""},
        {"no such method on a collection", raw(Method::Delete, "labels"), 404, Kind::NotFound, ""},
        {"upload to a method without one", raw(Method::Post, "threads/{T}/modify", {{"uploadType", "media"}}, mail,
                                               std::string("message/rfc822"), true),
         404, Kind::NotFound, ""},
        {"unknown parameter", raw(Method::Get, "threads", {{"bogus", "1"}}), 400, Kind::Http, ""},
        {"raw thread", raw(Method::Get, "threads/{T}", {{"format", "raw"}}), 400, Kind::Http, ""},
        {"format outside the enum", raw(Method::Get, "messages/{T}", {{"format", "bogus"}}), 400, Kind::Http, ""},
        {"maxResults 0", raw(Method::Get, "threads", {{"maxResults", "0"}}), 400, Kind::Http, ""},
        {"maxResults 501", raw(Method::Get, "drafts", {{"maxResults", "501"}}), 400, Kind::Http, ""},
        {"maxResults abc", raw(Method::Get, "threads", {{"maxResults", "abc"}}), 400, Kind::Http, ""},
        {"maxResults twice", raw(Method::Get, "threads", {{"maxResults", "5"}, {"maxResults", "6"}}), 400,
         Kind::Http, ""},
        {"includeSpamTrash yes", raw(Method::Get, "threads", {{"includeSpamTrash", "yes"}}), 400, Kind::Http, ""},
        {"historyTypes bogus", raw(Method::Get, "history", {{"startHistoryId", "1000"}, {"historyTypes", "bogus"}}),
         400, Kind::Http, ""},
        {"startHistoryId abc", raw(Method::Get, "history", {{"startHistoryId", "abc"}}), 400, Kind::Http, ""},
        {"startHistoryId beyond int64", raw(Method::Get, "history", {{"startHistoryId", "9223372036854775808"}}), 400,
         Kind::Http, ""},
        {"startHistoryId missing", raw(Method::Get, "history"), 400, Kind::Http, ""},
        {"unknown pageToken", raw(Method::Get, "threads", {{"pageToken", "made-up"}}), 400, Kind::Http,
         "Invalid pageToken"},
        {"history pageToken unknown", raw(Method::Get, "history", {{"startHistoryId", "1000"}, {"pageToken", "x"}}),
         400, Kind::Http, "Invalid pageToken"},
        {"thread-list token on drafts", raw(Method::Get, "drafts", {{"pageToken", "{P}"}}), 400, Kind::Http,
         "Invalid pageToken"},
        {"label change of nothing", raw(Method::Post, "threads/{T}/modify", {}, "{}", json), 400, Kind::Http,
         "No label add or removes specified"},
        {"label change of empty lists",
         raw(Method::Post, "threads/{T}/modify", {}, R"({"addLabelIds":[],"removeLabelIds":[]})", json), 400,
         Kind::Http, "No label add or removes specified"},
        {"adding SENT", op([](auto& c, auto& t) { return c.modify_thread(t, {"SENT"}, {}); }), 400, Kind::Http,
         "Invalid label: SENT"},
        {"removing DRAFT", op([](auto& c, auto& t) { return c.modify_thread(t, {}, {"DRAFT"}); }), 400, Kind::Http,
         "Invalid label: DRAFT"},
        {"adding CHAT", op([](auto& c, auto& t) { return c.modify_thread(t, {"CHAT", "INBOX"}, {}); }), 400,
         Kind::Http, "Invalid label: CHAT"},
        {"unknown label", op([](auto& c, auto& t) { return c.modify_thread(t, {"STARRED"}, {"Label_404"}); }), 400,
         Kind::Http, "Invalid label: Label_404"},
        {"101 labels at once",
         raw(Method::Post, "threads/{T}/modify", {}, R"({"addLabelIds":)" + hundred_one + "}", json), 400, Kind::Http,
         ""},
        {"label list not a list", raw(Method::Post, "threads/{T}/modify", {}, R"({"addLabelIds":"INBOX"})", json), 400,
         Kind::Http, ""},
        {"unknown member", raw(Method::Post, "threads/{T}/modify", {}, R"({"labels":["INBOX"]})", json), 400,
         Kind::Http, ""},
        {"body on a method without one", raw(Method::Post, "threads/{T}/trash", {}, R"({"x":1})", json), 400,
         Kind::Http, ""},
        {"send without raw", raw(Method::Post, "messages/send", {}, R"({"threadId":"{T}"})", json), 400, Kind::Http,
         "'raw' RFC822 payload message string or uploading message via /upload/* URL required"},
        {"raw not Base64", raw(Method::Post, "messages/send", {}, R"({"raw":"*** not base64 ***"})", json), 400,
         Kind::Http, ""},
        {"raw a number", raw(Method::Post, "messages/send", {}, R"({"raw":5})", json), 400, Kind::Http, ""},
        {"body not JSON", raw(Method::Post, "messages/send", {}, "raw=abc", json), 400, Kind::Http, ""},
        {"JSON sent as text", raw(Method::Post, "messages/send", {}, R"({"raw":")" + b64(mail) + "\"}",
                                  std::string("text/plain")),
         400, Kind::Http, ""},
        {"draft without message", raw(Method::Post, "drafts", {}, "{}", json), 400, Kind::Http,
         "Missing draft message"},
        // What Gmail refuses in the mail itself, on every route that carries one.
        {"send of an empty raw", raw(Method::Post, "messages/send", {}, R"({"raw":""})", json), 400, Kind::Http,
         raw_required},
        {"send without recipients", raw(Method::Post, "messages/send", {}, send_json(no_recipient), json), 400,
         Kind::Http, "Recipient address required"},
        {"send without a header block", raw(Method::Post, "messages/send", {}, send_json("only a body\r\n"), json),
         400, Kind::Http, "Recipient address required"},
        {"send to what is no address", raw(Method::Post, "messages/send", {}, send_json(no_address), json), 400,
         Kind::Http, "Invalid To header"},
        {"send with a Cc that is no address",
         raw(Method::Post, "messages/send", {}, send_json("To: b@example.org\r\nCc: Carol <carol@>\r\n\r\nx"),
             json),
         400, Kind::Http, "Invalid Cc header"},
        {"send with an empty group alone",
         raw(Method::Post, "messages/send", {}, send_json("To: undisclosed-recipients:;\r\n\r\nx"), json), 400,
         Kind::Http, "Recipient address required"},
        {"send into an unknown thread",
         raw(Method::Post, "messages/send", {}, send_json(mail, "," + unknown_thread), json), 400, Kind::Http,
         "Invalid thread_id value"},
        {"send into a thread id Gmail never issues",
         raw(Method::Post, "messages/send", {}, send_json(mail, R"(,"threadId":"thread-1")"), json), 400, Kind::Http,
         "Invalid thread_id value"},
        {"upload of an empty message",
         raw(Method::Post, "messages/send", {{"uploadType", "media"}}, "", std::string("message/rfc822"), true), 400,
         Kind::Http, raw_required},
        {"upload without recipients",
         raw(Method::Post, "messages/send", {{"uploadType", "media"}}, no_recipient, std::string("message/rfc822"),
             true),
         400, Kind::Http, "Recipient address required"},
        {"multipart upload to what is no address",
         raw(Method::Post, "messages/send", {{"uploadType", "multipart"}}, multipart("{}", no_address), multipart_type,
             true),
         400, Kind::Http, "Invalid To header"},
        {"multipart upload into an unknown thread",
         raw(Method::Post, "messages/send", {{"uploadType", "multipart"}}, multipart("{" + unknown_thread + "}", mail),
             multipart_type, true),
         400, Kind::Http, "Invalid thread_id value"},
        {"draft of an empty raw", raw(Method::Post, "drafts", {}, R"({"message":{"raw":""}})", json), 400, Kind::Http,
         raw_required},
        {"draft in an unknown thread",
         raw(Method::Post, "drafts", {}, R"({"message":)" + send_json(mail, "," + unknown_thread) + "}", json), 400,
         Kind::Http, "Invalid thread_id value"},
        {"draft upload of an empty message",
         raw(Method::Post, "drafts", {{"uploadType", "media"}}, "", std::string("message/rfc822"), true), 400,
         Kind::Http, raw_required},
        {"draft update of an id Gmail never issues",
         raw(Method::Put, "drafts/not-a-draft", {}, R"({"message":)" + send_json(mail) + "}", json), 400, Kind::Http,
         "Invalid id value"},
        {"multipart draft update in an unknown thread",
         raw(Method::Put, "drafts/r-42", {{"uploadType", "multipart"}},
             multipart(R"({"message":{)" + unknown_thread + "}}", mail), multipart_type, true),
         400, Kind::Http, "Invalid thread_id value"},
        {"draft send without an id", raw(Method::Post, "drafts/send", {}, "{}", json), 400, Kind::Http,
         "Invalid id value"},
        {"draft send of an id Gmail never issues", raw(Method::Post, "drafts/send", {}, R"({"id":"18c0"})", json),
         400, Kind::Http, "Invalid id value"},
        {"draft send of an unknown draft", raw(Method::Post, "drafts/send", {}, R"({"id":"r-42"})", json), 404,
         Kind::NotFound, ""},
        {"thread id Gmail never issues", raw(Method::Get, "threads/not-a-thread"), 400, Kind::Http,
         "Invalid id value"},
        {"message id Gmail never issues", raw(Method::Get, "messages/18c0-1"), 400, Kind::Http, "Invalid id value"},
        {"attachment of a message id Gmail never issues", raw(Method::Get, "messages/x/attachments/ANGjdJ1"), 400,
         Kind::Http, "Invalid id value"},
        {"draft id Gmail never issues", raw(Method::Delete, "drafts/18cfffffffffffff"), 400, Kind::Http,
         "Invalid id value"},
        {"unknown thread of a good id", raw(Method::Get, "threads/18cfffffffffffff"), 404, Kind::NotFound, ""},
        {"JSON body above 5 MiB",
         raw(Method::Post, "messages/send", {}, R"({"raw":")" + b64(mail + std::string(4 << 20, 'x')) + "\"}", json),
         413, Kind::Http, "Request payload size exceeds the limit: 5242880 bytes."},
        {"upload without uploadType", raw(Method::Post, "messages/send", {}, mail, std::string("message/rfc822"), true),
         400, Kind::Http,
         "Upload requests must include an uploadType URL parameter and a URL path beginning with /upload/"},
        {"uploadType bogus", raw(Method::Post, "messages/send", {{"uploadType", "bogus"}}, mail,
                                 std::string("message/rfc822"), true),
         400, Kind::Http, ""},
        {"media that is no message", raw(Method::Post, "messages/send", {{"uploadType", "media"}}, mail,
                                         std::string("text/plain"), true),
         400, Kind::Http, "Media type 'text/plain' is not supported. Valid media types: [message/*]"},
        {"multipart without its media", raw(Method::Post, "drafts", {{"uploadType", "multipart"}},
                                            "--b0\r\nContent-Type: application/json\r\n\r\n{}\r\n--b0--\r\n",
                                            multipart_type, true),
         400, Kind::Http, ""},
        {"multipart metadata with an unknown member",
         raw(Method::Post, "messages/send", {{"uploadType", "multipart"}},
             "--b0\r\nContent-Type: application/json\r\n\r\n{\"thread\":\"x\"}\r\n--b0\r\nContent-Type: "
             "message/rfc822\r\n\r\n" + mail + "\r\n--b0--\r\n",
             multipart_type, true),
         400, Kind::Http, ""},
        {"upload above 35 MiB",
         raw(Method::Post, "messages/send", {{"uploadType", "media"}},
             mail + std::string(core::gmail::client::kUploadMaxBytes + 1 - mail.size(), 'x'),
             std::string("message/rfc822"), true),
         413, Kind::Http, ""},
    };

    const auto page = c.list_threads("ALL", std::nullopt, 1);
    ASSERT_TRUE(page && page->next_page_token);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        clock.advance(2s);
        gmail.clear_log();
        auto r = k.send(c, plans, *page->next_page_token);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), k.kind) << r.error().debug();
        if (k.kind == Kind::Http) {
            EXPECT_EQ(r.error().status(), k.status);
        }
        if (!k.reason.empty()) {
            EXPECT_EQ(r.error().message(), k.reason);
        }
        const auto refused = gmail.refusals();
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0].status, k.status);
        EXPECT_EQ(gmail.requests().size(), 1u);  // refused at once, never retried
    }
    // Nothing was changed by a refused request.
    EXPECT_EQ(gmail.sent_count(gmail_test::kAccount), 0u);
    EXPECT_EQ(gmail.draft_count(gmail_test::kAccount), 0u);
    const auto labels = gmail.message_labels(gmail_test::kAccount, plans_message);
    EXPECT_EQ(labels, (std::vector<std::string>{"INBOX", "UNREAD"}));
}

TEST_F(Fidelity, EdgesOfTheRangesAreAccepted) {
    auto c = full_client();
    const std::string base = google.base_url() + "/gmail/v1/users/me/";
    const std::vector<std::pair<std::string, Query>> cases = {
        {"history", {{"startHistoryId", "9223372036854775807"}}},
        {"history", {{"startHistoryId", "1000"}, {"maxResults", "500"}, {"historyTypes", "labelAdded"}}},
        {"threads", {{"maxResults", "1"}, {"includeSpamTrash", "false"}, {"prettyPrint", "false"}}},
        {"threads/" + plans, {{"format", "METADATA"}, {"metadataHeaders", "Subject"}, {"fields", "id"}}},
    };
    for (const auto& [path, query] : cases) {
        clock.advance(1s);
        EXPECT_TRUE(c.send({.method = Method::Get, .url = base + path, .query = query, .cost = 1})) << path;
    }
    EXPECT_TRUE(gmail.refusals().empty());
}

TEST_F(Fidelity, MediaUploadsAreServedToo) {
    // The client uploads multipart; the plain media form carries the message
    // alone, as Google's simple upload does.
    auto c = client();
    const std::string upload = google.base_url() + "/upload/gmail/v1/users/me/";
    const std::string mail = "From: a@example.org\r\nTo: b@example.org\r\nSubject: By media\r\n\r\nhello\r\n";
    auto sent = c.send({.method = Method::Post,
                        .url = upload + "messages/send",
                        .query = {{"uploadType", "media"}},
                        .body = mail,
                        .content_type = std::string("message/rfc822"),
                        .cost = 1});
    ASSERT_TRUE(sent) << sent.error().debug();
    auto draft = c.create_draft(b64(mail), std::nullopt);
    ASSERT_TRUE(draft);
    clock.advance(1s);
    auto updated = c.send({.method = Method::Put,
                           .url = upload + "drafts/" + *draft,
                           .query = {{"uploadType", "media"}},
                           .body = mail + "more\r\n",
                           .content_type = std::string("message/rfc822"),
                           .cost = 1});
    ASSERT_TRUE(updated) << updated.error().debug();
    clock.advance(1s);
    auto read = c.get_draft(*draft, MessageFormat::Raw);
    ASSERT_TRUE(read && read->message.raw);
    EXPECT_EQ(*read->message.raw, b64(mail + "more\r\n"));
    EXPECT_EQ(gmail.sent_count(gmail_test::kAccount), 1u);
    EXPECT_TRUE(gmail.refusals().empty());
}

TEST_F(Fidelity, ADraftIsKeptWithoutRecipientsButSentOnlyWithThem) {
    auto c = client();
    const std::string api = google.base_url() + "/gmail/v1/users/me/";
    const std::optional<std::string> json = "application/json";
    auto draft = c.create_draft(b64("From: a@example.org\r\nSubject: Later\r\n\r\nsome day\r\n"), std::nullopt);
    ASSERT_TRUE(draft) << draft.error().debug();
    clock.advance(2s);
    auto refused = c.send({.method = Method::Post,
                           .url = api + "drafts/send",
                           .body = R"({"id":")" + *draft + "\"}",
                           .content_type = json,
                           .cost = 1});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status(), 400);
    EXPECT_EQ(refused.error().message(), "Recipient address required");
    EXPECT_EQ(gmail.draft_count(gmail_test::kAccount), 1u);
    EXPECT_EQ(gmail.sent_count(gmail_test::kAccount), 0u);

    // Sent with a new text carrying a recipient: it leaves the drafts as sent mail.
    clock.advance(2s);
    const std::string mail = "From: a@example.org\r\nTo: b@example.org\r\nSubject: Now\r\n\r\ntoday\r\n";
    auto sent = c.send({.method = Method::Post,
                        .url = google.base_url() + "/upload/gmail/v1/users/me/drafts/send",
                        .query = {{"uploadType", "multipart"}},
                        .body = "--b0\r\nContent-Type: application/json\r\n\r\n{\"id\":\"" + *draft +
                                "\"}\r\n--b0\r\nContent-Type: message/rfc822\r\n\r\n" + mail + "\r\n--b0--\r\n",
                        .content_type = std::string("multipart/related; boundary=b0"),
                        .cost = 1});
    ASSERT_TRUE(sent) << sent.error().debug();
    const auto id = nlohmann::json::parse(*sent).at("id").get<std::string>();
    EXPECT_EQ(gmail.draft_count(gmail_test::kAccount), 0u);
    EXPECT_EQ(gmail.sent_count(gmail_test::kAccount), 1u);
    EXPECT_EQ(gmail.message_labels(gmail_test::kAccount, id), (std::vector<std::string>{"SENT"}));
    EXPECT_EQ(gmail.message_raw(gmail_test::kAccount, id), mail);
    EXPECT_EQ(gmail.refusals().size(), 1u);
}

TEST_F(Fidelity, JsonBodyLimitAdmitsExactlyItsValue) {
    gmail.set_json_body_limit(2048);
    auto c = client();
    // {"raw":"…"} is 10 bytes around the text; 1528 bytes give 2038 characters.
    const std::string head = "To: b@example.org\r\n\r\n";
    const std::string fits = b64(head + std::string(1528 - head.size(), 'x'));
    const std::string over = b64(head + std::string(1529 - head.size(), 'x'));
    ASSERT_EQ(fits.size() + 10, 2048u);
    EXPECT_TRUE(c.send_raw(fits, std::nullopt));
    clock.advance(2s);
    auto r = c.send_raw(over, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Http);
    EXPECT_EQ(r.error().status(), 413);
    EXPECT_EQ(gmail.sent_count(gmail_test::kAccount), 1u);
}

// --- threads of sent messages and drafts ---

TEST_F(Fidelity, AMessageJoinsTheThreadOnlyByGooglesRule) {
    struct Case {
        std::string name;
        std::string headers;
        bool with_thread_id;
        bool joins;
    };
    const Case cases[] = {
        {"reply by In-Reply-To", "Subject: Re: Plans\r\nIn-Reply-To: <plans-1@example.net>\r\n", true, true},
        {"reply by References", "Subject: plans\r\nReferences: <x@y> <plans-1@example.net>\r\n", true, true},
        {"forward keeps the subject", "Subject: Fwd: Re: Plans\r\nReferences: <plans-1@example.net>\r\n", true, true},
        {"subject differs", "Subject: New topic\r\nIn-Reply-To: <plans-1@example.net>\r\n", true, false},
        {"no reference", "Subject: Re: Plans\r\n", true, false},
        {"reference into another thread", "Subject: Re: Plans\r\nIn-Reply-To: <other-1@example.net>\r\n", true, false},
        {"no thread id", "Subject: Re: Plans\r\nIn-Reply-To: <plans-1@example.net>\r\n", false, false},
    };
    auto c = client();
    for (const auto& k : cases) {
        for (const bool draft : {false, true}) {
            SCOPED_TRACE(k.name + (draft ? " (draft)" : " (send)"));
            clock.advance(2s);
            const std::string raw = b64("From: a@example.org\r\nTo: plans@example.net\r\n" + k.headers + "\r\nbody\r\n");
            const std::optional<std::string> t = k.with_thread_id ? std::optional(plans) : std::nullopt;
            std::string message;
            if (draft) {
                auto d = c.create_draft(raw, t);
                ASSERT_TRUE(d) << d.error().debug();
                auto got = c.get_draft(*d, MessageFormat::Minimal);
                ASSERT_TRUE(got);
                message = got->message.id;
            } else {
                auto id = c.send_raw(raw, t);
                ASSERT_TRUE(id) << id.error().debug();
                message = *id;
            }
            clock.advance(1s);
            const std::string thread = thread_of(message);
            EXPECT_EQ(thread, k.joins ? plans : message);  // else a thread of its own
        }
    }
    EXPECT_TRUE(gmail.refusals().empty());
}

}  // namespace
