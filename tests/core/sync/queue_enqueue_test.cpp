// Enqueue with local apply: what each kind of operation does to the label,
// thread and count tables, the queue row it leaves (snapshot, delta,
// verified list, deadline, dedupe key), de-duplicated sends, and failures
// that must leave nothing behind.
#include <gtest/gtest.h>

#include "core/sync/queue_ops.h"
#include "core/sync/queue_ops_internal.h"
#include "queue_fixture.h"

namespace core::sync::queue {
namespace {

using namespace testing;
using core::store::testing::StoreDb;

using testing::kNow;

// Runs enqueue against freshly seeded stores and compares what it wrote with literal expected
// text. A table of cases drives the first test: each holds an operation, the diff() of the four
// mailbox tables around the call, and the JSON columns of the queue row. The store tests after it
// need several calls, an open transaction or a provoked error, so they set up their own state and
// read it back through tables(), row(), queue_size() or a direct query. The last two call
// affected_labels and unread_delta without a store. No store outlives its case or test, so their
// order does not matter.
struct EnqueueCase {
    const char* name;
    Op op;
    bool undoable;
    // Changes against the seeded mailbox (see queue_fixture.h).
    const char* thread_labels;
    // Like the other table texts, this is compared whole with diff(): removals come before
    // additions, each group is sorted, and one space separates the entries. Empty text means the
    // table did not change.
    const char* message_labels;
    // A changed flag shows as the old row removed and the new one added: "-t1|1|0|2 +t1|0|0|2" is
    // t1 going from unread to read with its two messages kept.
    const char* threads;
    // Enqueue moves the shown count only, so remote keeps its seeded value: "-INBOX|4|4
    // +INBOX|2|4". A label whose shown count stays the same is absent.
    const char* label_counts;  // label|shown|remote
    // The row.
    const char* undo_payload;  // "<null>" for none
    // Change in unread messages per thread and label, with zero changes left out. It explains the
    // shown counts: marking t1 read gives INBOX -2, and 4 becomes 2.
    const char* unread_delta;
    // The thread ids of the operation as given, so a repeated id stays repeated and a thread that
    // is not stored is listed too.
    const char* verified;
};

// State before t1 is marked read, shared by two cases: the snapshot has one membership per thread
// and label, so naming t1 twice gives the same text as naming it once.
const char* kT1ReadSnapshot =
    R"({"memberships":[{"thread_id":"t1","label_id":"UNREAD","thread_had_label":true,"messages":[)"
    R"({"message_id":"m1a","had_label":true},{"message_id":"m1b","had_label":true}]}]})";

// The expected numbers follow from default_mailbox(). For trash, t2 has three messages but only
// m2a and m2c are unread: three message rows move, while INBOX goes from 4 to 2 and TRASH from 1
// to 3. Starring t3 changes no count because its one message is read. A label both added and
// removed ends up removed. The snapshot records the labels an operation names even where nothing
// changes, as for the unstored thread, whose message lists are empty.
const EnqueueCase kCases[] = {
    {"mark read", mark_read({"t1"}), true, "-t1|UNREAD", "-m1a|UNREAD -m1b|UNREAD", "-t1|1|0|2 +t1|0|0|2",
     "-INBOX|4|4 -Label_1|1|1 -UNREAD|5|5 +INBOX|2|4 +Label_1|0|1 +UNREAD|3|5", kT1ReadSnapshot,
     R"({"t1":{"INBOX":-2,"Label_1":-1,"UNREAD":-2}})", R"(["t1"])"},
    {"repeated thread id", mark_read({"t1", "t1"}), true, "-t1|UNREAD", "-m1a|UNREAD -m1b|UNREAD",
     "-t1|1|0|2 +t1|0|0|2", "-INBOX|4|4 -Label_1|1|1 -UNREAD|5|5 +INBOX|2|4 +Label_1|0|1 +UNREAD|3|5",
     kT1ReadSnapshot, R"({"t1":{"INBOX":-2,"Label_1":-1,"UNREAD":-2}})", R"(["t1","t1"])"},
    {"mark unread", modify({"t3"}, {"UNREAD"}, {}), true, "+t3|UNREAD", "+m3a|UNREAD", "-t3|0|0|1 +t3|1|0|1",
     "-Label_1|1|1 -UNREAD|5|5 +Label_1|2|1 +UNREAD|6|5",
     R"({"memberships":[{"thread_id":"t3","label_id":"UNREAD","thread_had_label":false,"messages":[)"
     R"({"message_id":"m3a","had_label":false}]}]})",
     R"({"t3":{"Label_1":1,"UNREAD":1}})", R"(["t3"])"},
    {"STARRED added and removed ends unstarred", modify({"t2"}, {"STARRED"}, {"STARRED"}), true, "-t2|STARRED",
     "-m2c|STARRED", "-t2|1|1|3 +t2|1|0|3", "-STARRED|1|1 +STARRED|0|1",
     R"({"memberships":[{"thread_id":"t2","label_id":"STARRED","thread_had_label":true,"messages":[)"
     R"({"message_id":"m2a","had_label":false},{"message_id":"m2b","had_label":false},)"
     R"({"message_id":"m2c","had_label":true}]}]})",
     R"({"t2":{"STARRED":-1}})", R"(["t2"])"},
    {"star a read thread", modify({"t3"}, {"STARRED"}, {}), true, "+t3|STARRED", "+m3a|STARRED",
     "-t3|0|0|1 +t3|0|1|1", "",
     R"({"memberships":[{"thread_id":"t3","label_id":"STARRED","thread_had_label":false,"messages":[)"
     R"({"message_id":"m3a","had_label":false}]}]})",
     "{}", R"(["t3"])"},
    {"unstored thread", modify({"zz"}, {"Label_2"}, {"INBOX"}), true, "", "", "", "",
     R"({"memberships":[{"thread_id":"zz","label_id":"INBOX","thread_had_label":false,"messages":[]},)"
     R"({"thread_id":"zz","label_id":"Label_2","thread_had_label":false,"messages":[]}]})",
     "{}", R"(["zz"])"},
    {"no threads", mark_read({}), true, "", "", "", "", R"({"memberships":[]})", "{}", "[]"},
    {"empty add and remove", modify({"t1"}, {}, {}), true, "", "", "", "", R"({"memberships":[]})", "{}",
     R"(["t1"])"},
    {"trash", Op{TrashThread{{"t2"}}}, true, "-t2|INBOX +t2|TRASH",
     "-m2a|INBOX -m2b|INBOX -m2c|INBOX +m2a|TRASH +m2b|TRASH +m2c|TRASH", "",
     "-INBOX|4|4 -TRASH|1|1 +INBOX|2|4 +TRASH|3|1",
     R"({"memberships":[{"thread_id":"t2","label_id":"INBOX","thread_had_label":true,"messages":[)"
     R"({"message_id":"m2a","had_label":true},{"message_id":"m2b","had_label":true},)"
     R"({"message_id":"m2c","had_label":true}]},)"
     R"({"thread_id":"t2","label_id":"TRASH","thread_had_label":false,"messages":[)"
     R"({"message_id":"m2a","had_label":false},{"message_id":"m2b","had_label":false},)"
     R"({"message_id":"m2c","had_label":false}]}]})",
     R"({"t2":{"INBOX":-2,"TRASH":2}})", R"(["t2"])"},
    {"untrash", Op{UntrashThread{{"t4"}}}, true, "-t4|TRASH +t4|INBOX",
     "-m4a|TRASH -m4b|TRASH +m4a|INBOX +m4b|INBOX", "", "-INBOX|4|4 -TRASH|1|1 +INBOX|5|4 +TRASH|0|1",
     R"({"memberships":[{"thread_id":"t4","label_id":"INBOX","thread_had_label":false,"messages":[)"
     R"({"message_id":"m4a","had_label":false},{"message_id":"m4b","had_label":false}]},)"
     R"({"thread_id":"t4","label_id":"TRASH","thread_had_label":true,"messages":[)"
     R"({"message_id":"m4a","had_label":true},{"message_id":"m4b","had_label":true}]}]})",
     R"({"t4":{"INBOX":1,"TRASH":-1}})", R"(["t4"])"},
    {"spam", modify({"t1"}, {"SPAM"}, {"INBOX"}), true, "-t1|INBOX +t1|SPAM",
     "-m1a|INBOX -m1b|INBOX +m1a|SPAM +m1b|SPAM", "", "-INBOX|4|4 -SPAM|0|0 +INBOX|2|4 +SPAM|2|0",
     R"({"memberships":[{"thread_id":"t1","label_id":"INBOX","thread_had_label":true,"messages":[)"
     R"({"message_id":"m1a","had_label":true},{"message_id":"m1b","had_label":true}]},)"
     R"({"thread_id":"t1","label_id":"SPAM","thread_had_label":false,"messages":[)"
     R"({"message_id":"m1a","had_label":false},{"message_id":"m1b","had_label":false}]}]})",
     R"({"t1":{"INBOX":-2,"SPAM":2}})", R"(["t1"])"},
    {"not undoable", mark_read({"t3"}), false, "", "", "", "",
     R"({"memberships":[{"thread_id":"t3","label_id":"UNREAD","thread_had_label":false,"messages":[)"
     R"({"message_id":"m3a","had_label":false}]}]})",
     "{}", R"(["t3"])"},
    {"send", Op{SendMail{{"t1"}, "UkFX", "d1", "<m@quillory.invalid>"}}, true, "", "", "", "", "<null>", "{}",
     R"(["t1"])"},
};

TEST(Enqueue, EachKindAppliesLocallyAndQueuesItsRow) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        StoreDb db;
        seed(db, default_mailbox());
        seed(db, default_mailbox(), kOther);  // same ids, other account: never touched
        const auto before = tables(db.conn());
        // The second account holds the same thread and message ids, so a statement that matched on
        // the id alone would change this copy as well.
        const auto other = tables(db.conn(), kOther);

