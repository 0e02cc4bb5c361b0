// The first synchronisation of an account: what one run stores and asks
// Gmail for, the history id parser and the error texts, failures that leave
// nothing behind, the retry scope carrying a failed thread into the next run,
// queued operations surviving the fresh page, no pooled connection held
// while Gmail answers, and the write transaction failing as a whole.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/store/error.h"
#include "core/store/mail_db_internal.h"
#include "core/sync/history.h"
#include "core/sync/initial.h"
#include "core/sync/queue_fixture.h"
#include "core/sync/queue_ops.h"
#include "core/sync/sync_fixture.h"

namespace {

using namespace sync_test;
using core::gmail::error::GmailError;
using core::sync::initial::SyncError;
namespace initial = core::sync::initial;

// --- the history id parser and the error texts --------------------------

// The digits rules are core::text::parse_int64's (tested there); here the
// error and its text, which carries the offending text unchanged.
TEST(HistoryId, StrictSignedDecimalOrItsError) {
    EXPECT_EQ(initial::parse_history_id("123456"), 123456);
    EXPECT_EQ(initial::parse_history_id("-5"), -5);
    for (const std::string bad : {"abc", "", " 12", "9223372036854775808", "12.0"}) {
        const auto r = initial::parse_history_id(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind(), SyncError::Kind::InvalidHistoryId);
        EXPECT_EQ(r.error().detail(), bad);
        EXPECT_EQ(r.error().text(), "invalid Gmail history id: " + bad);
    }
}

TEST(SyncErrorText, EachVariantShowsItsOwnText) {
    const SyncError store = core::store::StoreError(core::store::PoolError{"timed out waiting for connection"});
    const SyncError gmail = GmailError::rate_limited(30);
    EXPECT_EQ(store.kind(), SyncError::Kind::Store);
    EXPECT_EQ(store.text(), "pool: timed out waiting for connection");
    EXPECT_EQ(gmail.kind(), SyncError::Kind::Gmail);
    EXPECT_EQ(gmail.text(), "Gmail API の利用上限に達しました。しばらく待ってから再試行してください");
    EXPECT_TRUE(gmail.is_rate_limited());
    EXPECT_EQ(SyncError::invalid_history_id("abc").text(), "invalid Gmail history id: abc");
    EXPECT_EQ(SyncError::invalid_history_record("labelsAdded without message").text(),
              "invalid Gmail history record: labelsAdded without message");
    EXPECT_EQ(SyncError::invalid_history_record("x").kind(), SyncError::Kind::InvalidHistoryRecord);
}

// --- one run against the fake --------------------------------------------

class InitialSync : public SyncFixture {
protected:
    initial::Result<std::size_t> run() { return initial::sync_initial(client(), *pool, kAccount, clock); }
};

TEST_F(InitialSync, StoresTheFirstFiftyInboxThreadsLabelsCursorAndHistoryId) {
    const auto inbox = add_threads(120);
    add_threads(3, {"Label_9"});  // not in the inbox
    const auto work = gmail.add_label(std::string(kAccount), "Work");

    const auto r = run();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 50u);

