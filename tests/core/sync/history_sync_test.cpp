// The incremental synchronisation from the Gmail history against the fake:
// paging and the final history id, the record checks and their texts, what
// the write transaction applies (deletions and unread counters, removed
// threads, open operations, label changes from the records themselves and
// the threads still fetched, compared with a full fetch), which new
// messages are announced, an expired history, and failures that leave the
// store where it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/store/mail_db_internal.h"
#include "core/store/sync_retry.h"
#include "core/sync/full_sync.h"
#include "core/sync/history.h"
#include "core/sync/history_internal.h"
#include "core/sync/initial.h"
#include "core/sync/queue_fixture.h"
#include "core/sync/queue_ops.h"
#include "core/sync/sync_fixture.h"

namespace {

using namespace sync_test;
using core::sync::history::AccountSyncOutcome;
using core::sync::history::Changes;
using core::sync::history::HistoryExpired;
using core::sync::history::NewMail;
using core::sync::initial::SyncError;
using test::fake_google::ListingToken;
namespace history = core::sync::history;
namespace initial = core::sync::initial;
using Json = nlohmann::json;

class HistorySync : public SyncFixture {
protected:
    // A first synchronisation of whatever the fake holds; the history id it
    // stores is where the incremental steps start.
    void start() {
        const auto r = initial::sync_initial(client(), *pool, kAccount, clock);
        ASSERT_TRUE(r) << r.error().text();
        gmail.clear_log();
    }
    history::Result<AccountSyncOutcome> sync() { return history::sync_account(client(), *pool, kAccount, clock); }
    // A successful step's changes.
    Changes changes() {
        auto r = sync();
        EXPECT_TRUE(r) << r.error().text();
        if (!r || !std::holds_alternative<Changes>(*r)) {
            ADD_FAILURE() << "expected changes";
            return {};
        }
        return std::get<Changes>(*r);
    }
    // One message with these header lines; its id.
    std::string deliver(const std::string& header_lines, std::vector<std::string> labels = {"INBOX", "UNREAD"},
                        std::optional<std::string> thread = std::nullopt) {
        const std::string k = std::to_string(serial_++);
        return gmail.add_message(std::string(kAccount),
                                 header_lines + "Message-ID: <h" + k +
                                     "@example.org>\r\nContent-Type: text/plain\r\n\r\nBody " + k + "\r\n",
                                 std::move(labels), std::move(thread));
    }
    std::string deliver_from(const std::string& sender, std::vector<std::string> labels = {"INBOX", "UNREAD"},
                             std::optional<std::string> thread = std::nullopt) {
        return deliver("From: " + sender + "\r\nSubject: Hello\r\n", std::move(labels), std::move(thread));
    }
    std::int64_t shown_unread(const std::string& label) const {
        return scalar("SELECT messages_unread FROM labels WHERE account_id = ?1 AND id = '" + label + "'");
    }
    std::int64_t fake_history() const { return static_cast<std::int64_t>(gmail.history_id(std::string(kAccount))); }
    void set_stored_history(std::int64_t id) const {
        auto c = conn();
        ASSERT_TRUE(c->execute("UPDATE accounts SET history_id = ?2 WHERE id = ?1", kAccount, id));
    }
    // The startHistoryId of each history listing.
    std::vector<std::string> history_starts() const {
        std::vector<std::string> out;
        for (const auto& r : gmail.requests())
            if (r.operation == "history.list")
                for (const auto& [k, v] : r.query)
                    if (k == "startHistoryId") out.push_back(v);
        return out;
    }