        auto r = enqueue(db.conn(), kAccount, c.op, c.undoable, kNow);
        ASSERT_TRUE(r) << r.error().text();
        // Five seconds after the enqueue, 1'700'000'005'000 here; a row that cannot be undone has
        // no deadline at all.
        const std::optional<std::int64_t> deadline =
            c.undoable ? std::optional<std::int64_t>(kNow + 5000) : std::nullopt;
        // The id is taken from the result itself, so this checks the deadline and the duplicate
        // flag. The id is tested by row() below, which records a failure when no such row exists.
        EXPECT_EQ(*r, (EnqueueResult{r->op_id, deadline, false}));

        const auto after = tables(db.conn());
        EXPECT_EQ(diff(before.thread_labels, after.thread_labels), c.thread_labels);
        EXPECT_EQ(diff(before.message_labels, after.message_labels), c.message_labels);
        EXPECT_EQ(diff(before.threads, after.threads), c.threads);
        EXPECT_EQ(diff(before.label_counts, after.label_counts), c.label_counts);
        EXPECT_EQ(tables(db.conn(), kOther), other);

        const auto q = row(db.conn(), r->op_id);
        EXPECT_EQ(q.account_id, kAccount);
        EXPECT_EQ(q.kind, c.op.kind_name());
        EXPECT_EQ(q.payload, c.op.to_json().value_or(""));
        EXPECT_EQ(q.created_at, kNow);
        // Due at once even when the row can be undone: the undo window is carried by undo_until,
        // not by a later attempt time.
        EXPECT_EQ(q.next_attempt_at, kNow);
        EXPECT_EQ(q.undo_until, deadline);
        EXPECT_EQ(q.dispatch_state, "pending");
        EXPECT_EQ(q.attempts, 0);
        EXPECT_FALSE(q.may_have_remote_effect);
        // The substitute text keeps a null column apart from a stored snapshot. Only the send case
        // expects null; the operation that cannot be undone still stores a snapshot.
        EXPECT_EQ(q.undo_payload.value_or("<null>"), c.undo_payload);
        EXPECT_EQ(q.unread_delta, c.unread_delta);
        EXPECT_EQ(q.unread_delta_verified_threads, c.verified);
        // Set even when the delta is "{}", because an empty delta is a computed result and not a
        // missing one.
        EXPECT_TRUE(q.unread_delta_initialized);
        EXPECT_EQ(q.dedupe_key, dedupe_key(c.op));
    }
}