    // The newest 50 (the fake adds them oldest first).
    const std::vector<std::string> newest(inbox.end() - 50, inbox.end());
    EXPECT_EQ(stored_threads(), sorted(newest));
    EXPECT_EQ(threads_labelled("INBOX"), sorted(newest));
    const auto token = cursor("INBOX");  // the listing's next page token
    ASSERT_TRUE(token && !token->empty());
    EXPECT_EQ(history_id(), static_cast<std::int64_t>(gmail.history_id(std::string(kAccount))));
    EXPECT_GT(scalar("SELECT last_sync_at FROM accounts WHERE id = ?1"), 0);
    EXPECT_EQ(retry_rows(), std::vector<std::string>{});
    // Labels with Gmail's unread counts, the user label included.
    EXPECT_EQ(scalar("SELECT remote_messages_unread FROM labels WHERE account_id = ?1 AND id = 'INBOX'"), 120);
    EXPECT_EQ(scalar("SELECT messages_unread FROM labels WHERE account_id = ?1 AND id = 'INBOX'"), 120);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM labels WHERE account_id = ?1 AND id = '" + work + "' AND name = 'Work'"),
              1);
    EXPECT_EQ(scalar("SELECT is_active FROM accounts WHERE id = ?1"), 1);

    // What was asked: one profile, the label listing, one inbox page of 50,
    // and each listed thread once in the metadata format.
    const auto log = gmail.requests();
    EXPECT_EQ(gmail.count("profile"), 1u);
    EXPECT_EQ(gmail.count("labels.list"), 1u);
    EXPECT_EQ(gmail.count("threads.list"), 1u);
    EXPECT_EQ(sorted(fetched()), sorted(newest));
    for (const auto& req : log) {
        if (req.operation == "threads.list") {
            EXPECT_EQ(req.query, (test::fake_google::QueryPairs{{"maxResults", "50"}, {"labelIds", "INBOX"}}));
        }
        if (req.operation == "threads.get") {
            EXPECT_EQ(req.query.at(0), (std::pair<std::string, std::string>{"format", "metadata"}));
        }
    }

    // Paging the inbox continues from the stored token.
    gmail.clear_log();
    const auto more = initial::fetch_more(client(), *pool, kAccount, "INBOX", false, clock);
    ASSERT_TRUE(more) << more.error().text();
    EXPECT_EQ(*more, 50u);
    ASSERT_EQ(gmail.count("threads.list"), 1u);
    for (const auto& req : gmail.requests()) {
        if (req.operation == "threads.list") {
            EXPECT_EQ(req.query, (test::fake_google::QueryPairs{
                                     {"maxResults", "50"}, {"labelIds", "INBOX"}, {"pageToken", *token}}));
        }
    }
    const auto third = cursor("INBOX");
    ASSERT_TRUE(third && !third->empty());
    EXPECT_NE(third, token);
    EXPECT_EQ(stored_threads().size(), 100u);
}

TEST_F(InitialSync, ASmallInboxIsFullyPagedAtOnce) {
    const auto inbox = add_threads(50);
    const auto r = run();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 50u);
    EXPECT_EQ(cursor("INBOX"), "");

    gmail.clear_log();
    const auto more = initial::fetch_more(client(), *pool, kAccount, "INBOX", false, clock);
    ASSERT_TRUE(more) << more.error().text();
    EXPECT_EQ(*more, 0u);
    EXPECT_EQ(gmail_requests(), 0u);
}

TEST_F(InitialSync, AnEmptyInboxStoresLabelsAndHistoryId) {
    const auto r = run();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 0u);
    EXPECT_EQ(cursor("INBOX"), "");
    EXPECT_TRUE(history_id().has_value());
    EXPECT_GT(scalar("SELECT COUNT(*) FROM labels WHERE account_id = ?1"), 0);
}

TEST_F(InitialSync, AnUnreadableHistoryIdWritesOnlyTheAccountRow) {
    add_threads(3);
    gmail.set_profile_history_id(std::string(kAccount), "abc");

    const auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SyncError::Kind::InvalidHistoryId);
    EXPECT_EQ(r.error().text(), "invalid Gmail history id: abc");

    EXPECT_EQ(scalar("SELECT COUNT(*) FROM accounts WHERE id = ?1"), 1);
    EXPECT_EQ(history_id(), std::nullopt);
    EXPECT_EQ(stored_threads(), std::vector<std::string>{});
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM labels WHERE account_id = ?1"), 0);
    EXPECT_EQ(cursor("INBOX"), std::nullopt);
    EXPECT_EQ(retry_rows(), std::vector<std::string>{});
    EXPECT_EQ(gmail.count("profile"), 1u);
    EXPECT_EQ(gmail_requests(), 1u);  // nothing after the profile
}

