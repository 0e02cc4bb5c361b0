// op_queue: de-duplication, due lists, states, failure back-off and recovery.
#include <gtest/gtest.h>

#include "commands/sentences.h"
#include "core/store/mail_db.h"
#include "core/store/queue.h"
#include "store_db.h"
#include "support/temp_dir.h"

namespace core::store::queue {
namespace {

using commands::sentences::store::kRecoveredOtherText;
using commands::sentences::store::kRecoveredSendText;

// Every row starts from this one time, so the tests state due times as offsets in milliseconds: T
// + 2000 is two seconds after creation.
constexpr std::int64_t T = 1'700'000'000'000;

class QueueTable : public testing::StoreTest {
protected:
    // Queues a row created at T. A failed insert is recorded and gives -1, so the test goes on and
    // fails at its next lookup. Whether the row is new is not checked: with a key the account
    // already holds, the id is that of the existing row.
    std::int64_t add(std::string account, std::string kind, std::string payload,
                     std::optional<std::int64_t> undo_until = std::nullopt,
                     std::optional<std::string> dedupe = std::nullopt) {
        auto r = insert(conn(), NewRow{std::move(account), std::move(kind), std::move(payload), T, undo_until,
                                       std::move(dedupe), std::nullopt});
        EXPECT_TRUE(r) << r.error().text();
        return r ? r->id : -1;
    }
    // Writes the column directly instead of going through the queue's own transitions, so a test
    // can put a row in any state while its attempts, error and next attempt time stay as they
    // were. A failed assertion here leaves only this helper, not the calling test.
    void set_state(std::int64_t id, std::string_view state) {
        ASSERT_TRUE(conn().execute("UPDATE op_queue SET dispatch_state = ?2 WHERE id = ?1", id, state));
    }
    // The lookup has two layers, an error and an absent row. Either one is recorded as a failure
    // and gives a default row, so callers can read fields without checking first.
    QueueRow row(std::int64_t id) {
        auto r = get(conn(), id);
        EXPECT_TRUE(r && *r);
        return r && *r ? **r : QueueRow{};
    }
    // Keeps the order the query returned, so comparing with a list of ids checks the order as well
    // as the membership.
    static std::vector<std::int64_t> ids(const Result<std::vector<QueueRow>>& rows) {
        std::vector<std::int64_t> out;
        EXPECT_TRUE(rows) << rows.error().text();
        if (rows)
            for (const auto& r : *rows) out.push_back(r.id);
        return out;
    }
};

constexpr const char* kTrash = R"({"kind":"trash_thread","thread_ids":["t1","t2"]})";

TEST_F(QueueTable, InsertedRowStartsPendingAndDueAtCreation) {
    auto r = insert(conn(), NewRow{"a@x", "trash_thread", kTrash, T, T + 5000, std::nullopt, R"({"memberships":[]})"});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->inserted);
    // The whole row is compared, which also pins what the insert does not set: no attempts, no
    // error, an empty delta that is not initialized, and no remote effect. The values are
    // positional and must follow the field order of QueueRow.
    QueueRow expected{r->id, "a@x", "trash_thread", kTrash, T, 0, std::nullopt, T + 5000, "pending",
                      std::nullopt, std::nullopt, T, R"({"memberships":[]})", false, "{}", "[]", false};
    EXPECT_EQ(row(r->id), expected);
    // An unknown id is a successful lookup with nothing in it, not an error; fail() treats the
    // same case as an error.
    auto missing = get(conn(), r->id + 100);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
}

TEST_F(QueueTable, DedupeKeyCollapsesSendsPerAccount) {
    const std::string send = R"({"kind":"send_mail","thread_ids":[],"raw":"x","draft_local_id":"d1"})";
    auto first = insert(conn(), NewRow{"a@x", "send_mail", send, T, {}, "send:d1", {}});
    auto again = insert(conn(), NewRow{"a@x", "send_mail", send, T + 1, {}, "send:d1", {}});
    auto other = insert(conn(), NewRow{"b@x", "send_mail", send, T, {}, "send:d1", {}});
    // Two rows alike in everything, but without a key, must both be stored.
    auto plain1 = insert(conn(), NewRow{"a@x", "trash_thread", kTrash, T, {}, {}, {}});
    auto plain2 = insert(conn(), NewRow{"a@x", "trash_thread", kTrash, T, {}, {}, {}});
    ASSERT_TRUE(first && again && other && plain1 && plain2);
    EXPECT_TRUE(first->inserted);
    // A repeated key is not an error: the caller gets the id of the row already queued and learns
    // from the flag that nothing was added.
    EXPECT_FALSE(again->inserted);
    EXPECT_EQ(again->id, first->id);
    EXPECT_TRUE(other->inserted);
    EXPECT_NE(other->id, first->id);
    EXPECT_TRUE(plain2->inserted);
    EXPECT_NE(plain1->id, plain2->id);
    EXPECT_EQ(row(first->id).created_at, T);  // the second insert changed nothing

    // Found in any state.
    set_state(first->id, kReconciled);
    EXPECT_EQ(has_dedupe_key(conn(), "a@x", "send:d1"), true);
    EXPECT_EQ(has_dedupe_key(conn(), "a@x", "send:d2"), false);
    // The key counts only together with its account, and this account never queued anything.
    EXPECT_EQ(has_dedupe_key(conn(), "c@x", "send:d1"), false);
}

TEST_F(QueueTable, DueListHonoursUndoWindowAndNextAttempt) {
    const auto no_undo = add("a@x", "trash_thread", kTrash);
    const auto undo_later = add("a@x", "trash_thread", kTrash, T + 5000);
    const auto undo_now = add("b@x", "trash_thread", kTrash, T);
    const auto claimed = add("a@x", "trash_thread", kTrash);
    set_state(claimed, kDispatching);
    // Moves only the next attempt; the row has no undo window, so this time alone holds it back.
    ASSERT_TRUE(conn().execute("UPDATE op_queue SET next_attempt_at = ?2 WHERE id = ?1", no_undo, T + 2000));

    struct Case {
        std::int64_t now;
        std::vector<std::int64_t> due;
    };
    // A row is due once both its next attempt and the end of its undo window are at or before now.
    // At T only undo_now passes, its window ending exactly then; at T + 4999 undo_later is still
    // one millisecond short. The order is that of insertion, not of due time: no_undo comes first
    // at T + 2000 although undo_now was due earlier. The claimed row appears in no case.
    const Case cases[] = {
        {T - 1, {}},
        {T, {undo_now}},
        {T + 2000, {no_undo, undo_now}},
        {T + 4999, {no_undo, undo_now}},
        {T + 5000, {no_undo, undo_later, undo_now}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(list_due(conn(), c.now)), c.due) << c.now;

    EXPECT_EQ(ids(list_by_state(conn(), kPending)), (std::vector{no_undo, undo_later, undo_now}));
    // The optional time filters on the next attempt alone: no_undo drops out at T + 2000, while
    // undo_later stays although its undo window is still open.
    EXPECT_EQ(ids(list_by_state(conn(), kPending, T)), (std::vector{undo_later, undo_now}));
    EXPECT_EQ(ids(list_by_state(conn(), kDispatching, T)), (std::vector{claimed}));
}

TEST_F(QueueTable, OpenListExcludesFinishedSends) {
    std::map<std::string_view, std::int64_t> by_state;
    for (auto state : {kPending, kDispatching, kSent, kUnknown, kReconciled}) {
        by_state[state] = add("a@x", "send_mail", "{}");
        set_state(by_state[state], state);
    }
    // A row of another account, open as well, which must not show up in the list for a@x.
    add("b@x", "trash_thread", kTrash);
    EXPECT_EQ(ids(list_open(conn(), "a@x")),
              (std::vector{by_state[kPending], by_state[kDispatching], by_state[kUnknown]}));
}

TEST_F(QueueTable, DeletePendingLeavesClaimedRows) {
    const auto pending = add("a@x", "trash_thread", kTrash);
    const auto claimed = add("a@x", "trash_thread", kTrash);
    set_state(claimed, kDispatching);
    EXPECT_EQ(delete_pending(conn(), pending), true);
    // The result tells whether a row was removed, so deleting again gives false rather than an
    // error.
    EXPECT_EQ(delete_pending(conn(), pending), false);
    EXPECT_EQ(delete_pending(conn(), claimed), false);
    EXPECT_EQ(row(claimed).dispatch_state, "dispatching");
}

TEST_F(QueueTable, FailBacksOffExponentiallyThenToHourly) {
    const auto id = add("a@x", "trash_thread", kTrash);
    // The delay doubles from one second up to 256000 at the ninth failure. The tenth gives 300000
    // instead of 512000, and doubling goes on from there: 600000, 1200000, 2400000. The fourteenth
    // would be 4800000 and is held at 3600000, as is each later one listed.
    const std::int64_t expected_delay[] = {1000,   2000,   4000,    8000,    16000,   32000,   64000,  128000,
                                           256000, 300000, 600000, 1200000, 2400000, 3600000, 3600000};
    std::int64_t n = 0;
    for (auto delay : expected_delay) {
        ++n;
        // The same now is passed each time, so the check below shows that the delay counts from
        // now and not from the previous next attempt.
        auto attempts = fail(conn(), id, "boom " + std::to_string(n), T, false);
        ASSERT_TRUE(attempts) << attempts.error().text();
        EXPECT_EQ(*attempts, n);
        const auto r = row(id);
        EXPECT_EQ(r.next_attempt_at, T + delay) << "failure " << n;
        EXPECT_EQ(r.attempts, n);
        EXPECT_EQ(r.last_error, "boom " + std::to_string(n));
    }
    // A final failure ends the row.
    ASSERT_TRUE(fail(conn(), id, "refused", T, true, {.final = true}));
    EXPECT_EQ(row(id).dispatch_state, "failed");
    EXPECT_TRUE(list_open(conn(), "a@x").value().empty());
}

TEST_F(QueueTable, FailPutsBackToPendingAndChoosesVerifiedThreads) {
    struct Case {
        std::string payload;
        bool initialized;
        bool remote_effect;
        std::string verified;
    };
    // The verified list becomes the payload's thread ids only if the delta was initialized and the
    // failed attempt cannot have had an effect on the server. Repeated ids are kept. A payload
    // that is not JSON, lacks the list or holds anything but strings in it gives an empty list:
    // ["t",3] does not yield ["t"].
    const Case cases[] = {
        {kTrash, true, false, R"(["t1","t2"])"},
        {kTrash, true, true, "[]"},
        {kTrash, false, false, "[]"},
        {R"({"kind":"modify_thread","thread_ids":["t","t"],"add":[],"remove":["UNREAD"]})", true, false,
         R"(["t","t"])"},
        {"not json", true, false, "[]"},
        {"{}", true, false, "[]"},
        {R"({"thread_ids":["t",3]})", true, false, "[]"},
        {R"({"thread_ids":"t"})", true, false, "[]"},
    };
    for (const auto& c : cases) {
        const auto id = add("a@x", "modify_thread", c.payload);
        // Seeds a list no case expects, so an empty result proves that the old one was replaced.
        ASSERT_TRUE(update_unread_delta_state(conn(), id, R"({"t1":{"UNREAD":-1}})", {"old"}, c.initialized));
        set_state(id, kDispatching);
        ASSERT_TRUE(fail(conn(), id, "e", T, c.remote_effect));
        const auto r = row(id);
        EXPECT_EQ(r.unread_delta_verified_threads, c.verified) << c.payload;
        EXPECT_EQ(r.dispatch_state, "pending");
        EXPECT_EQ(r.may_have_remote_effect, c.remote_effect);
        // The delta and its initialized flag survive a failure; only the verified list is chosen
        // anew.
        EXPECT_EQ(r.unread_delta, R"({"t1":{"UNREAD":-1}})");
        EXPECT_EQ(r.unread_delta_initialized, c.initialized);
    }
    // The flag is replaced, not accumulated.
    const auto id = add("a@x", "trash_thread", kTrash);
    ASSERT_TRUE(fail(conn(), id, "e", T, true));
    ASSERT_TRUE(fail(conn(), id, "e", T, false));
    EXPECT_FALSE(row(id).may_have_remote_effect);
}

TEST_F(QueueTable, FailOnMissingRowWritesNothing) {
    const auto id = add("a@x", "trash_thread", kTrash);
    auto r = fail(conn(), id + 1, "e", T, false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_no_rows_for_testing()) << r.error().text();
    // The neighbouring row is untouched, so the failure was not counted on a wrong id.
    EXPECT_EQ(row(id).attempts, 0);
}

TEST_F(QueueTable, RecoverDispatchingTurnsSendsUnknownAndOthersPending) {
    struct Seed {
        std::string kind;
        std::string_view state;
    };
    // Three rows are caught in dispatch, one of them a send; the others must come through
    // unchanged. The entries pair by index with those in expected.
    const Seed seeds[] = {{"send_mail", kDispatching}, {"modify_thread", kDispatching},
                          {"trash_thread", kDispatching}, {"send_mail", kPending},
                          {"send_mail", kSent},          {"send_mail", kUnknown},
                          {"send_mail", kReconciled},    {"untrash_thread", kPending}};
    std::vector<std::int64_t> ids;
    for (const auto& s : seeds) {
        ids.push_back(add("a@x", s.kind, "{}"));
        set_state(ids.back(), s.state);
    }
    auto changed = recover_dispatching(conn(), T + 777);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, 3);

    struct Expect {
        std::string_view state;
        std::optional<std::string> last_error;
        std::int64_t next_attempt_at;
    };
    // The recovery time differs from T, so changed and unchanged rows can be told apart. The
    // interrupted send becomes unknown rather than pending; the send that was unknown before keeps
    // its time and gets no error text.
    const Expect expected[] = {
        {kUnknown, std::string(kRecoveredSendText), T + 777},
        {kPending, std::string(kRecoveredOtherText), T + 777},
        {kPending, std::string(kRecoveredOtherText), T + 777},
        {kPending, std::nullopt, T},
        {kSent, std::nullopt, T},
        {kUnknown, std::nullopt, T},
        {kReconciled, std::nullopt, T},
        {kPending, std::nullopt, T},
    };
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto r = row(ids[i]);
        EXPECT_EQ(r.dispatch_state, expected[i].state) << i;
        EXPECT_EQ(r.last_error, expected[i].last_error) << i;
        EXPECT_EQ(r.next_attempt_at, expected[i].next_attempt_at) << i;
    }
}