// A send that names a draft gets a key built from the draft id. While a row with that key is
// queued for the account, enqueue returns that row instead of adding another.
TEST(Enqueue, SecondSendOfADraftAnswersTheQueuedRow) {
    StoreDb db;
    seed(db, default_mailbox());
    const Op send{SendMail{{"t1"}, "UkFX", "d1", std::nullopt}};
    auto first = enqueue(db.conn(), kAccount, send, true, kNow);
    ASSERT_TRUE(first);
    EXPECT_EQ(row(db.conn(), first->op_id).dedupe_key, "send:d1");

    // The content and the message id differ, but the draft is still d1, so the key "send:d1"
    // matches.
    const Op again{SendMail{{"t1"}, "T1RIRVI", "d1", "<other@x>"}};
    auto second = enqueue(db.conn(), kAccount, again, true, kNow + 1000);
    ASSERT_TRUE(second) << second.error().text();
    // The deadline is the first row's, kNow + 5000, and not kNow + 6000: a repeated send does not
    // extend the window.
    EXPECT_EQ(*second, (EnqueueResult{first->op_id, kNow + 5000, true}));
    EXPECT_EQ(queue_size(db.conn()), 1);
    EXPECT_EQ(row(db.conn(), first->op_id).payload, send.to_json().value_or(""));  // untouched

    // Once the first has left "pending", no deadline is offered.
    ASSERT_TRUE(db.conn().execute("UPDATE op_queue SET dispatch_state = 'dispatching' WHERE id = ?1", first->op_id));
    // This call also comes after the deadline of kNow + 5000. The row is still queued, so the
    // answer is again a duplicate and not a new row.
    auto third = enqueue(db.conn(), kAccount, again, true, kNow + 6000);
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, (EnqueueResult{first->op_id, std::nullopt, true}));

    // Another account may queue the same draft id.
    seed(db, {}, kOther);
    // This account was seeded without threads, so t1 is not stored there; the send is queued all
    // the same.
    auto other = enqueue(db.conn(), kOther, send, true, kNow);
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->deduplicated);
    EXPECT_NE(other->op_id, first->op_id);
}

