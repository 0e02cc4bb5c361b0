// The REST operations against the fake Gmail mailbox: the exact request of
// each (method, path, ordered query, body, quota cost), the multi-thread
// fetch with its failures and quota stop, and ids kept inside one path
// segment.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "core/gmail/client_internal.h"
#include "gmail_fixture.h"

namespace {

using namespace std::chrono_literals;
using core::gmail::client::encode_path_segment;
using core::gmail::client::format_query;
using core::gmail::client::GmailClient;
using core::gmail::client::MessageFormat;
using core::gmail::client::Query;
using core::gmail::client::view_label_ids;
using Kind = core::gmail::error::GmailError::Kind;
using test::fake_google::GmailFault;

// Comes before the path in a request as the fake logs it; the paths in the table below are written
// relative to it.
constexpr const char* kBase = "/gmail/v1/users/me/";
// "From: a@example.org\r\nSubject: hi\r\n\r\nhello\r\n" in Base64url.
// "From: a@example.org\r\nTo: b@example.org\r\nSubject: hi\r\n\r\nhello\r\n"
constexpr const char* kRaw = "RnJvbTogYUBleGFtcGxlLm9yZw0KVG86IGJAZXhhbXBsZS5vcmcNClN1YmplY3Q6IGhpDQoNCmhlbGxvDQo";

// The key metadataHeaders repeats eight times, so a query is a list of pairs and not a map.
// Comparing against this constant therefore checks the order as well as the contents. The same
// list later serves as the set of header names a metadata reply may contain.
const Query kMetadata = {{"format", "metadata"},         {"metadataHeaders", "From"},
                         {"metadataHeaders", "To"},       {"metadataHeaders", "Cc"},
                         {"metadataHeaders", "Subject"},  {"metadataHeaders", "Date"},
                         {"metadataHeaders", "Message-ID"}, {"metadataHeaders", "References"},
                         {"metadataHeaders", "In-Reply-To"}};

// Gives each test a mailbox filled from the mime test data, plus the ids of one thread and one
// message in it. The two ids are taken separately, so a test must not assume that the message
// belongs to the thread.
class Ops : public gmail_test::GmailFixture {
protected:
    void SetUp() override {
        GmailFixture::SetUp();
        gmail.seed_from_dir(gmail_test::kAccount, QUILLORY_TEST_DATA "/mime");
        // at(0) throws on an empty list, so a mailbox that was not filled fails here and not later
        // with an empty id.
        thread = gmail.thread_ids(gmail_test::kAccount).at(0);
        message = gmail.message_ids(gmail_test::kAccount).at(0);
    }
    std::string thread, message;
};

// One row of the request table: an operation to run and what the fake must have received from it.
// The rows hold placeholders because the ids are known only once the mailbox is filled.
struct Shape {
    std::string name;
    // Takes all three ids so that every row has one signature; a row ignores those it does not
    // need. The result is true when the operation succeeded.
    std::function<bool(const GmailClient&, const std::string& thread, const std::string& message,
                       const std::string& draft)>
        call;
    std::string method;
    std::string path;  // after the base; "{T}", "{M}", "{D}" stand for the ids
    Query query;
    // May hold the same placeholders as the path, as in the update of a draft, where the id
    // appears both in the path and in the JSON.
    std::string body;
    // Compared twice: as a fraction-capable number with the limiter's tokens, and cast to an
    // integer with the fake's quota tally.
    double cost;
};

// Puts the real ids in place of the placeholders: "threads/{T}/modify" with the thread id "18c"
// becomes "threads/18c/modify". JSON braces are left alone, since only the exact three-character
// keys match.
std::string fill(std::string s, const std::string& t, const std::string& m, const std::string& d) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{T}", t}, {"{M}", m}, {"{D}", d}})
        for (std::size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
    return s;
}

// A page token the fake issued for the listing at `path` (pages of one).
std::string issued_token(const GmailClient& c, const std::string& path) {
    // A page size of one makes any listing with two or more entries end in a token. The request
    // goes through the client's general send, so it draws on the limiter too.
    auto body = c.send({.method = core::gmail::client::Method::Get,
                        .url = c.api_base_for_testing() + "/users/me/" + path,
                        .query = {{"maxResults", "1"}},
                        .cost = 1});
    if (!body) return {};
    // With exceptions switched off, bad JSON gives a discarded value that is not an object. A
    // failed request, an unreadable reply and a last page thus all end in an empty string, which
    // the caller has to check.
    auto j = nlohmann::json::parse(*body, nullptr, false);
    return j.is_object() ? j.value("nextPageToken", std::string()) : std::string();
}

TEST_F(Ops, EveryOperationSendsItsExactRequest) {
    auto c = client();
    // Two drafts, so that the draft listing has a second page.
    ASSERT_TRUE(c.create_draft(kRaw, std::nullopt));
    // The id of this second draft is the one the table reads, updates and finally deletes.
    auto draft = c.create_draft(kRaw, std::nullopt);
    ASSERT_TRUE(draft) << draft.error().debug();
    {
        const auto last = gmail.requests().back();
        // Without a thread the body must carry no threadId key at all, not an empty or null one.
        EXPECT_EQ(last.body, std::string(R"({"message":{"raw":")") + kRaw + "\"}}");
    }
    // Both tokens are fetched before the table is built, because its rows copy them into the
    // expected queries and its lambdas capture them by reference.
    const std::string threads_page = issued_token(c, "threads");
    const std::string drafts_page = issued_token(c, "drafts");
    ASSERT_FALSE(threads_page.empty());
    ASSERT_FALSE(drafts_page.empty());

    // The rows run in this order against one mailbox, so their effects add up. The thread is
    // trashed and then restored, and the draft is deleted last because earlier rows still need it.
    // Of the thread views, "ALL" sends no labelIds, "INBOX" sends one, and a category sends INBOX
    // followed by itself.
    const std::vector<Shape> shapes = {
        {"get_profile", [](auto& c, auto&, auto&, auto&) { return c.get_profile().has_value(); }, "GET", "profile",
         {}, "", 1},
        {"list_labels", [](auto& c, auto&, auto&, auto&) { return c.list_labels().has_value(); }, "GET", "labels", {},
         "", 1},
        {"list_threads_inbox",
         [](auto& c, auto&, auto&, auto&) { return c.list_threads("INBOX", std::nullopt, 50).has_value(); }, "GET",
         "threads", {{"maxResults", "50"}, {"labelIds", "INBOX"}}, "", 10},
        {"list_threads_all",
         [&](auto& c, auto&, auto&, auto&) { return c.list_threads("ALL", threads_page, 20).has_value(); }, "GET",
         "threads", {{"maxResults", "20"}, {"pageToken", threads_page}}, "", 10},
        {"list_threads_category",
         [](auto& c, auto&, auto&, auto&) { return c.list_threads("CATEGORY_SOCIAL", std::nullopt, 10).has_value(); },
         "GET", "threads", {{"maxResults", "10"}, {"labelIds", "INBOX"}, {"labelIds", "CATEGORY_SOCIAL"}}, "", 10},
        {"search_threads",
         [&](auto& c, auto&, auto&, auto&) { return c.search_threads("is:unread", threads_page, 25).has_value(); },
         "GET", "threads", {{"maxResults", "25"}, {"q", "is:unread"}, {"pageToken", threads_page}}, "", 10},
        {"list_all_threads_including_spam_trash",
         [](auto& c, auto&, auto&, auto&) { return c.list_all_threads_including_spam_trash(std::nullopt).has_value(); },
         "GET", "threads", {{"maxResults", "500"}, {"includeSpamTrash", "true"}}, "", 10},
        {"get_thread_metadata",
         [](auto& c, auto& t, auto&, auto&) { return c.get_thread(t, MessageFormat::Metadata).has_value(); }, "GET",
         "threads/{T}", kMetadata, "", 10},
        {"get_thread_minimal",
         [](auto& c, auto& t, auto&, auto&) { return c.get_thread(t, MessageFormat::Minimal).has_value(); }, "GET",
         "threads/{T}", {{"format", "minimal"}}, "", 10},
        {"modify_thread",
         [](auto& c, auto& t, auto&, auto&) { return c.modify_thread(t, {}, {"UNREAD"}).has_value(); }, "POST",
         "threads/{T}/modify", {}, R"({"addLabelIds":[],"removeLabelIds":["UNREAD"]})", 10},
        {"trash_thread", [](auto& c, auto& t, auto&, auto&) { return c.trash_thread(t).has_value(); }, "POST",
         "threads/{T}/trash", {}, "{}", 10},
        {"untrash_thread", [](auto& c, auto& t, auto&, auto&) { return c.untrash_thread(t).has_value(); }, "POST",
         "threads/{T}/untrash", {}, "{}", 10},
        {"list_history", [](auto& c, auto&, auto&, auto&) { return c.list_history(1000, std::nullopt).has_value(); },
         "GET", "history",
         {{"startHistoryId", "1000"},
          {"historyTypes", "messageAdded"},
          {"historyTypes", "messageDeleted"},
          {"historyTypes", "labelAdded"},
          {"historyTypes", "labelRemoved"}},
         "", 2},
        {"get_message",
         [](auto& c, auto&, auto& m, auto&) { return c.get_message(m, MessageFormat::Full).has_value(); }, "GET",
         "messages/{M}", {{"format", "full"}}, "", 5},
        {"send_raw", [](auto& c, auto&, auto&, auto&) { return c.send_raw(kRaw, std::nullopt).has_value(); }, "POST",
         "messages/send", {}, std::string(R"({"raw":")") + kRaw + "\"}", 100},
        {"send_raw_in_thread", [](auto& c, auto& t, auto&, auto&) { return c.send_raw(kRaw, t).has_value(); }, "POST",
         "messages/send", {}, std::string(R"({"raw":")") + kRaw + R"(","threadId":"{T}"})", 100},
        {"list_drafts",
         [&](auto& c, auto&, auto&, auto&) { return c.list_drafts(std::string("hi"), drafts_page).has_value(); },
         "GET", "drafts",
         {{"maxResults", "100"}, {"includeSpamTrash", "true"}, {"q", "hi"}, {"pageToken", drafts_page}}, "", 5},
        {"get_draft",
         [](auto& c, auto&, auto&, auto& d) { return c.get_draft(d, MessageFormat::Metadata).has_value(); }, "GET",
         "drafts/{D}", {{"format", "metadata"}}, "", 5},
        {"create_draft_in_thread", [](auto& c, auto& t, auto&, auto&) { return c.create_draft(kRaw, t).has_value(); },
         "POST", "drafts", {}, std::string(R"({"message":{"raw":")") + kRaw + R"(","threadId":"{T}"}})", 10},
        {"update_draft",
         [](auto& c, auto&, auto&, auto& d) { return c.update_draft(d, kRaw, std::nullopt).has_value(); }, "PUT",
         "drafts/{D}", {}, std::string(R"({"id":"{D}","message":{"raw":")") + kRaw + "\"}}", 15},
        {"delete_draft", [](auto& c, auto&, auto&, auto& d) { return c.delete_draft(d).has_value(); }, "DELETE",
         "drafts/{D}", {}, "", 10},
    };

    for (const auto& s : shapes) {
        SCOPED_TRACE(s.name);
        // Without the refill the costs of earlier rows would still be missing from the bucket, and
        // the token check below would see their sum.
        clock.advance(2s);  // the bucket refills to its 160 units at the next take
        // The fake's tally only grows over the test, so the row's share is the difference from
        // this reading.
        const auto quota = gmail.quota_used(gmail_test::kAccount);
        // Ends the whole test on a failure, since later rows build on the state this one leaves
        // behind.
        ASSERT_TRUE(s.call(c, thread, message, *draft));
        const auto last = gmail.requests().back();
        EXPECT_EQ(last.method, s.method);
        EXPECT_EQ(last.raw_path, kBase + fill(s.path, thread, message, *draft));
        EXPECT_EQ(last.query, s.query);
        EXPECT_EQ(last.body, fill(s.body, thread, message, *draft));
        // The bucket was full before the call, so what is missing now is the charge: after
        // list_history 158 of 160 units remain, which gives 2.
        EXPECT_DOUBLE_EQ(core::limiter::kCapacity - session->limiter()->tokens(), s.cost);
        // The client's own charge and the quota counted by the fake must agree; a cost changed on
        // one side alone fails here.
        EXPECT_EQ(gmail.quota_used(gmail_test::kAccount) - quota, static_cast<std::uint64_t>(s.cost));
    }
    EXPECT_EQ(gmail.draft_count(gmail_test::kAccount), 2u);  // two made first, one made and one deleted in the table
    // One message from each of the two send rows.
    EXPECT_EQ(gmail.sent_count(gmail_test::kAccount), 2u);
    // The calls are made one after another, so no two requests may ever overlap.
    EXPECT_EQ(gmail.max_in_flight(gmail_test::kAccount), 1);
}

TEST_F(Ops, RepliesDecodeIntoRecords) {
    auto c = client();
    auto t = c.get_thread(thread, MessageFormat::Metadata);
    ASSERT_TRUE(t) << t.error().debug();
    EXPECT_EQ(t->id, thread);
    ASSERT_FALSE(t->messages.empty());
    ASSERT_TRUE(t->messages[0].payload);
    // Checks one direction only: every header returned must have been asked for. A message that
    // lacks one of them, such as Cc, still passes.
    for (const auto& h : t->messages[0].payload->headers)
        EXPECT_NE(std::find_if(kMetadata.begin(), kMetadata.end(),
                               [&](const auto& p) { return p.first == "metadataHeaders" && p.second == h.name; }),
                  kMetadata.end())
            << h.name;
    auto raw = c.get_message(message, MessageFormat::Raw);
    ASSERT_TRUE(raw);
    // The raw format fills the raw text and leaves the parsed payload unset; the two are optional
    // so that a caller can tell which one came.
    EXPECT_TRUE(raw->raw.has_value());
    EXPECT_FALSE(raw->payload.has_value());

    // Read before the label change, so that the history listed from this point includes it.
    const auto start = gmail.history_id(gmail_test::kAccount);
    ASSERT_TRUE(c.modify_thread(thread, {"STARRED"}, {}));
    auto h = c.list_history(start, std::nullopt);
    ASSERT_TRUE(h) << h.error().debug();
    ASSERT_FALSE(h->history.empty());
    ASSERT_FALSE(h->history[0].labels_added.empty());
    EXPECT_EQ(h->history[0].labels_added[0].label_ids, std::vector<std::string>{"STARRED"});
    // The reply carries the history id as a string while the fake holds a number, hence the
    // conversion.
    EXPECT_EQ(h->history_id, std::to_string(gmail.history_id(gmail_test::kAccount)));

    auto labels = c.list_labels();
    ASSERT_TRUE(labels);
    EXPECT_TRUE(std::any_of(labels->begin(), labels->end(), [](const auto& l) { return l.id == "INBOX"; }));
}

TEST_F(Ops, UnknownDraftIsNotFoundAndDeleteIgnoresTheBody) {
    auto c = client();
    auto r = c.get_draft("r-404", MessageFormat::Full);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::NotFound);
    EXPECT_EQ(c.delete_draft("r-404").error().kind(), Kind::NotFound);
    auto d = c.create_draft(kRaw, std::nullopt);
    ASSERT_TRUE(d);
    // Makes one delete reply unreadable. The call must still succeed, because a delete returns
    // nothing that has to be decoded.
    gmail.inject({GmailFault::UndecodableBody, 1, "drafts.delete"});
    EXPECT_TRUE(c.delete_draft(*d));
}

// Forms Gmail would refuse never leave the client: each fails with Invalid
// before the limiter or the token is touched.
TEST_F(Ops, FormsGmailRefusesFailWithoutARequest) {
    using core::gmail::error::GmailError;
    // One refused form: the call to make and the exact error text expected. The text is only a
    // view, so it must point at something that outlives the table, as the client's constants do.
    struct Case {
        std::string name;
        std::function<std::optional<GmailError>(const GmailClient&)> call;
        std::string_view text;
    };
    // Generic because the operations return different result types. It reduces each to its error,
    // with an empty optional meaning that the call succeeded, which the loop treats as a failure
    // of the test.
    auto error_of = [](auto r) -> std::optional<GmailError> {
        if (r) return std::nullopt;
        return r.error();
    };
    const std::string t = thread;
    // The sizes 0 and 501 lie just outside the allowed range of 1 to 500. The lambdas hold
    // references to the thread id and to error_of, so both must stay alive until the loop is done.
    const std::vector<Case> cases = {
        {"raw thread", [&](auto& c) { return error_of(c.get_thread(t, MessageFormat::Raw)); },
         core::gmail::client::kRawThreadText},
        {"raw thread in a collection",
         [&](auto& c) { return error_of(c.get_thread_for_collection(t, MessageFormat::Raw)); },
         core::gmail::client::kRawThreadText},
        {"empty label change", [&](auto& c) { return error_of(c.modify_thread(t, {}, {})); },
         core::gmail::client::kEmptyLabelChangeText},
        {"page of 0", [&](auto& c) { return error_of(c.list_threads("INBOX", std::nullopt, 0)); },
         core::gmail::client::kPageSizeText},
        {"page of 501", [&](auto& c) { return error_of(c.list_threads("ALL", std::nullopt, 501)); },
         core::gmail::client::kPageSizeText},
        {"search page of 0", [&](auto& c) { return error_of(c.search_threads("x", std::nullopt, 0)); },
         core::gmail::client::kPageSizeText},
    };
    auto c = client();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Empties the log so that the check for no requests speaks of this case alone.
        gmail.clear_log();
        // Token requests are logged apart from mailbox requests, so they are compared as a count
        // before and after.
        const auto tokens = google.count("/token");
        auto e = k.call(c);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind(), Kind::Invalid);
        EXPECT_EQ(e->message(), k.text);
        EXPECT_TRUE(gmail.requests().empty());
        EXPECT_EQ(google.count("/token"), tokens);
        // Nothing in this test has spent units yet, so the bucket must still be exactly full. A
        // successful call placed before the loop would break this check.
        EXPECT_DOUBLE_EQ(session->limiter()->tokens(), core::limiter::kCapacity);
    }
    // The edges of the page range are Gmail's own and pass.
    EXPECT_TRUE(c.list_threads("INBOX", std::nullopt, 1));
    EXPECT_TRUE(c.search_threads("x", std::nullopt, 500));
    // The fake must have accepted both edge sizes as well, so the client's limits are no wider
    // than the fake's.
    EXPECT_TRUE(gmail.refusals().empty());
}