    // The account's mailbox as stored, one sorted line per row: threads and
    // their labels, messages (history ids included) and their labels. The
    // shown counters are left out: the label refresh after every
    // synchronisation brings Gmail's.
    static std::vector<std::string> mailbox(const core::store::ConnectionPool& p) {
        auto c = must(p.get());
        std::vector<std::string> out;
        for (std::string_view sql : {
                 "SELECT 'thread ' || id || '|' || IFNULL(snippet, '-') || '|' || IFNULL(subject, '-') || '|' ||"
                 " last_message_at || '|' || message_count || '|' || is_unread || is_starred || has_attachment ||"
                 " '|' || IFNULL(participants, '-') FROM threads WHERE account_id = ?1",
                 "SELECT 'thread label ' || thread_id || '|' || label_id FROM thread_labels WHERE account_id = ?1",
                 "SELECT 'message ' || id || '|' || thread_id || '|' || IFNULL(history_id, '-') || '|' ||"
                 " internal_date || '|' || IFNULL(subject, '-') || '|' || IFNULL(snippet, '-') || '|' || fetched_full"
                 " FROM messages WHERE account_id = ?1",
                 "SELECT 'message label ' || message_id || '|' || label_id FROM message_labels WHERE account_id = ?1",
             }) {
            auto st = must(c->prepare(sql));
            must(st.bind(1, kAccount));
            while (must(st.step())) out.push_back(st.text_or(0, "<null>"));
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // The whole mailbox fetched into a store of its own, as a first
    // synchronisation and a full re-synchronisation leave it; `after` runs
    // on it last (the same local actions as the store compared with it).
    std::vector<std::string> full_fetch(const std::function<void(core::store::Connection&)>& after = {}) {
        auto other = core::store::open_pool(dir / "full.db");
        EXPECT_TRUE(other) << other.error().text();
        if (!other) return {};
        {
            auto c = must(other->get());
            EXPECT_TRUE(core::store::accounts::upsert_account(*c, kAccount));
        }
        const auto first = initial::sync_initial(client(), *other, kAccount, clock);
        EXPECT_TRUE(first) << first.error().text();
        const auto full = initial::sync_full_authoritative(client(), *other, kAccount, clock);
        EXPECT_TRUE(full) << full.error().text();
        if (after) after(*must(other->get()));
        return mailbox(*other);
    }
    // Every thread of the fake stored, as after a full re-synchronisation.
    void store_everything() {
        start();
        const auto full = initial::sync_full_authoritative(client(), *pool, kAccount, clock);
        ASSERT_TRUE(full) << full.error().text();
        gmail.clear_log();
    }

private:
    std::size_t serial_ = 0;
};

// --- the listing and the final history id --------------------------------

TEST_F(HistorySync, SeveralPagesKeepOnlyTheLastPagesHistoryId) {
    start();
    const auto before = history_id();
    gmail.set_history_page_size(std::string(kAccount), 2);
    std::vector<std::string> delivered;
    for (int i = 0; i < 5; ++i) delivered.push_back(deliver_from("Friend <f@example.org>"));
    // While the last page is asked for, one more message arrives: the first
    // pages named an older id than the last one.
    std::once_flag once;
    int lists = 0;
    gmail.on_request("history.list", [&](const GmailRequest&) {
        if (++lists == 3) std::call_once(once, [&] { delivered.push_back(deliver_from("Late <l@example.org>")); });
    });

    const auto c = changes();
    EXPECT_EQ(gmail.count("history.list"), 3u);  // 2 + 2 + the last one and the late one
    EXPECT_EQ(history_starts(), std::vector<std::string>(3, std::to_string(*before)));
    EXPECT_EQ(history_id(), fake_history());
    EXPECT_EQ(c.thread_ids, sorted(delivered));
    EXPECT_EQ(c.new_mail.size(), 6u);
    EXPECT_FALSE(c.invalidate_all);
    // Each listing sends the four history types and no page size.
    for (const auto& r : gmail.requests()) {
        if (r.operation != "history.list") continue;
        ASSERT_GE(r.query.size(), 5u);
        EXPECT_EQ(r.query[1], (std::pair<std::string, std::string>{"historyTypes", "messageAdded"}));
        EXPECT_EQ(r.query[4], (std::pair<std::string, std::string>{"historyTypes", "labelRemoved"}));
        for (const auto& [k, v] : r.query) EXPECT_NE(k, "maxResults");
    }
}

struct HistoryIdCase {
    std::string name;
    std::optional<std::string> last_page_id;  // none: left out
    std::optional<std::int64_t> stored;       // none: the step fails
    std::string error;
};
void PrintTo(const HistoryIdCase& c, std::ostream* os) { *os << c.name; }

class HistoryIds : public HistorySync, public ::testing::WithParamInterface<HistoryIdCase> {};

TEST_P(HistoryIds, LastPageHistoryId) {
    const auto& c = GetParam();
    start();
    const auto before = history_id();
    deliver_from("Friend <f@example.org>");
    gmail.override_history_page_id(std::string(kAccount), c.last_page_id);

    const auto r = sync();
    if (c.stored) {
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(history_id(), c.stored);
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), SyncError::Kind::InvalidHistoryId);
        EXPECT_EQ(r.error().text(), c.error);
        EXPECT_EQ(history_id(), before);
        EXPECT_EQ(stored_threads().size(), 0u);
        EXPECT_EQ(gmail.count("threads.get"), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HistoryIds,
    ::testing::Values(
        HistoryIdCase{"missing", std::nullopt, std::nullopt,
                      "invalid Gmail history id: missing from completed history response"},
        HistoryIdCase{"not_a_number", "abc", std::nullopt, "invalid Gmail history id: abc"},
        HistoryIdCase{"too_large", "9223372036854775808", std::nullopt,
                      "invalid Gmail history id: 9223372036854775808"},
        HistoryIdCase{"plus_sign", "+5", 5, ""},
        // Stored even when it is not larger than the start id.
        HistoryIdCase{"smaller_than_the_start", "7", 7, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(HistorySync, AStoredIdBelowOneRunsTheFirstSynchronisation) {
    for (const std::int64_t stored : {0, -4}) {
        add_account();
        set_stored_history(stored);
        deliver_from("Friend <f@example.org>");
        gmail.clear_log();
        const auto c = changes();
        EXPECT_TRUE(c.invalidate_all) << stored;
        EXPECT_EQ(c.thread_ids, std::vector<std::string>{});
        EXPECT_EQ(gmail.count("history.list"), 0u);
        EXPECT_EQ(gmail.count("profile"), 1u);
        EXPECT_EQ(history_id(), fake_history());
    }
}

TEST_F(HistorySync, AnEmptyHistoryStoresTheNewIdAndFetchesWhatTheScopeOwes) {
    start();
    gmail.override_history_page_id(std::string(kAccount), "5000");
    auto c = changes();
    EXPECT_EQ(c, (Changes{}));
    EXPECT_EQ(history_id(), 5000);
    EXPECT_EQ(gmail.count("threads.get"), 0u);

    // A thread left in the scope by an earlier step that did not complete.
    const auto owed = deliver_from("Friend <f@example.org>");
    {
        auto db = conn();
        ASSERT_TRUE(core::store::sync_retry::stage_ids(*db, kAccount, "history", {owed}, 1));
    }
    gmail.restore_history_page_id(std::string(kAccount));
    set_stored_history(fake_history());  // nothing new in the history
    c = changes();
    EXPECT_EQ(c.thread_ids, std::vector<std::string>{owed});
    EXPECT_EQ(c.new_mail, std::vector<NewMail>{});  // not announced: no messagesAdded named it
    EXPECT_EQ(stored_threads(), std::vector<std::string>{owed});
    EXPECT_EQ(retry_rows(), std::vector<std::string>{});
}

// --- records Gmail should never send ---------------------------------------

struct RecordCase {
    std::string name;
    Json record;
    std::string text;
};
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class BadRecords : public HistorySync, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(BadRecords, FailTheStepBeforeTheMetadataFetch) {
    const auto& c = GetParam();
    start();
    const auto before = history_id();
    deliver_from("Friend <f@example.org>");  // a good record first
    gmail.append_history_record(std::string(kAccount), c.record);

    const auto r = sync();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SyncError::Kind::InvalidHistoryRecord);
    EXPECT_EQ(r.error().text(), "invalid Gmail history record: " + c.text);
    EXPECT_EQ(gmail.count("threads.get"), 0u);
    EXPECT_EQ(history_id(), before);
    EXPECT_EQ(stored_threads(), std::vector<std::string>{});
    EXPECT_EQ(retry_rows(), std::vector<std::string>{});
}

Json ref(std::optional<std::string> id, std::optional<std::string> thread) {
    Json m = Json::object();
    if (id) m["id"] = *id;
    if (thread) m["threadId"] = *thread;
    return {{"message", m}};
}
Json change(std::optional<std::string> id, std::optional<std::string> thread, std::optional<Json> labels) {
    Json c = ref(std::move(id), std::move(thread));
    if (labels) c["labelIds"] = *labels;
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadRecords,
    ::testing::Values(
        RecordCase{"added_empty_id", {{"messagesAdded", Json::array({ref("", "t1")})}}, "messagesAdded contains an empty message id"},
        RecordCase{"added_without_thread",
                   {{"messagesAdded", Json::array({ref("m\"1\\", std::nullopt)})}},
                   R"(messagesAdded message "m\"1\\" is missing threadId)"},
        RecordCase{"added_empty_thread", {{"messagesAdded", Json::array({ref("m1", "")})}}, R"(messagesAdded message "m1" is missing threadId)"},
        RecordCase{"label_added_empty_id",
                   {{"labelsAdded", Json::array({change("", "t1", Json::array({"STARRED"}))})}},
                   "label change contains an empty message id"},
        RecordCase{"label_removed_without_thread",
                   {{"labelsRemoved", Json::array({change("m\n2", std::nullopt, Json::array({"UNREAD"}))})}},
                   R"(label change message "m\n2" is missing threadId)"},
        RecordCase{"label_added_empty_labels",
                   {{"labelsAdded", Json::array({change("m\\3", "t1", Json::array())})}},
                   R"(label change for message "m\\3" contains no labelIds)"},
        RecordCase{"label_removed_no_labels_member",
                   {{"labelsRemoved", Json::array({change("m4", "t1", std::nullopt)})}},
                   R"(label change for message "m4" contains no labelIds)"},
        RecordCase{"deleted_empty_id", {{"messagesDeleted", Json::array({ref("", std::nullopt)})}},
                   "messagesDeleted contains an empty message id"}),
    [](const auto& info) { return info.param.name; });

TEST(QuotedLiteral, EscapesQuotesBackslashesAndControlCharacters) {
    EXPECT_EQ(history::quoted_literal("abc"), "\"abc\"");
    EXPECT_EQ(history::quoted_literal("a\"b\\c"), R"("a\"b\\c")");
    EXPECT_EQ(history::quoted_literal(std::string("\t\r\n\x01\x7f", 5)), R"("\t\r\n\u{1}\u{7f}")");
    EXPECT_EQ(history::quoted_literal("日本"), "\"日本\"");
}

// --- what the transaction applies ------------------------------------------

TEST_F(HistorySync, DeletingOneOfSeveralUnreadMessagesLowersEachOfItsLabelsByOne) {
    const auto label = gmail.add_label(std::string(kAccount), "Work");
    const auto first = deliver_from("A <a@example.org>", {"INBOX", "UNREAD", label});
    const auto second = deliver_from("B <b@example.org>", {"INBOX", "UNREAD", label}, first);
    deliver_from("C <c@example.org>");
    start();
    const auto inbox = shown_unread("INBOX"), work = shown_unread(label);

    gmail.delete_message(std::string(kAccount), second);
    const auto c = changes();
    EXPECT_EQ(c.thread_ids, std::vector<std::string>{first});
    EXPECT_EQ(shown_unread("INBOX"), inbox - 1);
    EXPECT_EQ(shown_unread(label), work - 1);
    EXPECT_EQ(scalar("SELECT message_count FROM threads WHERE account_id = ?1 AND id = '" + first + "'"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE account_id = ?1 AND id = '" + second + "'"), 0);
}

// An open mark-read over two threads: the one that loses its only message is
// removed and pruned from the delta; the one that keeps a message has its
// delta invalidated.
TEST_F(HistorySync, RemovedThreadsArePrunedAndShrunkThreadsInvalidated) {
    const auto alone = deliver_from("A <a@example.org>");
    const auto kept = deliver_from("B <b@example.org>");
    const auto extra = deliver_from("C <c@example.org>", {"INBOX", "UNREAD"}, kept);
    start();
    {
        auto db = conn();
        ASSERT_TRUE(core::sync::queue::enqueue(*db, kAccount, core::sync::queue::testing::mark_read({alone, kept}),
                                               true, clock.now_ms()));
    }
    const auto verified = [&] {
        return column("SELECT unread_delta_verified_threads || '|' || unread_delta_initialized FROM op_queue"
                      " WHERE account_id = ?1");
    };
    ASSERT_EQ(verified(), std::vector<std::string>{"[\"" + std::min(alone, kept) + "\",\"" + std::max(alone, kept) +
                                                   "\"]|1"});

    gmail.delete_message(std::string(kAccount), alone);
    auto c = changes();
    EXPECT_EQ(c.thread_ids, std::vector<std::string>{alone});
    EXPECT_EQ(stored_threads(), std::vector<std::string>{kept});
    EXPECT_EQ(verified(), std::vector<std::string>{"[\"" + kept + "\"]|1"});  // pruned, still trusted

    gmail.delete_message(std::string(kAccount), extra);
    c = changes();
    EXPECT_EQ(c.thread_ids, std::vector<std::string>{kept});
    EXPECT_EQ(verified(), std::vector<std::string>{"[]|0"});  // invalidated
    // The open operation still holds over what is left.
    EXPECT_EQ(scalar("SELECT is_unread FROM threads WHERE account_id = ?1 AND id = '" + kept + "'"), 0);
}

TEST_F(HistorySync, ADeletedMessageThatIsNotStoredTouchesNothing) {
    const auto elsewhere = deliver_from("A <a@example.org>", {"Label_9"});  // never listed by the inbox page
    deliver_from("B <b@example.org>");
    start();
    const auto inbox = shown_unread("INBOX");
    const auto stored = stored_threads();

    gmail.delete_message(std::string(kAccount), elsewhere);
    const auto c = changes();
    EXPECT_EQ(c, (Changes{}));
    EXPECT_EQ(shown_unread("INBOX"), inbox);
    EXPECT_EQ(stored_threads(), stored);
    EXPECT_EQ(gmail.count("threads.get"), 0u);
}

TEST_F(HistorySync, AnOpenOperationOnATouchedThreadStaysApplied) {
    const auto thread = deliver_from("A <a@example.org>");
    start();
    {
        auto db = conn();
        ASSERT_TRUE(core::sync::queue::enqueue(*db, kAccount, core::sync::queue::testing::mark_read({thread}), true,
                                               clock.now_ms()));
    }
    gmail.relabel_message(std::string(kAccount), thread, {"STARRED"}, {});  // Gmail still says unread
    const auto c = changes();
    EXPECT_EQ(c.thread_ids, std::vector<std::string>{thread});
    EXPECT_EQ(scalar("SELECT is_unread FROM threads WHERE account_id = ?1 AND id = '" + thread + "'"), 0);
    EXPECT_EQ(scalar("SELECT is_starred FROM threads WHERE account_id = ?1 AND id = '" + thread + "'"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_labels WHERE account_id = ?1 AND label_id = 'UNREAD'"), 0);
}

// --- label changes applied from the records ------------------------------

// 500 threads archived on another device: the records carry the change, so
// no thread is fetched, the step costs its history pages alone, and the
// store ends as a full fetch of the mailbox leaves it.
TEST_F(HistorySync, ThreadsArchivedElsewhereAreAppliedFromTheRecordsAsAFullFetchStoresThem) {
    const std::string acct(kAccount);
    const auto threads = add_threads(500);
    store_everything();
    ASSERT_EQ(stored_threads(), sorted(threads));
    for (const auto& t : threads) gmail.relabel_message(acct, t, {}, {"INBOX"});
    const auto units_before = gmail.quota_used(acct);

    const auto c = changes();
    const auto units = gmail.quota_used(acct) - units_before;
    EXPECT_LE(units, 60u);
    EXPECT_EQ(gmail.count("threads.get"), 0u);
    EXPECT_EQ(c.thread_ids, sorted(threads));
    EXPECT_TRUE(threads_labelled("INBOX").empty());
    EXPECT_EQ(history_id(), fake_history());
    EXPECT_EQ(mailbox(*pool), full_fetch());
    RecordProperty("units", std::to_string(units));
}

// Beside a change applied from its record, the threads fetched: one whose
// messages changed, one an open operation names (its rebase needs Gmail's
// own state), one whose changed message the store does not hold. The store
// still ends as a full fetch with the same local action leaves it.
TEST_F(HistorySync, OnlyThreadsWhoseChangeCannotBeAppliedFromTheRecordsAreFetched) {
    const std::string acct(kAccount);
    const auto ids = add_threads(5);
    store_everything();
    const auto open_action = core::sync::queue::testing::mark_read({ids[2]});
    {
        auto db = conn();
        ASSERT_TRUE(core::sync::queue::enqueue(*db, kAccount, open_action, true, clock.now_ms()));
        ASSERT_TRUE(db->execute("DELETE FROM message_labels WHERE account_id = ?1 AND message_id = ?2", kAccount, ids[3]));
        ASSERT_TRUE(db->execute("DELETE FROM messages WHERE account_id = ?1 AND id = ?2", kAccount, ids[3]));
    }
    gmail.relabel_message(acct, ids[0], {"STARRED"}, {});          // applied from the record
    gmail.relabel_message(acct, ids[1], {}, {"UNREAD"});           // and a reply arrives
    (void)deliver_from("Friend <f@example.org>", {"INBOX"}, ids[1]);
    gmail.relabel_message(acct, ids[2], {"STARRED"}, {});          // read here, not yet sent
    gmail.relabel_message(acct, ids[3], {"IMPORTANT"}, {"UNREAD"});  // its message is not stored

    const auto c = changes();
    EXPECT_EQ(sorted(fetched()), sorted({ids[1], ids[2], ids[3]}));
    EXPECT_EQ(c.thread_ids, sorted({ids[0], ids[1], ids[2], ids[3]}));
    EXPECT_EQ(scalar("SELECT is_unread FROM threads WHERE account_id = ?1 AND id = '" + ids[2] + "'"), 0);
    EXPECT_EQ(mailbox(*pool), full_fetch([&](core::store::Connection& other) {
                  ASSERT_TRUE(core::sync::queue::enqueue(other, kAccount, open_action, true, clock.now_ms()));
              }));
}

// --- new mail -----------------------------------------------------------

struct NotifyCase {
    std::string name;
    std::vector<std::string> labels;
    std::optional<std::string> from;  // none: no From header
    bool headers = true;              // false: no payload at all
    bool notify;
};
void PrintTo(const NotifyCase& c, std::ostream* os) { *os << c.name; }

class NotifyRule : public ::testing::TestWithParam<NotifyCase> {};

TEST_P(NotifyRule, ShouldNotify) {
    const auto& c = GetParam();
    core::records::types::Message m;
    m.id = "m1";
    m.label_ids = c.labels;
    if (c.headers) {
        m.payload.emplace();
        m.payload->headers.push_back({"Subject", "Hi"});
        if (c.from) m.payload->headers.push_back({"fROM", *c.from});
    }
    EXPECT_EQ(history::should_notify_message(m, "user@example.com"), c.notify);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NotifyRule,
    ::testing::Values(NotifyCase{"friend", {"UNREAD", "INBOX"}, "Friend <f@example.org>", true, true},
                      NotifyCase{"user_label", {"UNREAD", "INBOX", "Label_3"}, "f@example.org", true, true},
                      NotifyCase{"own_address_other_case", {"UNREAD", "INBOX"}, "Me <USER@Example.COM>", true, false},
                      NotifyCase{"own_address_longer", {"UNREAD", "INBOX"}, "user@example.com.au", true, true},
                      NotifyCase{"no_from", {"UNREAD", "INBOX"}, std::nullopt, true, true},
                      NotifyCase{"empty_from", {"UNREAD", "INBOX"}, "", true, true},
                      NotifyCase{"no_headers", {"UNREAD", "INBOX"}, std::nullopt, false, true},
                      NotifyCase{"read", {"INBOX"}, "f@example.org", true, false},
                      NotifyCase{"archived", {"UNREAD"}, "f@example.org", true, false},
                      NotifyCase{"lower_case_unread", {"unread", "INBOX"}, "f@example.org", true, false},
                      NotifyCase{"spam", {"UNREAD", "INBOX", "SPAM"}, "f@example.org", true, false},
                      NotifyCase{"trash", {"UNREAD", "INBOX", "TRASH"}, "f@example.org", true, false},
                      NotifyCase{"sent", {"UNREAD", "INBOX", "SENT"}, "f@example.org", true, false},
                      NotifyCase{"draft", {"UNREAD", "INBOX", "DRAFT"}, "f@example.org", true, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(HistorySync, NewMailTitlesAndSubjects) {
    start();
    const auto plain = deliver("From: Friend <f@example.org>\r\nSubject: Lunch\r\n");
    const auto no_from = deliver("Subject: Anonymous\r\n");
    const auto empty_from = deliver("From: \r\nSubject: Empty sender\r\n");
    const auto no_subject = deliver("From: Friend <f@example.org>\r\n");
    const auto empty_subject = deliver("From: Friend <f@example.org>\r\nSubject: \r\n");
    deliver("From: " + std::string("USER@example.COM") + "\r\nSubject: Mine\r\n");
    deliver("From: Friend <f@example.org>\r\nSubject: Junk\r\n", {"INBOX", "UNREAD", "SPAM"});
    const auto gone = deliver("From: Friend <f@example.org>\r\nSubject: Gone\r\n");
    gmail.delete_message(std::string(kAccount), gone);  // added and deleted in one window

    const auto c = changes();
    const std::string a(kAccount);
    EXPECT_EQ(c.new_mail, (std::vector<NewMail>{
                              {a, plain, "Friend <f@example.org>", "Lunch"},
                              {a, no_from, "新着", "Anonymous"},
                              {a, empty_from, "", "Empty sender"},
                              {a, no_subject, "Friend <f@example.org>", "(件名なし)"},
                              {a, empty_subject, "Friend <f@example.org>", ""},
                          }));
    // The deleted message's thread was touched and is gone.
    EXPECT_TRUE(std::find(c.thread_ids.begin(), c.thread_ids.end(), gone) != c.thread_ids.end());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM threads WHERE account_id = ?1 AND id = '" + gone + "'"), 0);
}

// --- expiry and failures -----------------------------------------------

TEST_F(HistorySync, ANotFoundOnTheSecondPageExpiresTheHistoryWithNothingApplied) {
    const auto thread = deliver_from("A <a@example.org>");
    start();
    const auto before = history_id();
    gmail.set_history_page_size(std::string(kAccount), 1);
    gmail.relabel_message(std::string(kAccount), thread, {"STARRED"}, {});
    gmail.delete_message(std::string(kAccount), thread);
    auto fault = GmailFault(GmailFault::NotFound, 1, "history.list");
    fault.skip = 1;
    gmail.inject(fault);

    const auto r = sync();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(std::holds_alternative<HistoryExpired>(*r));
    EXPECT_EQ(gmail.count("history.list"), 2u);
    EXPECT_EQ(gmail.count("threads.get"), 0u);
    EXPECT_EQ(history_id(), before);
    EXPECT_EQ(stored_threads(), std::vector<std::string>{thread});
    EXPECT_EQ(scalar("SELECT is_starred FROM threads WHERE account_id = ?1"), 0);
}

// A next-page token that is empty or names a page of this listing again
// would go round for ever under the account's lock: the listing fails before
// any metadata fetch or write, and the next honest run starts from the same
// id.
struct TokenCase {
    const char* name;
    ListingToken token;
    std::size_t page_size;
    std::size_t lists;  // history pages asked for before the listing fails
};
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class BadHistoryTokens : public HistorySync, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(BadHistoryTokens, FailTheListingWithNothingApplied) {
    const auto& p = GetParam();
    const auto kept = deliver_from("A <a@example.org>");
    start();
    const auto before = history_id();
    gmail.set_history_page_size(std::string(kAccount), p.page_size);
    gmail.relabel_message(std::string(kAccount), kept, {"STARRED"}, {});
    std::vector<std::string> delivered;
    for (int i = 0; i < 4; ++i) delivered.push_back(deliver_from("Friend <f@example.org>"));
    gmail.set_history_token(std::string(kAccount), p.token);

    const auto r = sync();
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().gmail(), nullptr) << r.error().text();
    EXPECT_EQ(r.error().gmail()->kind(), core::gmail::error::GmailError::Kind::Invalid);
    EXPECT_EQ(r.error().text(), history::kBadHistoryPageToken);
    EXPECT_EQ(gmail.count("history.list"), p.lists);
    EXPECT_EQ(gmail.count("threads.get"), 0u);
    EXPECT_EQ(history_id(), before);
    EXPECT_EQ(stored_threads(), std::vector<std::string>{kept});
    EXPECT_EQ(scalar("SELECT is_starred FROM threads WHERE account_id = ?1"), 0);
    EXPECT_EQ(retry_rows(), std::vector<std::string>{});

    gmail.set_history_token(std::string(kAccount), ListingToken::Honest);
    gmail.clear_log();
    const auto c = changes();
    EXPECT_EQ(history_starts().front(), std::to_string(*before));
    delivered.push_back(kept);
    EXPECT_EQ(c.thread_ids, sorted(delivered));
    EXPECT_EQ(scalar("SELECT is_starred FROM threads WHERE account_id = ?1 AND id = '" + kept + "'"), 1);
    EXPECT_EQ(history_id(), fake_history());
}

// 5 records: pages of 2 are three pages, whose last names an empty token or
// the first page's token again; a history of one page names a token of the
// empty page after it, which names that token again.
INSTANTIATE_TEST_SUITE_P(Tokens, BadHistoryTokens,
                         ::testing::Values(TokenCase{"EmptyAfterThreePages", ListingToken::Empty, 2, 3},
                                           TokenCase{"EmptyOnTheOnlyPage", ListingToken::Empty, 100, 1},
                                           TokenCase{"BackToTheSecondPage", ListingToken::Repeated, 2, 3},
                                           TokenCase{"TheSamePageAgain", ListingToken::Repeated, 100, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HistorySync, AnIdOlderThanGmailKeepsIsExpired) {
    start();
    gmail.set_history_retained_from(std::string(kAccount), fake_history() + 1);
    const auto r = sync();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(std::holds_alternative<HistoryExpired>(*r));
}

// A thread whose metadata fails holds nothing back: the rest of the step,
// the records' label changes and the history id move on, and the thread is
// owed to the scope, so the next run brings it although the history it
// lists no longer names it.
TEST_F(HistorySync, AFailedThreadIsOwedWhileTheRestAndTheHistoryIdMoveOn) {
    const auto old = deliver_from("A <a@example.org>");
    start();
    const auto fresh = deliver_from("B <b@example.org>");
    const auto other = deliver_from("C <c@example.org>");
    gmail.relabel_message(std::string(kAccount), old, {"STARRED"}, {});
    gmail.inject(GmailFault(GmailFault::ServerError, -1, "threads.get", fresh, 500));

    const auto first = changes();
    EXPECT_EQ(history_id(), fake_history());
    // Named by the history, the owed thread is announced too (nothing of
    // it is shown until it is stored).
    EXPECT_EQ(first.thread_ids, sorted({old, fresh, other}));
    EXPECT_EQ(stored_threads(), sorted({old, other}));
    EXPECT_EQ(scalar("SELECT is_starred FROM threads WHERE account_id = ?1 AND id = '" + old + "'"), 1);
    EXPECT_EQ(retry_rows(), std::vector<std::string>{"history|" + fresh + "|1"});

    // Gmail recovers; the next run lists the new history only and still
    // fetches the owed thread.
    gmail.clear_faults();
    gmail.clear_log();
    const auto before = history_id();
    const auto c = changes();
    EXPECT_EQ(history_starts(), std::vector<std::string>{std::to_string(*before)});
    EXPECT_EQ(c.thread_ids, std::vector<std::string>{fresh});
    EXPECT_EQ(stored_threads(), sorted({old, fresh, other}));
    EXPECT_EQ(retry_rows(), std::vector<std::string>{});
}

TEST_F(HistorySync, ABusyStoreFailsTheTransactionAsAWhole) {
    pool.reset();
    auto p = core::store::ConnectionPool::build((dir / "mail.db").string(),
                                                [](core::store::Connection& c) -> core::store::Result<void> {
                                                    QY_TRY_VOID(core::store::init_connection(c));
                                                    return c.exec("PRAGMA busy_timeout = 100");
                                                });
    ASSERT_TRUE(p) << p.error().text();
    pool.emplace(std::move(*p));
    const auto old = deliver_from("A <a@example.org>");
    start();
    const auto before = history_id();
    const auto fresh = deliver_from("B <b@example.org>");
    gmail.delete_message(std::string(kAccount), old);

    std::once_flag once;
    std::optional<core::store::Connection> blocker;
    gmail.on_request("threads.get", [&](const GmailRequest&) {
        std::call_once(once, [&] {
            auto c = core::store::Connection::open((dir / "mail.db").string());
            if (c && c->exec("BEGIN EXCLUSIVE")) blocker.emplace(std::move(*c));
        });
    });
    const auto r = sync();
    ASSERT_TRUE(blocker.has_value());
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().store(), nullptr) << r.error().text();
    ASSERT_TRUE(blocker->exec("ROLLBACK"));
    blocker.reset();
    gmail.clear_request_hooks();
    EXPECT_EQ(history_id(), before);
    EXPECT_EQ(stored_threads(), std::vector<std::string>{old});
    EXPECT_EQ(retry_rows(), std::vector<std::string>{"history|" + fresh + "|0"});

    gmail.clear_log();
    const auto c = changes();
    EXPECT_EQ(history_starts(), std::vector<std::string>{std::to_string(*before)});
    EXPECT_EQ(c.thread_ids, sorted({old, fresh}));
    EXPECT_EQ(stored_threads(), std::vector<std::string>{fresh});
}

// --- end to end ------------------------------------------------------------

// Deliveries, label changes and deletions at the fake reach the store through
// the history; then the history expires and the full re-synchronisation
// brings the store to the fake's state.
TEST_F(HistorySync, EndToEndHistoryThenExpiryAndFullResync) {
    const auto a = deliver_from("A <a@example.org>");
    const auto b = deliver_from("B <b@example.org>");
    start();

    const auto c1 = deliver_from("C <c@example.org>");
    const auto reply = deliver_from("A <a@example.org>", {"INBOX", "UNREAD"}, a);
    gmail.relabel_message(std::string(kAccount), b, {"STARRED"}, {"UNREAD"});
    gmail.delete_message(std::string(kAccount), a);
    auto c = changes();
    const std::string acct(kAccount);
    EXPECT_EQ(c.new_mail, (std::vector<NewMail>{{acct, a, "A <a@example.org>", "Hello"},
                                                {acct, c1, "C <c@example.org>", "Hello"}}));
    EXPECT_EQ(c.thread_ids, sorted({a, b, c1}));
    EXPECT_EQ(stored_threads(), sorted({a, b, c1}));
    EXPECT_EQ(scalar("SELECT message_count FROM threads WHERE account_id = ?1 AND id = '" + a + "'"), 1);
    EXPECT_EQ(scalar("SELECT is_starred + 2 * is_unread FROM threads WHERE account_id = ?1 AND id = '" + b + "'"), 1);
    EXPECT_EQ(history_id(), fake_history());
    (void)reply;

    // Gmail forgets the history; meanwhile a thread goes to the trash and
    // another is deleted.
    gmail.relabel_message(std::string(kAccount), c1, {"TRASH"}, {"INBOX"});
    gmail.delete_message(std::string(kAccount), b);
    gmail.set_history_retained_from(std::string(kAccount), fake_history() + 1);
    const auto expired = sync();
    ASSERT_TRUE(expired) << expired.error().text();
    ASSERT_TRUE(std::holds_alternative<HistoryExpired>(*expired));
    const auto full = initial::sync_full_authoritative(client(), *pool, kAccount, clock);
    ASSERT_TRUE(full) << full.error().text();
    EXPECT_EQ(*full, 2u);
    EXPECT_EQ(stored_threads(), sorted(gmail.thread_ids(acct)));
    for (const auto& id : gmail.message_ids(acct)) {
        auto labels = *gmail.message_labels(acct, id);
        std::sort(labels.begin(), labels.end());
        EXPECT_EQ(column("SELECT label_id FROM message_labels WHERE account_id = ?1 AND message_id = '" + id + "'"),
                  labels)
            << id;
    }
    EXPECT_EQ(column("SELECT id FROM messages WHERE account_id = ?1"), sorted(gmail.message_ids(acct)));
    EXPECT_EQ(history_id(), fake_history());
}

// --- a thread Gmail keeps failing -----------------------------------------

// Whatever Gmail answers for one thread (a quota answer stops the account
// as a whole and is left to the fetch's own tests), in the history and in the full
// re-synchronisation: the other threads' new mail is stored in the same
// round and the step commits; the thread is tried in the next rounds until
// the give-up count, then left as stored; a further round that names it
// while it still fails gives it up at once. Once Gmail serves it again, the
// incremental step fetches it on its own schedule, without the history
// naming it, and its new mail is stored.
struct KeptFailing {
    std::string name;
    GmailFault fault;
    std::string scope;
};
// gtest names the case by it.
void PrintTo(const KeptFailing& c, std::ostream* os) { *os << c.name; }

class FailingThread : public HistorySync, public ::testing::WithParamInterface<KeptFailing> {
protected:
    std::optional<std::string> step(const std::string& scope) {
        if (scope == "full:ALL") {
            const auto r = initial::sync_full_authoritative(client(), *pool, kAccount, clock);
            return r ? std::nullopt : std::optional<std::string>(r.error().text());
        }
        const auto r = sync();
        return r ? std::nullopt : std::optional<std::string>(r.error().text());
    }
    std::int64_t messages_of(const std::string& thread) const {
        return scalar("SELECT COUNT(*) FROM messages WHERE account_id = ?1 AND thread_id = '" + thread + "'");
    }
};

TEST_P(FailingThread, HoldsNothingAndIsFetchedOnceServed) {
    const auto& c = GetParam();
    const auto bad = deliver_from("Bad <b@example.org>");
    deliver_from("Good <g@example.org>");
    start();
    // New mail in the failing thread (so it is fetched again) and elsewhere.
    deliver_from("Bad <b@example.org>", {"INBOX", "UNREAD"}, bad);
    const auto fresh = deliver_from("Fresh <f@example.org>");
    GmailFault fault = c.fault;
    fault.target = bad;
    gmail.inject(fault);

    // Round 1: the rest is in.
    const auto first = step(c.scope);
    ASSERT_FALSE(first) << *first;
    EXPECT_EQ(messages_of(fresh), 1);
    EXPECT_EQ(messages_of(bad), 1);
    EXPECT_EQ(history_id(), fake_history());
    EXPECT_EQ(retry_rows(), std::vector<std::string>{"history|" + bad + "|1"});
    // Rounds 2 and 3 try it again; the third failure gives it up.
    for (int round = 2; round <= static_cast<int>(initial::kGiveUpAttempts); ++round) {
        const auto again = sync();
        ASSERT_TRUE(again) << round << ": " << again.error().text();
    }
    EXPECT_EQ(retry_rows(), std::vector<std::string>{"given-up|" + bad + "|1"});
    gmail.clear_log();
    ASSERT_TRUE(sync());
    EXPECT_EQ(times_fetched(bad), 0u);  // not yet due
    // Named again while it still fails: given up again at once, the rest in.
    deliver_from("Bad <b@example.org>", {"INBOX", "UNREAD"}, bad);
    const auto later = deliver_from("Later <l@example.org>");
    const auto named = step(c.scope);
    ASSERT_FALSE(named) << *named;
    EXPECT_EQ(messages_of(later), 1);
    EXPECT_EQ(messages_of(bad), 1);
    EXPECT_EQ(retry_rows(), std::vector<std::string>{"given-up|" + bad + "|2"});

    // Served again: its turn comes on its schedule, unnamed by the history.
    gmail.clear_faults();
    clock.advance(std::chrono::milliseconds(core::store::sync_retry::kGivenUpRetryMaxMs));
    const auto served = changes();
    EXPECT_EQ(served.thread_ids, std::vector<std::string>{bad});
    EXPECT_EQ(messages_of(bad), 3);
    EXPECT_EQ(retry_rows(), std::vector<std::string>{});
    EXPECT_EQ(column("SELECT id FROM messages WHERE account_id = ?1"), sorted(gmail.message_ids(std::string(kAccount))));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailingThread,
    ::testing::Values(KeptFailing{"server_error_500_history", GmailFault(GmailFault::ServerError, -1, "threads.get", {}, 500), "history"},
                      KeptFailing{"unavailable_503_history", GmailFault(GmailFault::ServerError, -1, "threads.get", {}, 503), "history"},
                      KeptFailing{"server_error_500_full", GmailFault(GmailFault::ServerError, -1, "threads.get", {}, 500), "full:ALL"},
                      KeptFailing{"unavailable_503_full", GmailFault(GmailFault::ServerError, -1, "threads.get", {}, 503), "full:ALL"},
                      KeptFailing{"dropped_history", GmailFault(GmailFault::DropBeforeApply, -1, "threads.get"), "history"},
                      KeptFailing{"unauthorized_401_history", GmailFault(GmailFault::Unauthorized, -1, "threads.get"), "history"},
                      KeptFailing{"forbidden_403_full", GmailFault(GmailFault::ServerError, -1, "threads.get", {}, 403), "full:ALL"},
                      KeptFailing{"bad_request_400_full", GmailFault(GmailFault::BadRequest, -1, "threads.get"), "full:ALL"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
