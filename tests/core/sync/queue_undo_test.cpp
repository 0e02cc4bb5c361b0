// Undo and discard: who may take an operation back, what the store looks
// like afterwards, sends with and without their draft, later operations
// re-applied over the restored state, and the overlap test of the outbox.
#include <gtest/gtest.h>

#include "core/store/labels.h"
#include "core/store/labels_internal.h"
#include "core/sync/queue_ops.h"
#include "queue_fixture.h"

namespace core::sync::queue {
namespace {

using namespace testing;
using core::store::StoreError;
using core::store::testing::StoreDb;

using testing::kNow;

// Each test starts from a newly seeded store. The usual shape is to queue operations, record
// tables and rows, take one operation back and compare. Some tests build a second store as the
// expected result.
class Undo : public ::testing::Test {
protected:
    void SetUp() override { seed(db, default_mailbox()); }

    // The defaults give an undoable row queued at kNow. Passing false leaves the row without an
    // undo deadline, and a later time moves the deadline with it.
    std::int64_t enqueue_op(const Op& op, bool undoable = true, std::int64_t now = kNow) {
        auto r = enqueue(db.conn(), kAccount, op, undoable, now);
        EXPECT_TRUE(r) << r.error().text();
        return r ? r->op_id : -1;
    }

    // The draft starts with dirty 0, so a later 1 must come from an undo or discard.
    void add_draft(std::string_view local_id, std::int64_t generation) {
        ASSERT_TRUE(db.conn().execute(
            "INSERT INTO drafts (account_id, local_id, mode, updated_at, dirty, generation) "
            "VALUES (?1, ?2, 'new', 1, 0, ?3)",
            kAccount, local_id, generation));
    }

    // Gives the two columns as dirty/generation, for instance "1/5". A missing draft gives a text
    // that cannot be mistaken for a state.
    std::string draft_state(std::string_view local_id) {
        auto st = must(db.conn().prepare(
            "SELECT dirty || '/' || generation FROM drafts WHERE account_id = ?1 AND local_id = ?2"));
        must(st.bind_all(kAccount, local_id));
        return must(st.step()) ? st.text_or(0) : "<gone>";
    }

    std::vector<core::store::queue::QueueRow> queue_rows() {
        return must(core::store::queue::list_by_state(db.conn(), "pending"));
    }