// --- multi-thread fetch ---

TEST_F(Ops, ThreadBatchFilesAnEmptyIdAsAFailure) {
    const auto ids = gmail.thread_ids(gmail_test::kAccount);
    ASSERT_GE(ids.size(), 2u);
    // The empty id sits between two good ones, which shows that it neither ends the batch nor
    // disturbs the order of the threads around it.
    auto batch = client().get_threads_with_failures({ids[0], "", ids[1]}, MessageFormat::Metadata);
    ASSERT_EQ(batch.threads.size(), 2u);
    EXPECT_EQ(batch.threads[0].id, ids[0]);
    EXPECT_EQ(batch.threads[1].id, ids[1]);
    ASSERT_EQ(batch.failures.size(), 1u);
    EXPECT_EQ(batch.failures[0].thread_id, "");
    EXPECT_EQ(batch.failures[0].error.kind(), Kind::Invalid);
    EXPECT_EQ(batch.failures[0].error.message(), "thread collection contains an empty id");
    // Three ids but two requests: the empty one is filed without being sent.
    EXPECT_EQ(gmail.count("threads.get"), 2u);
}

TEST_F(Ops, ThreadBatchStopsAtTheQuota) {
    auto ids = gmail.thread_ids(gmail_test::kAccount);
    ASSERT_GE(ids.size(), 4u);
    const std::string missing = "18cfffffffffff01";  // as Gmail issues ids, but held by no thread
    // The batch works in pairs, so the first two ids form the pair in flight when the quota is
    // hit, and the other three must never be sent.
    const std::vector<std::string> want = {missing, ids[1], ids[2], ids[3], "extra"};
    // The fault is aimed at ids[1] and strikes once, so any other id is answered normally if its
    // request gets out.
    gmail.inject({GmailFault::RateLimited, 1, "threads.get", ids[1], 0, "5"});
    auto batch = client().get_threads_with_failures(want, MessageFormat::Metadata);
    EXPECT_TRUE(batch.threads.empty());
    // Each of the five wanted ids is accounted for, including those that were never tried.
    ASSERT_EQ(batch.failures.size(), 5u);
    // The pair is fetched at once: the missing thread reaches Gmail (not found) when it
    // leaves before the 429 starts the cool-down, else the limiter refuses it
    // as rate-limited. Either way the first rate-limited failure leads.
    EXPECT_EQ(batch.failures[0].error.kind(), Kind::RateLimited);
    // The number of requests that reached the fake tells which way the race went: two means that
    // the missing thread got out before the cool-down.
    const bool missing_sent = gmail.count("threads.get") == 2u;
    if (missing_sent) {
        // The order differs from the wanted list here: the missing thread was asked for first, yet
        // the rate-limited failure is moved ahead of it, so a caller can look at the first failure
        // to learn why the batch stopped.
        EXPECT_EQ(batch.failures[0].thread_id, ids[1]);
        EXPECT_EQ(batch.failures[1].thread_id, missing);
        EXPECT_EQ(batch.failures[1].error.kind(), Kind::NotFound);
    } else {
        EXPECT_EQ(gmail.count("threads.get"), 1u);
        EXPECT_EQ(batch.failures[0].thread_id, missing);
        EXPECT_EQ(batch.failures[1].thread_id, ids[1]);
        EXPECT_EQ(batch.failures[1].error.kind(), Kind::RateLimited);
    }
    // From index 2 on the failures follow the wanted order again: ids[2], ids[3] and "extra".
    // Their own kind separates threads that were never asked for from those that Gmail or the
    // limiter turned down.
    for (std::size_t i = 2; i < 5; ++i) {
        EXPECT_EQ(batch.failures[i].thread_id, want[i]);
        EXPECT_EQ(batch.failures[i].error.kind(), Kind::NotDispatched);
        // The Japanese text says that metadata fetches were put on hold after the Gmail quota was
        // reached.
        EXPECT_EQ(batch.failures[i].error.message(), "Gmail quota到達後のmetadata取得を保留しました");
    }
}