// A thread whose metadata fails holds back none of the first
// synchronisation: the other threads, the labels, the cursor and the history
// id are stored, and the thread is owed to the history scope, which the
// first incremental step fetches (as Gmail then has it).
TEST_F(InitialSync, AFailedThreadIsOwedToTheHistoryAndTheRestIsStored) {
    const auto inbox = add_threads(5);
    const std::string& bad = inbox[2];
    gmail.inject(GmailFault(GmailFault::ServerError, -1, "threads.get", bad, 500));

    const auto r = run();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 4u);
    std::vector<std::string> good = inbox;
    std::erase(good, bad);
    EXPECT_EQ(stored_threads(), sorted(good));
    EXPECT_EQ(cursor("INBOX"), "");
    EXPECT_EQ(history_id(), static_cast<std::int64_t>(gmail.history_id(std::string(kAccount))));
    EXPECT_GT(scalar("SELECT COUNT(*) FROM labels WHERE account_id = ?1"), 0);
    EXPECT_EQ(retry_rows(), std::vector<std::string>{"history|" + bad + "|1"});

    // Gmail recovers, and the thread leaves the inbox before the next step.
    gmail.clear_faults();
    ASSERT_TRUE(client().modify_thread(bad, {}, {"INBOX"}));
    gmail.clear_log();

    const auto next = core::sync::history::sync_account(client(), *pool, kAccount, clock);
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(stored_threads(), sorted(inbox));
    EXPECT_EQ(times_fetched(bad), 1u);
    EXPECT_EQ(threads_labelled("INBOX"), sorted(good));
    EXPECT_EQ(retry_rows(), std::vector<std::string>{});
    EXPECT_EQ(history_id(), static_cast<std::int64_t>(gmail.history_id(std::string(kAccount))));
}

TEST_F(InitialSync, AnOpenMarkReadStaysAppliedOverTheFreshPage) {
    const auto inbox = add_threads(3);
    const std::string& read = inbox[1];
    add_account();
    {
        auto c = conn();
        const auto q = core::sync::queue::enqueue(*c, kAccount, core::sync::queue::testing::mark_read({read}), true,
                                                  clock.now_ms());
        ASSERT_TRUE(q) << q.error().text();
    }

    auto check = [&] {
        for (const auto& id : inbox)
            EXPECT_EQ(scalar("SELECT is_unread FROM threads WHERE account_id = ?1 AND id = '" + id + "'"),
                      id == read ? 0 : 1)
                << id;
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM message_labels WHERE account_id = ?1 AND label_id = 'UNREAD'"), 2);
        EXPECT_EQ(scalar("SELECT remote_messages_unread FROM labels WHERE account_id = ?1 AND id = 'INBOX'"), 3);
        EXPECT_EQ(scalar("SELECT messages_unread FROM labels WHERE account_id = ?1 AND id = 'INBOX'"), 2);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM op_queue WHERE account_id = ?1 AND dispatch_state = 'pending'"), 1);
    };
    const auto r = run();  // Gmail still says unread
    ASSERT_TRUE(r) << r.error().text();
    check();

    // A later page of the same label re-lists the thread as unread.
    const auto page = initial::fetch_thread_page(client(), *pool, kAccount, "INBOX", std::nullopt, 50, false, clock);
    ASSERT_TRUE(page) << page.error().text();
    check();
}

// --- resources ---------------------------------------------------------