    StoreDb db;
};

// Selects the function a table row exercises. Only undo takes the current time, because a discard
// has no deadline to respect.
enum class Call { Undo, Discard };

// Undo needs a pending row with a deadline still ahead, no attempts and no remote effect. Discard
// needs pending and no remote effect, whatever the attempts or the deadline. Most of the refused
// cases break a single one of these conditions.
TEST_F(Undo, EligibilityTable) {
    struct Case {
        const char* name;
        Call call;
        bool undoable;
        std::int64_t now;  // for undo
        const char* state;
        std::int64_t attempts;
        int remote_effect;
        bool expected;
    };
    // The deadline is 5000 ms after the enqueue time and is exclusive: undo works at kNow + 4999
    // and is refused at kNow + 5000.
    const std::int64_t until = kNow + 5000;
    const Case cases[] = {
        {"undo one ms before the deadline", Call::Undo, true, until - 1, "pending", 0, 0, true},
        {"undo at the deadline", Call::Undo, true, until, "pending", 0, 0, false},
        {"undo at enqueue time", Call::Undo, true, kNow, "pending", 0, 0, true},
        {"undo without a deadline", Call::Undo, false, kNow, "pending", 0, 0, false},
        {"discard without a deadline", Call::Discard, false, 0, "pending", 0, 0, true},
        {"undo after an attempt", Call::Undo, true, kNow, "pending", 1, 0, false},
        {"discard after failed attempts", Call::Discard, true, 0, "pending", 12, 0, true},
        {"discard after the deadline", Call::Discard, true, 0, "pending", 0, 0, true},
        {"undo with remote effect", Call::Undo, true, kNow, "pending", 0, 1, false},
        {"discard with remote effect", Call::Discard, true, 0, "pending", 3, 1, false},
        {"undo dispatching", Call::Undo, true, kNow, "dispatching", 0, 0, false},
        {"discard dispatching", Call::Discard, true, 0, "dispatching", 0, 0, false},
        {"undo unknown", Call::Undo, true, kNow, "unknown", 0, 0, false},
        {"discard unknown", Call::Discard, true, 0, "unknown", 0, 0, false},
        {"undo sent", Call::Undo, true, kNow, "sent", 0, 0, false},
        {"discard sent", Call::Discard, true, 0, "sent", 0, 0, false},
        {"undo reconciled", Call::Undo, true, kNow, "reconciled", 0, 0, false},
        {"discard reconciled", Call::Discard, true, 0, "reconciled", 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reseed(db, default_mailbox());
        // Taken before the enqueue, this is what a successful call must restore. The copy taken
        // after the enqueue is what a refused call must leave in place.
        const auto original = tables(db.conn());
        const auto id = enqueue_op(mark_read({"t1", "t2"}), c.undoable);
        // State, attempts and remote effect are set by hand, so the table can reach combinations
        // without running a dispatcher.
        ASSERT_TRUE(db.conn().execute(
            "UPDATE op_queue SET dispatch_state = ?2, attempts = ?3, may_have_remote_effect = ?4 WHERE id = ?1", id,
            c.state, c.attempts, c.remote_effect));
        const auto applied = tables(db.conn());
        const auto before = row(db.conn(), id);

        auto r = c.call == Call::Undo ? undo(db.conn(), id, c.now) : discard(db.conn(), id);
        // A refusal is the value false inside a successful result. An error would mean that the
        // call itself failed.
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, c.expected);
        // Checked for both outcomes: a refusal must also end its transaction, or the next one on
        // this connection could not begin.
        EXPECT_FALSE(db.conn().in_transaction());
        if (c.expected) {
            EXPECT_EQ(tables(db.conn()), original);
            EXPECT_EQ(queue_size(db.conn()), 0);
        } else {
            // A refused call may not have restored part of the labels, nor touched the row it
            // declined to remove.
            EXPECT_EQ(tables(db.conn()), applied);
            EXPECT_EQ(row(db.conn(), id), before);
        }
    }
}

TEST_F(Undo, UnknownIdIsFalse) {
    // value_or(true) turns an error into true, so this passes only when the call succeeded and
    // said false. Where true is expected, the tests fall back to false for the same reason.
    EXPECT_EQ(undo(db.conn(), 12345, kNow).value_or(true), false);
    EXPECT_EQ(discard(db.conn(), 12345).value_or(true), false);
}

TEST_F(Undo, EveryKindIsPutBack) {
    // Besides the ordinary kinds, the list has a repeated thread, a thread that is not in the
    // mailbox and an empty thread list. In these cases too the snapshot must lead back to the
    // starting state.
    const Op ops[] = {
        mark_read({"t1", "t2", "t1"}), modify({"t3"}, {"UNREAD", "STARRED"}, {"Label_1"}), Op{TrashThread{{"t2"}}},
        Op{UntrashThread{{"t4"}}},     modify({"t1", "zz"}, {"SPAM"}, {"INBOX"}),         modify({}, {"X"}, {}),
    };
    for (const auto& op : ops) {
        SCOPED_TRACE(op.to_json().value_or(""));
        reseed(db, default_mailbox());
        const auto original = tables(db.conn());
        const auto id = enqueue_op(op);
        EXPECT_EQ(undo(db.conn(), id, kNow + 10).value_or(false), true);
        EXPECT_EQ(tables(db.conn()), original);
        // The same operation is queued again on the restored store, which checks discard and also
        // that the undo left nothing behind that changes a second run.
        const auto again = enqueue_op(op);
        EXPECT_EQ(discard(db.conn(), again).value_or(false), true);
        EXPECT_EQ(tables(db.conn()), original);
        EXPECT_EQ(queue_size(db.conn()), 0);
    }
}

// Taking a send back returns the message to its draft: the draft is marked dirty and its
// generation goes up by one, from 0/4 to 1/5.
TEST_F(Undo, SendFromADraftMakesTheDraftDirtyAgain) {
    add_draft("d1", 4);
    const auto before = tables(db.conn());
    const auto id = enqueue_op(Op{SendMail{{"t1"}, "UkFX", "d1", "<m@quillory.invalid>"}});
    // The time is the last millisecond before the deadline.
    ASSERT_EQ(undo(db.conn(), id, kNow + 4999).value_or(false), true);
    EXPECT_EQ(draft_state("d1"), "1/5");
    // The draft has just changed and this comparison still holds, so tables does not cover the
    // dirty flag or the generation. That is why draft_state is checked separately.
    EXPECT_EQ(tables(db.conn()), before);
    EXPECT_EQ(queue_size(db.conn()), 0);

    const auto failed = enqueue_op(Op{SendMail{{"t1"}, "UkFX", "d1", std::nullopt}});
    // Three attempts rule out undo, so a failed send has to come back through discard.
    ASSERT_TRUE(db.conn().execute("UPDATE op_queue SET attempts = 3, last_error = 'x' WHERE id = ?1", failed));
    ASSERT_EQ(discard(db.conn(), failed).value_or(false), true);
    // The second withdrawal raises the generation again, from 5 to 6, although the draft was
    // already dirty.
    EXPECT_EQ(draft_state("d1"), "1/6");
}

TEST_F(Undo, SendWithoutADraftRestoresNothingAndGoes) {
    // A send carries no snapshot; one that fails for good must still be removable.
    const auto before = tables(db.conn());
    const auto id = enqueue_op(Op{SendMail{{"t1"}, "UkFX", std::nullopt, std::nullopt}});
    // For a send, a missing snapshot is normal. For a label operation the same gap is an invariant
    // error, so the code must tell the two apart before it restores.
    EXPECT_FALSE(row(db.conn(), id).undo_payload);
    EXPECT_EQ(undo(db.conn(), id, kNow + 1).value_or(false), true);
    EXPECT_EQ(queue_size(db.conn()), 0);

    // This send names no thread, has no draft and has no deadline, so there is nothing to restore
    // and discard is the one way left to remove it.
    const auto failing = enqueue_op(Op{SendMail{{}, "UkFX", std::nullopt, "<x@y>"}}, false);
    ASSERT_TRUE(db.conn().execute("UPDATE op_queue SET attempts = 10, last_error = '400' WHERE id = ?1", failing));
    EXPECT_EQ(discard(db.conn(), failing).value_or(false), true);
    EXPECT_EQ(queue_size(db.conn()), 0);
    EXPECT_EQ(tables(db.conn()), before);
}

TEST_F(Undo, SendWhoseDraftIsGoneStaysQueued) {
    // The queue row is then the only copy of the message.
    add_draft("d1", 0);
    const auto id = enqueue_op(Op{SendMail{{"t1"}, "UkFX", "d1", std::nullopt}});
    db.exec("DELETE FROM drafts");
    const auto before = row(db.conn(), id);
    // With no draft to take the message back, both calls refuse with false, and the row stays so
    // that the send can still go out.
    EXPECT_EQ(undo(db.conn(), id, kNow + 1).value_or(true), false);
    EXPECT_EQ(discard(db.conn(), id).value_or(true), false);
    EXPECT_EQ(row(db.conn(), id), before);
    // A draft of the same local id in another account does not count.
    seed(db, {}, kOther);
    ASSERT_TRUE(db.conn().execute(
        "INSERT INTO drafts (account_id, local_id, mode, updated_at, dirty, generation) VALUES (?1, 'd1', 'new', 1, 0, 0)",
        kOther));
    // The draft lookup has to match the account as well as the local id. Otherwise the row would
    // be deleted on the strength of a draft belonging to somebody else.
    EXPECT_EQ(discard(db.conn(), id).value_or(true), false);
    EXPECT_EQ(row(db.conn(), id), before);
}

TEST_F(Undo, ThreadDeletedSinceIsSkipped) {
    // The snapshot covers both threads, and t1 disappears before the undo. Restoring t2 must not
    // depend on t1 still being there.
    const auto id = enqueue_op(mark_read({"t1", "t2"}));
    for (const char* sql : {"DELETE FROM message_labels WHERE message_id LIKE 'm1%'",
                            "DELETE FROM messages WHERE thread_id = 't1'", "DELETE FROM thread_labels WHERE thread_id = 't1'",
                            "DELETE FROM threads WHERE id = 't1'"})
        db.exec(sql);
    EXPECT_EQ(undo(db.conn(), id, kNow + 1).value_or(false), true);
    EXPECT_EQ(queue_size(db.conn()), 0);
    // The undo must not write label rows for a thread that no longer exists.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM thread_labels WHERE thread_id = 't1'"), 0);
    // t2 is unread again, so skipping t1 did not end the restore early.
    EXPECT_EQ(db.scalar("SELECT is_unread FROM threads WHERE id = 't2'"), 1);
}

TEST_F(Undo, MessageArrivedSinceKeepsItsLabels) {
    // The snapshot taken here lists m1a and m1b. m1c arrives afterwards and is therefore unknown
    // to it.
    const auto id = enqueue_op(mark_read({"t1"}));
    // A later synchronisation brought m1c, read, without rebasing this row.
    upsert(db.conn(), thread_record("t1", {{"m1a", {"INBOX"}}, {"m1b", {"INBOX", "Label_1"}}, {"m1c", {"INBOX"}}}));
    EXPECT_EQ(undo(db.conn(), id, kNow + 1).value_or(false), true);
    // m1a and m1b get UNREAD back from the snapshot. A count of 3 would mean that the label had
    // been put on the whole thread.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM message_labels WHERE label_id = 'UNREAD' AND message_id LIKE 'm1%'"), 2);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM message_labels WHERE message_id = 'm1c' AND label_id = 'UNREAD'"), 0);
    // The flag of the thread follows from its messages: two of the three are unread again.
    EXPECT_EQ(db.scalar("SELECT is_unread FROM threads WHERE id = 't1'"), 1);
}

// Undoing the first of two operations must leave the second in force. The snapshot is put back
// first, then the archive is applied again and measured over a thread that is now unread.
TEST_F(Undo, MarkReadUndoneUnderALaterPendingArchive) {
    const auto read = enqueue_op(mark_read({"t1"}));
    const auto archive = enqueue_op(modify({"t1"}, {}, {"INBOX"}), true, kNow + 100);
    EXPECT_EQ(row(db.conn(), archive).unread_delta, "{}");  // t1 was read when archived

    // The archive was queued after the read, so the read's snapshot describes a state from before
    // both. Restoring it without applying the archive again could give outdated results.
    ASSERT_EQ(undo(db.conn(), read, kNow + 200).value_or(false), true);

    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM message_labels WHERE label_id = 'UNREAD' AND message_id LIKE 'm1%'"), 2);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM thread_labels WHERE thread_id = 't1' AND label_id = 'INBOX'"), 0);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM message_labels WHERE label_id = 'INBOX' AND message_id LIKE 'm1%'"), 0);
    // The seeded mailbox has four unread messages in INBOX, two in t1 and two in t2. The archive
    // keeps t1's two out.
    EXPECT_EQ(unread_count(db.conn(), "INBOX"), 2);    // t2's two only
    // Two in t1, two in t2 and one in t4: the archive does not change whether a message is unread.
    EXPECT_EQ(unread_count(db.conn(), "UNREAD"), 5);
    EXPECT_EQ(unread_count(db.conn(), "Label_1"), 1);
    const auto q = row(db.conn(), archive);
    // The delta was empty when the archive was queued, because t1 was read then. Now it takes two
    // unread messages out of INBOX, so the row must say -2.
    EXPECT_EQ(q.unread_delta, R"({"t1":{"INBOX":-2}})");
    EXPECT_EQ(q.unread_delta_verified_threads, R"(["t1"])");
    EXPECT_TRUE(q.unread_delta_initialized);
    EXPECT_EQ(snapshot_of(db.conn(), archive).memberships,
              (std::vector<LabelMembershipSnapshot>{{"t1", "INBOX", true, {{"m1a", true}, {"m1b", true}}}}));
    // Undoing the archive too gives back the seeded mailbox.
    StoreDb fresh;
    seed(fresh, default_mailbox());
    // The archive was queued at kNow + 100, so its own deadline is still ahead. This works only if
    // its snapshot matches the state after the first undo.
    ASSERT_EQ(undo(db.conn(), archive, kNow + 300).value_or(false), true);
    EXPECT_EQ(tables(db.conn()), tables(fresh.conn()));
}