TEST(Enqueue, FailureOnTheSecondThreadLeavesNothing) {
    StoreDb db;
    seed(db, default_mailbox());
    const auto before = tables(db.conn());
    // RAISE(ABORT) undoes only the failing statement and leaves the transaction open. Changes
    // already made for t1 would therefore survive unless enqueue rolled back.
    db.exec(
        "CREATE TEMP TRIGGER refuse_t2 BEFORE INSERT ON thread_labels WHEN NEW.thread_id = 't2' "
        "BEGIN SELECT RAISE(ABORT, 'refused for t2'); END");

    // Both threads carry INBOX and neither has Label_2, so a half-applied operation would show in
    // the tables.
    auto r = enqueue(db.conn(), kAccount, modify({"t1", "t2"}, {"Label_2", "UNREAD"}, {"INBOX"}), true, kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), core::store::StoreError::Kind::Sqlite);
    EXPECT_NE(r.error().text().find("refused for t2"), std::string::npos) << r.error().text();
    EXPECT_EQ(tables(db.conn()), before);
    EXPECT_EQ(queue_size(db.conn()), 0);
    // SQLite does not nest BEGIN, so a transaction left open here would make the next enqueue on
    // this connection fail.
    EXPECT_FALSE(db.conn().in_transaction());

    // The connection is usable afterwards.
    db.exec("DROP TRIGGER refuse_t2");
    EXPECT_TRUE(enqueue(db.conn(), kAccount, modify({"t1", "t2"}, {"Label_2"}, {}), true, kNow));
}

// The byte 0xff occurs nowhere in valid UTF-8, so the second thread id cannot be written as JSON.
// The failure must be reported as a Json error, with neither label changes nor a queue row left
// behind.
TEST(Enqueue, PayloadTheWriterCannotProduceIsAJsonErrorAndLeavesNothing) {
    StoreDb db;
    seed(db, default_mailbox());
    const auto before = tables(db.conn());
    // A valid thread first, so a change would be visible if it were kept.
    auto r = enqueue(db.conn(), kAccount, modify({"t1", std::string("t\xff", 2)}, {"Label_2"}, {}), true, kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), core::store::StoreError::Kind::Json);
    EXPECT_EQ(tables(db.conn()), before);
    EXPECT_EQ(queue_size(db.conn()), 0);
}

