/*
 * Tests the stored list of thread ids that a sync still has to work through, kept per account and
 * scope with an attempt count, last error and two times. The tests stage ids, record failures,
 * replace or clear scopes and give threads up, then read the outcome through list_ids or straight
 * from the table with row(). Times are passed in as plain numbers, so order and due times are
 * exact and no clock is involved.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/store/sync_retry.h"
#include "store_db.h"
#include "support/temp_dir.h"

namespace core::store::sync_retry {
namespace {

using Ids = std::vector<std::string>;

// Two accounts are stored so that tests can show that work on one leaves the other's rows alone.
class SyncRetry : public testing::StoreTest {
protected:
    SyncRetry() : StoreTest({"a@example.com", "b@example.com"}) {}

    // last_error stays empty until a failure is recorded; first_staged_at is kept through later
    // changes, while last_attempt_at moves.
    struct Row {
        std::int64_t attempts;
        std::optional<std::string> last_error;
        std::int64_t first_staged_at;
        std::int64_t last_attempt_at;
    };
    // Reads the table directly, always for kAccount. Use it only for an id expected to be stored,
    // as the values are taken from the row without a fallback.
    Row row(std::string_view scope, std::string_view id) {
        auto st = conn().prepare(
            "SELECT attempts, last_error, first_staged_at, last_attempt_at FROM sync_retry_threads "
            "WHERE account_id = ?1 AND scope = ?2 AND thread_id = ?3");
        EXPECT_TRUE(st);
        EXPECT_TRUE(st->bind_all(kAccount, scope, id));
        EXPECT_TRUE(st->one());
        return Row{*st->int64(0), st->opt_text(1), *st->int64(2), *st->int64(3)};
    }
    // Ids come in order of first staging, then by id. An error is reported as a test failure and
    // yields an empty list.
    Ids list(std::string_view scope, std::string_view account = kAccount) {
        auto ids = list_ids(conn(), account, scope);
        EXPECT_TRUE(ids) << ids.error().text();
        return ids.value_or(Ids{});
    }

    // list() uses this as a default argument above its declaration, which C++ allows because
    // default arguments see the complete class.
    static constexpr std::string_view kAccount = "a@example.com";
};

TEST_F(SyncRetry, StagingOrderAcrossCallsTiesById) {
    ASSERT_TRUE(stage_ids(conn(), kAccount, "initial:INBOX", {"b"}, 100));
    ASSERT_TRUE(stage_ids(conn(), kAccount, "initial:INBOX", {"a"}, 200));
    ASSERT_TRUE(stage_ids(conn(), kAccount, "initial:INBOX", {"c"}, 300));
    EXPECT_EQ(list("initial:INBOX"), (Ids{"b", "a", "c"}));

    // All three share time 100, so the order they were passed in (z, x, y) is lost and the id
    // decides.
    ASSERT_TRUE(stage_ids(conn(), kAccount, "page:Label_1", {"z", "x", "y"}, 100));
    EXPECT_EQ(list("page:Label_1"), (Ids{"x", "y", "z"}));
    EXPECT_TRUE(list("history").empty());
}

TEST_F(SyncRetry, AttemptsOfTheStagedIdsOfOneScopeAndAccount) {
    ASSERT_TRUE(stage_ids(conn(), kAccount, "history", {"t1", "t2"}, 100));
    ASSERT_TRUE(record_failures(conn(), kAccount, "history", {"t1"}, "e", 200));
    ASSERT_TRUE(record_failures(conn(), kAccount, "history", {"t1"}, "e", 300));
    // Recording a failure needs no earlier staging: it creates the row. These two rows differ from
    // the staged t2 in scope or account, so t2 still counts 0 below.
    ASSERT_TRUE(record_failures(conn(), kAccount, "page:INBOX", {"t2"}, "e", 300));
    ASSERT_TRUE(record_failures(conn(), "b@example.com", "history", {"t2"}, "e", 300));
    const auto a = attempts_of(conn(), kAccount, "history", {"t1", "t2", "never"});
    ASSERT_TRUE(a) << a.error().text();
    // "never" is left out of the map rather than given 0, so callers can tell an unstaged id from
    // one that has not failed.
    EXPECT_EQ(*a, (std::map<std::string, std::int64_t>{{"t1", 2}, {"t2", 0}}));
}

// Staging an id again must not reset its count, or a thread that keeps failing would look new on
// every sync.
TEST_F(SyncRetry, RestagingAFailedIdOnlyMovesItsAttemptTime) {
    ASSERT_TRUE(stage_ids(conn(), kAccount, "history", {"t1"}, 100));
    ASSERT_TRUE(record_failures(conn(), kAccount, "history", {"t1"}, "http 500: boom", 200));
    ASSERT_TRUE(stage_ids(conn(), kAccount, "history", {"t1"}, 300));
    const Row r = row("history", "t1");
    EXPECT_EQ(r.attempts, 1);
    EXPECT_EQ(r.last_error, "http 500: boom");
    EXPECT_EQ(r.first_staged_at, 100);
    EXPECT_EQ(r.last_attempt_at, 300);
}

TEST_F(SyncRetry, RecordFailuresCountsAndKeepsLastError) {
    // With no row yet, the first failure creates one with a count of 1 and sets both times to 100.
    ASSERT_TRUE(record_failures(conn(), kAccount, "full:ALL", {"t1", "t2"}, "first", 100));
    ASSERT_TRUE(record_failures(conn(), kAccount, "full:ALL", {"t1"}, "second", 200));
    const Row t1 = row("full:ALL", "t1");
    EXPECT_EQ(t1.attempts, 2);
    EXPECT_EQ(t1.last_error, "second");
    EXPECT_EQ(t1.first_staged_at, 100);
    EXPECT_EQ(t1.last_attempt_at, 200);
    const Row t2 = row("full:ALL", "t2");
    EXPECT_EQ(t2.attempts, 1);
    EXPECT_EQ(t2.last_error, "first");
}

TEST_F(SyncRetry, ReplaceScopeWithRepeatedIdKeepsPreviousList) {
    ASSERT_TRUE(stage_ids(conn(), kAccount, "history", {"old1", "old2"}, 100));
    ASSERT_TRUE(record_failures(conn(), kAccount, "history", {"old1"}, "e", 150));
    // The second n1 breaks the table's uniqueness. The replacement is all or nothing, so the old
    // ids return with their counts, including the failure recorded for old1.
    auto bad = replace_scope_ids(conn(), kAccount, "history", {"n1", "n2", "n1"}, 200);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), StoreError::Kind::Sqlite);
    EXPECT_EQ(list("history"), (Ids{"old1", "old2"}));
    EXPECT_EQ(row("history", "old1").attempts, 1);

    // old1 and old2 are no longer listed and go; both new ids share time 200 and therefore sort by
    // id.
    ASSERT_TRUE(replace_scope_ids(conn(), kAccount, "history", {"n2", "n1"}, 200));
    EXPECT_EQ(list("history"), (Ids{"n1", "n2"}));
    const Row r = row("history", "n1");
    EXPECT_EQ(r.attempts, 0);
    EXPECT_EQ(r.last_error, std::nullopt);
    EXPECT_EQ(r.first_staged_at, 200);
}

TEST_F(SyncRetry, ReplaceScopeKeepsTheCountsOfIdsStillListed) {
    ASSERT_TRUE(stage_ids(conn(), kAccount, "full:ALL", {"bad", "gone"}, 100));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(record_failures(conn(), kAccount, "full:ALL", {"bad"}, "400", 110 + i));
    // "gone" is dropped and "new" starts at 0, while "bad" keeps its three failures and its
    // staging time of 100, which places it before "new" at 200.
    ASSERT_TRUE(replace_scope_ids(conn(), kAccount, "full:ALL", {"new", "bad"}, 200));
    EXPECT_EQ(list("full:ALL"), (Ids{"bad", "new"}));
    const Row bad = row("full:ALL", "bad");
    EXPECT_EQ(bad.attempts, 3);
    EXPECT_EQ(bad.last_error, "400");
    EXPECT_EQ(bad.first_staged_at, 100);
    EXPECT_EQ(row("full:ALL", "new").attempts, 0);
    // Another scope is not touched.
    ASSERT_TRUE(stage_ids(conn(), kAccount, "history", {"h"}, 1));
    // An empty list is valid and empties the scope.
    ASSERT_TRUE(replace_scope_ids(conn(), kAccount, "full:ALL", {}, 300));
    EXPECT_TRUE(list("full:ALL").empty());
    EXPECT_EQ(list("history"), (Ids{"h"}));
}

TEST_F(SyncRetry, ClearScopeAndAccountTouchOnlyTheirRows) {
    ASSERT_TRUE(stage_ids(conn(), kAccount, "history", {"h"}, 1));
    ASSERT_TRUE(stage_ids(conn(), kAccount, "full:ALL", {"f"}, 1));
    ASSERT_TRUE(stage_ids(conn(), "b@example.com", "history", {"other"}, 1));

    ASSERT_TRUE(clear_scope(conn(), kAccount, "history"));
    EXPECT_TRUE(list("history").empty());
    EXPECT_EQ(list("full:ALL"), (Ids{"f"}));
    ASSERT_TRUE(clear_scope(conn(), kAccount, "history"));  // nothing left: still fine

    ASSERT_TRUE(clear_account(conn(), kAccount));
    EXPECT_TRUE(list("full:ALL").empty());
    EXPECT_EQ(list("history", "b@example.com"), (Ids{"other"}));
    // An unknown account is no error; there is just nothing to delete.
    ASSERT_TRUE(clear_account(conn(), "nobody@example.com"));
}

// Owing keeps the larger count and the first staging; forgetting takes
// only the named rows, so ids staged meanwhile stay.
TEST_F(SyncRetry, OwingKeepsTheLargerCountAndForgettingOnlyTheNamedRows) {
    ASSERT_TRUE(record_failures(conn(), kAccount, "history", {"a"}, "e", 100));
    ASSERT_TRUE(record_failures(conn(), kAccount, "history", {"a"}, "e", 110));
    // a already has 2 failures and is owed 1, so max(2, 1) keeps 2; b has no row and is inserted
    // with 2.
    ASSERT_TRUE(owe_in_transaction(conn(), kAccount, "history", {{"a", 1}, {"b", 2}}, 200));
    EXPECT_EQ(row("history", "a").attempts, 2);
    EXPECT_EQ(row("history", "a").first_staged_at, 100);
    EXPECT_EQ(row("history", "a").last_attempt_at, 200);
    EXPECT_EQ(row("history", "b").attempts, 2);
    // Now the owed count is larger: max(2, 5) gives 5.
    ASSERT_TRUE(owe_in_transaction(conn(), kAccount, "history", {{"a", 5}}, 300));
    EXPECT_EQ(row("history", "a").attempts, 5);
    // Never for an account no longer stored.
    ASSERT_TRUE(owe_in_transaction(conn(), "gone@example.com", "history", {{"a", 1}}, 300));
    EXPECT_TRUE(list("history", "gone@example.com").empty());

    ASSERT_TRUE(stage_ids(conn(), kAccount, "page:X", {"a"}, 1));
    // The same id in another scope stays, and an id without a row is ignored.
    ASSERT_TRUE(forget_ids_in_transaction(conn(), kAccount, "history", {"a", "never"}));
    EXPECT_EQ(list("history"), (Ids{"b"}));
    EXPECT_EQ(list("page:X"), (Ids{"a"}));

    ASSERT_TRUE(record_given_up(conn(), kAccount, {"g"}, "e", 1));
    const auto owed = owed_rows(conn(), kAccount);
    ASSERT_TRUE(owed) << owed.error().text();
    // Left are b in "history" and a in "page:X"; rows in kGivenUpScope do not count.
    ASSERT_EQ(owed->size(), 2u);  // the given-up memory is not owed
    EXPECT_EQ((*owed)[0].scope, "history");
    EXPECT_EQ((*owed)[0].thread_id, "b");
    EXPECT_EQ((*owed)[0].attempts, 2);
    // Each row carries its own scope, so one call removes rows from both scopes.
    ASSERT_TRUE(forget_rows_in_transaction(conn(), kAccount, *owed));
    EXPECT_TRUE(list("history").empty());
    EXPECT_TRUE(list("page:X").empty());
    EXPECT_EQ(list(kGivenUpScope), (Ids{"g"}));
}

// A thread given up n times is due kGivenUpRetryFirstMs * 2^(n-1) after its
// last try, an hour at most.
TEST_F(SyncRetry, GivenUpThreadsComeDueOnAGrowingSchedule) {
    constexpr std::int64_t kMin = 60'000;
    struct Case {
        int times;
        std::int64_t wait;
    };
    // The waits double from 5 minutes: 5, 10, 20, 40. The fifth would be 80 and is cut to 60, and
    // 40 tries check that the limit holds far beyond that.
    for (const Case c : {Case{1, 5 * kMin}, Case{2, 10 * kMin}, Case{3, 20 * kMin}, Case{4, 40 * kMin},
                         Case{5, 60 * kMin}, Case{40, 60 * kMin}}) {
        SCOPED_TRACE(c.times);
        // Every case starts from zero; otherwise the counts would add up, and the second case
        // would reach 3 tries instead of 2.
        ASSERT_TRUE(clear_account(conn(), kAccount));
        ASSERT_TRUE(forget_given_up(conn(), kAccount, {"t"}));
        for (int i = 0; i < c.times; ++i) ASSERT_TRUE(record_given_up(conn(), kAccount, {"t"}, "e", 1000));
        // Tests both sides of the limit. For one try the wait is 300000 ms, so the thread is not
        // due at 300999 and is due at 301000.
        const auto early = due_given_up(conn(), kAccount, 1000 + c.wait - 1);
        ASSERT_TRUE(early) << early.error().text();
        EXPECT_TRUE(early->empty());
        const auto due = due_given_up(conn(), kAccount, 1000 + c.wait);
        ASSERT_TRUE(due) << due.error().text();
        EXPECT_EQ(*due, (Ids{"t"}));
    }
}

}  // namespace
}  // namespace core::store::sync_retry