// A later row that is already being sent keeps its effect on the labels, but it is not measured
// again. Its flag and verified list are reset instead, leaving that to a later rebase.
TEST_F(Undo, LaterDispatchingRowIsReappliedAndMadeUntrusted) {
    const auto read = enqueue_op(mark_read({"t1"}));
    const auto label = enqueue_op(modify({"t1", "t2"}, {"Label_2"}, {}));
    ASSERT_TRUE(db.conn().execute("UPDATE op_queue SET dispatch_state = 'dispatching' WHERE id = ?1", label));
    // t1 was read when this was measured, so the delta holds t2's two unread messages and nothing
    // for t1.
    const auto delta = row(db.conn(), label).unread_delta;

    ASSERT_EQ(undo(db.conn(), read, kNow + 1).value_or(false), true);

    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM message_labels WHERE label_id = 'Label_2' AND message_id LIKE 'm1%'"), 2);
    // The counter does include t1's two messages while the kept delta does not. This gap is why
    // the row may no longer pass as verified.
    EXPECT_EQ(unread_count(db.conn(), "Label_2"), 4);  // t1's two are unread again, t2's two
    const auto q = row(db.conn(), label);
    EXPECT_FALSE(q.unread_delta_initialized);
    EXPECT_EQ(q.unread_delta_verified_threads, "[]");
    EXPECT_EQ(q.unread_delta, delta);
}