// The caller owns the transaction: enqueue_in_transaction writes the label changes and the queue
// row into it but does not end it.
TEST(Enqueue, InTransactionLeavesCommitAndRollbackToTheCaller) {
    StoreDb db;
    seed(db, default_mailbox());
    const auto before = tables(db.conn());
    {
        auto tx = must(core::store::Transaction::immediate(db.conn()));
        auto r = enqueue_in_transaction(tx, kAccount, mark_read({"t1"}), true, kNow);
        ASSERT_TRUE(r);
        EXPECT_TRUE(db.conn().in_transaction());
        // The same connection sees its own uncommitted row, so the rollback below has something to
        // remove.
        EXPECT_EQ(queue_size(db.conn()), 1);
        tx.rollback();
    }
    EXPECT_EQ(tables(db.conn()), before);
    EXPECT_EQ(queue_size(db.conn()), 0);
}

TEST(Enqueue, FlagsFollowTheThreadLevelRows) {
    // Flags follow the thread-level rows: a thread labelled UNREAD whose
    // messages are all read stays unread until the label itself goes.
    StoreDb db;
    seed(db, default_mailbox());
    // Leaves t1|UNREAD in thread_labels while neither of its messages is unread any more.
    db.exec("DELETE FROM message_labels WHERE account_id = 'me@example.com' AND message_id LIKE 'm1%' "
            "AND label_id = 'UNREAD'");
    // Adding an unrelated label must not clear the flag; an is_unread worked out from the messages
    // would drop to 0 here.
    ASSERT_TRUE(enqueue(db.conn(), kAccount, modify({"t1"}, {"Label_2"}, {}), true, kNow));
    EXPECT_EQ(db.scalar("SELECT is_unread FROM threads WHERE id = 't1' AND account_id = 'me@example.com'"), 1);
    // No message row is left to remove, so the flag can only fall because the thread-level label
    // goes.
    ASSERT_TRUE(enqueue(db.conn(), kAccount, mark_read({"t1"}), true, kNow));
    EXPECT_EQ(db.scalar("SELECT is_unread FROM threads WHERE id = 't1' AND account_id = 'me@example.com'"), 0);
}

TEST(AffectedLabels, PerKind) {
    // The union of both lists without duplicates: "b" is added twice and "a" stands in both, which
    // leaves a, b and c.
    EXPECT_EQ(affected_labels(modify({"t"}, {"b", "a", "b"}, {"a", "c"})), (std::set<std::string>{"a", "b", "c"}));
    // Trash and untrash touch a fixed pair of labels, even with an empty thread list.
    EXPECT_EQ(affected_labels(Op{TrashThread{{}}}), (std::set<std::string>{"INBOX", "TRASH"}));
    EXPECT_EQ(affected_labels(Op{UntrashThread{{"t"}}}), (std::set<std::string>{"INBOX", "TRASH"}));
    EXPECT_TRUE(affected_labels(Op{SendMail{{"t"}, "r", {}, {}}}).empty());
}

// A thread or label missing from one capture counts as zero there. For "a", UNREAD is 2 - 2 and is
// dropped, INBOX is 0 - 2 = -2 and Label_1 is 1 - 0 = 1. "b" exists only before and gives -1, "c"
// only after and gives 3. "d" has no counts, so it gets no entry.
TEST(UnreadDelta, DifferenceOverEitherCapture) {
    const UnreadByThread before{{"a", {{"UNREAD", 2}, {"INBOX", 2}}}, {"b", {{"UNREAD", 1}}}};
    const UnreadByThread after{{"a", {{"UNREAD", 2}, {"Label_1", 1}}}, {"c", {{"UNREAD", 3}}}, {"d", {}}};
    EXPECT_EQ(unread_delta(before, after),
              (UnreadDelta{{"a", {{"INBOX", -2}, {"Label_1", 1}}}, {"b", {{"UNREAD", -1}}}, {"c", {{"UNREAD", 3}}}}));
    EXPECT_TRUE(unread_delta(before, before).empty());
}

}  // namespace
}  // namespace core::sync::queue