TEST_F(Ops, ThreadBatchKeepsAtMostTwoRequestsInFlight) {
    gmail.generate(gmail_test::kAccount, 8, 1);
    const auto ids = gmail.thread_ids(gmail_test::kAccount);
    auto c = client();
    // The batch runs apart from this thread, which has to stay free to move the fake clock.
    auto call = start([&] { return c.get_threads_for_testing(ids, MessageFormat::Minimal); });
    // The 1 ms wait is real time, while the limiter sleeps on the fake clock. A full bucket of 160
    // units covers four 40-unit reads; after that the batch would wait forever if nothing advanced
    // the clock. Time moves only while something sleeps on it.
    while (call.wait_for(1ms) != std::future_status::ready)
        if (clock.sleepers() > 0) clock.advance(1s);  // the bucket paces 40-unit reads
    auto threads = call.get();
    EXPECT_EQ(threads.size(), ids.size());
    // An upper bound and not an exact value, since timing may keep the requests from ever
    // overlapping.
    EXPECT_LE(gmail.max_in_flight(gmail_test::kAccount), 2);
}

TEST_F(Ops, EmptyThreadListMakesNoRequest) {
    auto batch = client().get_threads_with_failures({}, MessageFormat::Metadata);
    EXPECT_TRUE(batch.threads.empty());
    EXPECT_TRUE(batch.failures.empty());
    EXPECT_EQ(gmail.requests().size(), 0u);
}