TEST_F(Undo, LaterRowWithUnreadablePayloadIsSkippedWithAWarning) {
    // Both later rows overlap with the undone one on t1. The unreadable one sits between it and
    // the readable one, so skipping it must not end the walk.
    const auto read = enqueue_op(mark_read({"t1"}));
    const auto bad = enqueue_op(modify({"t1"}, {}, {"INBOX"}));
    const auto good = enqueue_op(modify({"t1"}, {"Label_2"}, {}));
    db.exec("UPDATE op_queue SET payload = 'nope' WHERE id = " + std::to_string(bad));
    const auto bad_row = row(db.conn(), bad);
    WarningCapture warnings;
    ASSERT_EQ(undo(db.conn(), read, kNow + 1).value_or(false), true);
    EXPECT_EQ(warnings.finish(), 1);
    EXPECT_EQ(row(db.conn(), bad), bad_row);
    // The row is measured over t1 with m1a and m1b unread again, so Label_2 gains two. At enqueue
    // time t1 was read and there was nothing to count.
    EXPECT_EQ(row(db.conn(), good).unread_delta, R"({"t1":{"Label_2":2}})");
}

// These are broken records and not refusals, so the calls return an error where an ineligible row
// would give false. The store must be the same afterwards.
TEST_F(Undo, UnreadableRecordsAndAMissingSnapshotFailAndChangeNothing) {
    struct Case {
        const char* name;
        const char* sql;
        StoreError::Kind kind;
        const char* text;
    };
    // The first two texts are valid JSON with the required fields missing, so it is the reading of
    // the record that fails and not the parser. The third row has no snapshot at all, which is an
    // invariant error.
    const Case cases[] = {
        {"payload", "UPDATE op_queue SET payload = '{}'", StoreError::Kind::Json, nullptr},
        {"snapshot", "UPDATE op_queue SET undo_payload = '{\"memberships\":[{}]}'", StoreError::Kind::Json, nullptr},
        {"no snapshot", "UPDATE op_queue SET undo_payload = NULL", StoreError::Kind::Invariant,
         "invariant: 元状態snapshotがない操作は復元できません"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reseed(db, default_mailbox());
        const auto id = enqueue_op(Op{TrashThread{{"t1"}}});
        db.exec(c.sql);
        const auto before_tables = tables(db.conn());
        const auto before_row = row(db.conn(), id);
        // Both calls run on the same row without a reseed, which works because the first one must
        // leave everything unchanged.
        for (Call call : {Call::Undo, Call::Discard}) {
            auto r = call == Call::Undo ? undo(db.conn(), id, kNow + 1) : discard(db.conn(), id);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), c.kind);
            // The text is pinned for the invariant case. For JSON errors the kind is enough, and
            // the null text skips the comparison.
            if (c.text) {
                EXPECT_EQ(r.error().text(), c.text);
            }
            EXPECT_EQ(tables(db.conn()), before_tables);
            EXPECT_EQ(row(db.conn(), id), before_row);
            EXPECT_FALSE(db.conn().in_transaction());
        }
    }
}