TEST_F(QueueTable, WakeRetryableMakesPendingAndUnknownDue) {
    std::vector<std::pair<std::int64_t, std::string_view>> rows;
    for (auto state : {kPending, kDispatching, kSent, kUnknown, kReconciled}) {
        // The pending row belongs to another account, which shows that waking is not limited to
        // one.
        const auto id = add(state == kPending ? "b@x" : "a@x", "send_mail", "{}");
        set_state(id, state);
        ASSERT_TRUE(fail(conn(), id, "e", T, false));  // back to pending, 1 s later
        // The failure put the row back to pending, so the state is set again; the next attempt
        // stays at T + 1000.
        set_state(id, state);
        rows.emplace_back(id, state);
    }
    auto changed = wake_retryable(conn());
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, 2);
    for (auto [id, state] : rows) {
        const bool woken = state == kPending || state == kUnknown;
        // Zero lies before any time the tests use, so a woken row has no wait left. Rows in the
        // other states keep their back-off.
        EXPECT_EQ(row(id).next_attempt_at, woken ? 0 : T + 1000) << state;
    }
}

TEST_F(QueueTable, UnreadDeltaStateIsStoredAsGiven) {
    const auto id = add("a@x", "modify_thread", "{}");
    // The third id holds a quote and a non-ASCII letter: the quote is escaped in the stored JSON,
    // the letter is written as it is, and the repeated id is not merged.
    ASSERT_TRUE(update_unread_delta_state(conn(), id, R"({"t":{"UNREAD":-2,"INBOX":-2}})", {"t", "t", "ü\"q"}, true));
    auto r = row(id);
    EXPECT_EQ(r.unread_delta, R"({"t":{"UNREAD":-2,"INBOX":-2}})");
    EXPECT_EQ(r.unread_delta_verified_threads, R"(["t","t","ü\"q"])");
    EXPECT_TRUE(r.unread_delta_initialized);
    // The second call replaces the list instead of adding to it, and can take the initialized flag
    // back.
    ASSERT_TRUE(update_unread_delta_state(conn(), id, "{}", {}, false));
    r = row(id);
    EXPECT_EQ(r.unread_delta_verified_threads, "[]");
    EXPECT_FALSE(r.unread_delta_initialized);
}