// A pool of one connection with no check-out wait: during every Gmail
// request of the steps, test code takes that connection and must get it.
TEST_F(InitialSync, NoPooledConnectionIsHeldWhileGmailAnswers) {
    core::store::PoolOptions one;
    one.max_size = 1;
    one.checkout_timeout = 0ms;
    auto single = core::store::open_pool(dir / "mail.db", one);
    ASSERT_TRUE(single) << single.error().text();
    pool.emplace(std::move(*single));

    add_threads(60);
    const auto label = gmail.add_label(std::string(kAccount), "Work");
    add_threads(2, {label});
    std::mutex one_at_a_time;  // the client runs two thread fetches at once
    std::map<std::string, int> taken;
    std::vector<std::string> refused;
    gmail.on_request("", [&](const GmailRequest& req) {
        std::lock_guard lock(one_at_a_time);
        auto c = pool->get();
        if (c) ++taken[req.operation];
        else refused.push_back(req.operation + ": " + c.error().text());
    });

    const auto first = run();
    ASSERT_TRUE(first) << first.error().text();
    const auto next = initial::fetch_thread_page(client(), *pool, kAccount, "INBOX", cursor("INBOX"), 50, false, clock);
    ASSERT_TRUE(next) << next.error().text();
    const auto labelled = initial::fetch_more(client(), *pool, kAccount, label, true, clock);
    ASSERT_TRUE(labelled) << labelled.error().text();
    EXPECT_EQ(*labelled, 2u);

    EXPECT_EQ(refused, std::vector<std::string>{});
    for (const char* op : {"profile", "labels.list", "labels.get", "threads.list", "threads.get"})
        EXPECT_GT(taken[op], 0) << op;
    EXPECT_EQ(taken["threads.get"], 62);
}

// A second connection holds the database with "BEGIN EXCLUSIVE" from the
// first thread fetch on, past the pool's short busy time-out: the step's
// write transaction cannot begin, and nothing of the step is stored.
class AtomicWrite : public InitialSync, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        InitialSync::SetUp();
        pool.reset();
        auto p = core::store::ConnectionPool::build((dir / "mail.db").string(), [](core::store::Connection& c) -> core::store::Result<void> {
            QY_TRY_VOID(core::store::init_connection(c));
            return c.exec("PRAGMA busy_timeout = 100");
        });
        ASSERT_TRUE(p) << p.error().text();
        pool.emplace(std::move(*p));
    }
};

TEST_P(AtomicWrite, BusyDatabaseFailsTheStepAsAWhole) {
    const bool paging = GetParam();
    const auto inbox = add_threads(3);
    if (paging) add_account();

    std::once_flag once;
    std::optional<core::store::Connection> blocker;
    std::string blocker_error;
    gmail.on_request("threads.get", [&](const GmailRequest&) {
        std::call_once(once, [&] {
            auto c = core::store::Connection::open((dir / "mail.db").string());
            if (!c) return void(blocker_error = c.error().text());
            if (auto b = c->exec("BEGIN EXCLUSIVE"); !b) return void(blocker_error = b.error().text());
            blocker.emplace(std::move(*c));
        });
    });

    const auto r = paging ? initial::fetch_thread_page(client(), *pool, kAccount, "INBOX", std::nullopt, 50, false, clock)
                          : run();
    ASSERT_EQ(blocker_error, "");
    ASSERT_TRUE(blocker.has_value());
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().store(), nullptr) << r.error().text();
    EXPECT_TRUE(r.error().store()->is_busy()) << r.error().text();
    ASSERT_TRUE(blocker->exec("ROLLBACK"));
    blocker.reset();

    EXPECT_EQ(stored_threads(), std::vector<std::string>{});
    EXPECT_EQ(cursor("INBOX"), std::nullopt);
    EXPECT_EQ(history_id(), std::nullopt);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM labels WHERE account_id = ?1"), 0);
    const std::string scope = paging ? "page:INBOX|" : "initial:INBOX|";
    std::vector<std::string> owed;
    for (const auto& id : inbox) owed.push_back(scope + id + "|0");
    EXPECT_EQ(retry_rows(), sorted(owed));
}

INSTANTIATE_TEST_SUITE_P(Steps, AtomicWrite, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "label_page" : "initial_sync"; });

}  // namespace