TEST_F(Undo, GuardedDeleteThatRemovesNothingRollsTheRestoreBack) {
    const auto id = enqueue_op(mark_read({"t1"}));
    // This row overlaps with the undone one, so re-application has already rewritten it when the
    // delete comes to nothing. The rollback has to cover that write too.
    const auto later = enqueue_op(modify({"t1"}, {}, {"INBOX"}));
    const auto before = tables(db.conn());
    const auto later_row = row(db.conn(), later);
    db.exec("CREATE TEMP TRIGGER keep_rows BEFORE DELETE ON op_queue BEGIN SELECT RAISE(IGNORE); END");
    // The trigger skips the delete without an SQL error, so undo has to look at the number of
    // removed rows. Committing here would leave labels restored while their operation is still
    // queued.
    EXPECT_EQ(undo(db.conn(), id, kNow + 1).value_or(true), false);
    EXPECT_EQ(tables(db.conn()), before);
    EXPECT_EQ(queue_size(db.conn()), 2);
    EXPECT_EQ(row(db.conn(), later), later_row);
}

// The three cases below were found by the property test: each shows what
// re-application after an undo must not do.

TEST_F(Undo, LaterRowKeepsTheDeltaOfItsOtherLabels) {
    // The later trash is re-applied for TRASH only (the label it shares),
    // but its INBOX change is still its own.
    const auto label = enqueue_op(modify({"t2"}, {"TRASH"}, {}));
    const auto trash = enqueue_op(Op{TrashThread{{"t2"}}});
    // The first operation had already put TRASH on t2, so the trash itself changed INBOX alone:
    // two unread messages left it.
    EXPECT_EQ(row(db.conn(), trash).unread_delta, R"({"t2":{"INBOX":-2}})");
    ASSERT_EQ(discard(db.conn(), label).value_or(false), true);
    const auto q = row(db.conn(), trash);
    // With the first row gone, it is the trash that adds TRASH to the two unread messages. INBOX
    // was not measured again, so its -2 has to be carried over from the old delta; replacing the
    // whole entry would lose it.
    EXPECT_EQ(q.unread_delta, R"({"t2":{"INBOX":-2,"TRASH":2}})");
    EXPECT_TRUE(q.unread_delta_initialized);
}