// Builds the same send twice, once with the delta given to the insert and once with a separate
// update, then compares the complete rows.
TEST_F(QueueTable, UnreadDeltaGivenAtInsertIsTheRowAnUpdateWouldLeave) {
    // A send's payload of a few MiB, as compose_send queues it.
    const std::string send = R"({"kind":"send_mail","thread_ids":["t"],"raw":")" + std::string(3 << 20, 'q') +
                             R"(","draft_local_id":"d1"})";
    const NewRow::UnreadDeltaState state{R"({"t":{"UNREAD":-1}})", {"t", "ü\"q"}, true};
    auto once = insert(conn(), NewRow{"a@x", "send_mail", send, T, T + 5000, "send:d1", std::nullopt, state});
    ASSERT_TRUE(once && once->inserted);
    // Needs a key of its own; with send:d1 the insert would return the first row and the
    // comparison would be of one row with itself.
    const auto twice = add("a@x", "send_mail", send, T + 5000, "send:d2");
    ASSERT_TRUE(update_unread_delta_state(conn(), twice, state.delta_json, state.verified_threads, true));
    auto a = row(once->id);
    auto b = row(twice);
    EXPECT_EQ(a.payload, send);
    EXPECT_EQ(a.unread_delta_verified_threads, R"(["t","ü\"q"])");
    // Id and key must differ between the two rows, so they are copied over and the comparison
    // covers everything else.
    b.id = a.id;
    b.dedupe_key = a.dedupe_key;
    EXPECT_EQ(a, b);

    // A second enqueue of the same send leaves the first row as it was.
    const NewRow::UnreadDeltaState other{"{}", {}, false};
    // Payload, creation time, undo window and delta all differ from the first insert, so
    // overwriting any of them would show in the last comparison.
    auto again = insert(conn(), NewRow{"a@x", "send_mail", "{}", T + 1, std::nullopt, "send:d1", std::nullopt, other});
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->inserted);
    EXPECT_EQ(again->id, once->id);
    EXPECT_EQ(row(once->id), a);
}

}  // namespace
}  // namespace core::store::queue