// --- ids stay inside one path segment ---

TEST(PathSegment, EncodingTable) {
    // Letters, digits, hyphen and underscore pass through; the other bytes here become a percent
    // sign and two uppercase hex digits. A space turns into %20 and not a plus, and a percent sign
    // is itself escaped. Encoding goes byte by byte, so one three-byte UTF-8 character gives three
    // escapes. The last case needs an explicit length because a plain literal would end at the
    // null byte.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"18c2f0a9b3d4e5f6", "18c2f0a9b3d4e5f6"},
        {"r-1234567890_ABCxyz", "r-1234567890_ABCxyz"},
        {"a/b", "a%2Fb"},
        {"..", "%2E%2E"},
        {"x?format=raw", "x%3Fformat%3Draw"},
        {"x#frag", "x%23frag"},
        {"100%", "100%25"},
        {"a b+c", "a%20b%2Bc"},
        {"\xe3\x81\x82", "%E3%81%82"},
        {std::string("a\0b", 3), "a%00b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(encode_path_segment(in), out) << in;
}

TEST_F(Ops, HostileIdsCannotChangeTheEndpoint) {
    auto c = client();
    // Each id tries another way out of its segment: climbing up the path, opening a query,
    // starting a fragment, or posing as an already escaped slash. The last must be escaped again,
    // to %252F, to arrive as the literal text "%2F".
    for (std::string id : {"../../profile", "x?format=raw", "x#y", "%2F", ".."}) {
        SCOPED_TRACE(id);
        clock.advance(1s);  // refills the bucket for the next 40-unit read
        gmail.clear_log();
        auto r = c.get_thread(id, MessageFormat::Minimal);
        ASSERT_FALSE(r);
        // One id, and not one Gmail could have issued.
        EXPECT_EQ(r.error().kind(), Kind::Http);
        EXPECT_EQ(r.error().message(), "Invalid id value");
        // The log was cleared for this id, so entry 0 is its own request.
        const auto req = gmail.requests().at(0);
        EXPECT_EQ(req.operation, "threads.get");
        // The segments are compared after decoding: exactly two, the second equal to the id as
        // given, so its slashes and dots arrived as data.
        EXPECT_EQ(req.segments, (std::vector<std::string>{"threads", id}));
        // For "x?format=raw" this shows that the format inside the id did not join the query.
        EXPECT_EQ(req.query, (Query{{"format", "minimal"}}));
    }
    // An empty id has nothing to encode and would leave the segment blank. It gets Invalid, not
    // the Http kind that the ids above received in a reply.
    auto r = c.get_thread("", MessageFormat::Full);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Invalid);
}