TEST_F(Undo, LaterRowMeasuredOverAnEvenLaterUnreadChangeIsNotTrusted) {
    const auto trash = enqueue_op(Op{TrashThread{{"t4"}}});  // already in the trash: changes nothing
    const auto untrash = enqueue_op(Op{UntrashThread{{"t4"}}});
    const auto read = enqueue_op(mark_read({"t4"}));
    const auto delta = row(db.conn(), untrash).unread_delta;
    EXPECT_EQ(delta, R"({"t4":{"INBOX":1,"TRASH":-1}})");
    // The discarded row shares t4 and its labels with the untrash, so the untrash is applied
    // again. By then the store already reflects the later mark-read.
    ASSERT_EQ(discard(db.conn(), trash).value_or(false), true);
    // Re-measured now, the untrash would change nothing (t4 is read by the
    // row after it) and claim "{}": Gmail's TRASH count would then stay one
    // too high in the shown counts. It keeps its delta and claims nothing.
    const auto q = row(db.conn(), untrash);
    EXPECT_FALSE(q.unread_delta_initialized);
    EXPECT_EQ(q.unread_delta_verified_threads, "[]");
    EXPECT_EQ(q.unread_delta, delta);
    const auto overlay = must(core::store::labels::unread_overlay_state(db.conn(), kAccount));
    // Both labels the untrash changes are reported as uncertain, so the overlay does not present
    // its kept amounts as exact.
    EXPECT_TRUE(overlay.uncertain_labels.contains("TRASH"));
    EXPECT_TRUE(overlay.uncertain_labels.contains("INBOX"));
    // The row after it keeps its own measurement: t4's one message was unread and in INBOX when it
    // was marked read.
    EXPECT_EQ(row(db.conn(), read).unread_delta, R"({"t4":{"INBOX":-1,"UNREAD":-1}})");
    EXPECT_EQ(unread_count(db.conn(), "TRASH"), 0);
}

TEST_F(Undo, WhatALaterRowRewroteDoesNotHideTheRowAfterIt) {
    // This row shares no label with the last one. Only the middle row links them, through UNREAD
    // to this one and through INBOX to the last, so the search for affected rows must also follow
    // what re-application rewrites.
    const auto label = enqueue_op(modify({"t2"}, {"Label_2"}, {}));
    enqueue_op(modify({"t2"}, {"UNREAD"}, {"INBOX"}));  // unread and archived
    enqueue_op(modify({"t2"}, {"INBOX"}, {}));          // back to the inbox
    // The expected result is built independently: the same mailbox with just the two later
    // operations, as if the discarded one had not been queued.
    StoreDb fresh;
    seed(fresh, default_mailbox());
    ASSERT_TRUE(enqueue(fresh.conn(), kAccount, modify({"t2"}, {"UNREAD"}, {"INBOX"}), true, kNow));
    ASSERT_TRUE(enqueue(fresh.conn(), kAccount, modify({"t2"}, {"INBOX"}, {}), true, kNow));

    ASSERT_EQ(discard(db.conn(), label).value_or(false), true);
    // The middle row is re-applied with all its labels (it changes UNREAD),
    // which takes INBOX away again; the last row must then put it back.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM thread_labels WHERE thread_id = 't2' AND label_id = 'INBOX'"), 1);
    // Comparing with the second store also covers the message labels and counters, which the INBOX
    // check on the thread does not see.
    EXPECT_EQ(tables(db.conn()), tables(fresh.conn()));
}

// Two label changes overlap when they share a thread and either share a label or one of them
// touches UNREAD, which affects the unread counts of the thread's other labels. A send overlaps
// with UNREAD changes on its thread and with nothing else in this table.
TEST(OperationsOverlap, TruthTable) {
    const Op read_t1 = mark_read({"t1"});
    const Op archive_t1 = modify({"t1"}, {}, {"INBOX"});
    const Op archive_t2 = modify({"t2"}, {}, {"INBOX"});
    const Op star_t1 = modify({"t1"}, {"STARRED"}, {});
    const Op star_t2_t1 = modify({"t2", "t1"}, {"STARRED"}, {});
    const Op trash_t1 = Op{TrashThread{{"t1"}}};
    const Op untrash_t1 = Op{UntrashThread{{"t1"}}};
    const Op send_t1 = Op{SendMail{{"t1"}, "r", {}, {}}};
    const Op send_t2 = Op{SendMail{{"t2"}, "r", {}, {}}};
    // The operation names a thread but changes no label, so an overlap cannot come from a shared
    // label. It still overlaps with a change of UNREAD, as a send does.
    const Op nothing_t1 = modify({"t1"}, {}, {});
    struct Case {
        // The table stores references, so the operations have to be named locals that outlive it.
        const Op& a;
        const Op& b;
        bool expected;
        const char* why;
    };
    const Case cases[] = {
        {read_t1, archive_t1, true, "UNREAD on a shared thread"},
        {star_t1, archive_t2, false, "no shared thread"},
        {star_t1, archive_t1, false, "shared thread, no shared label"},
        {star_t1, star_t2_t1, true, "shared thread and label"},
        {archive_t1, trash_t1, true, "INBOX in both"},
        {trash_t1, untrash_t1, true, "same dimension"},
        {star_t1, trash_t1, false, "STARRED against INBOX/TRASH"},
        {send_t1, read_t1, true, "a send against UNREAD on its thread"},
        {send_t1, archive_t1, false, "a send against a label change"},
        {send_t2, read_t1, false, "a send on another thread"},
        {send_t1, send_t1, false, "two sends"},
        {nothing_t1, read_t1, true, "empty change against UNREAD"},
        {nothing_t1, archive_t1, false, "empty change"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(operations_overlap(c.a, c.b), c.expected) << c.why;
        // The relation has to be symmetric, since an operation may be compared from either side.
        EXPECT_EQ(operations_overlap(c.b, c.a), c.expected) << c.why << " (swapped)";
    }
}

}  // namespace
}  // namespace core::sync::queue