TEST(Queries, FormatAndViewLabels) {
    EXPECT_EQ(format_query(MessageFormat::Metadata), kMetadata);
    EXPECT_EQ(format_query(MessageFormat::Minimal), (Query{{"format", "minimal"}}));
    EXPECT_EQ(format_query(MessageFormat::Full), (Query{{"format", "full"}}));
    using V = std::vector<std::string>;
    // A label with the prefix "CATEGORY_" is narrowed to the inbox by putting INBOX in front. The
    // cases below mark the edges: the bare prefix counts, but the word without its underscore,
    // lower case and other labels are passed on alone.
    EXPECT_EQ(view_label_ids("CATEGORY_SOCIAL"), (V{"INBOX", "CATEGORY_SOCIAL"}));
    EXPECT_EQ(view_label_ids("CATEGORY_"), (V{"INBOX", "CATEGORY_"}));
    EXPECT_EQ(view_label_ids("CATEGORY"), (V{"CATEGORY"}));
    EXPECT_EQ(view_label_ids("category_social"), (V{"category_social"}));
    EXPECT_EQ(view_label_ids("Label_7"), (V{"Label_7"}));
}

TEST(Queries, RetryAfterHeader) {
    using core::gmail::client::retry_after_secs;
    const std::int64_t now = 1'700'000'000'000;
    // The header name matches in any letter case, and spaces around the number are ignored.
    EXPECT_EQ(retry_after_secs({{"retry-after", " 120 "}}, now), 120u);
    // The first of two headers wins. Zero is a real answer and differs from no value, so a caller
    // must test for presence and not for a nonzero number.
    EXPECT_EQ(retry_after_secs({{"Retry-After", "0"}, {"Retry-After", "9"}}, now), 0u);
    // Only bare digits count as seconds; a leading plus sign voids the value.
    EXPECT_EQ(retry_after_secs({{"Retry-After", "+5"}}, now), std::nullopt);
    // A stray byte after the digits voids the whole value; it is not read as 12.
    EXPECT_EQ(retry_after_secs({{"Retry-After", "12\x80"}}, now), std::nullopt);
    EXPECT_EQ(retry_after_secs({{"Content-Type", "text/plain"}}, now), std::nullopt);
}

}  // namespace
