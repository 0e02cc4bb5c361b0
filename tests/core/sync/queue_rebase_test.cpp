// Rebase of open operations over threads a synchronisation step has just
// rewritten, and the companions that prune deleted threads and messages and
// invalidate unread deltas.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "core/store/labels.h"
#include "core/store/labels_internal.h"
#include "core/sync/queue_ops.h"
#include "core/sync/queue_ops_internal.h"
#include "queue_fixture.h"

namespace core::sync::queue {
namespace {

using namespace testing;
using core::store::StoreError;
using core::store::testing::StoreDb;

using testing::kNow;

// The server's view of the default mailbox's t1 with a third unread message.
gt::Thread server_t1() {
    // The seeded t1 holds m1a and m1b, both unread, so m1c is what tells a fresh measurement from
    // an old one. Marking t1 read gives INBOX -2 when it is enqueued and INBOX -3 once it is
    // rebased over this record.
    return thread_record("t1", {{"m1a", {"INBOX", "UNREAD"}}, {"m1b", {"INBOX", "UNREAD", "Label_1"}},
                                {"m1c", {"INBOX", "UNREAD"}}});
}

// googletest builds a new fixture for each test, so queued operations and hand-made row edits do
// not leak between tests. Most tests queue operations, bend their rows with plain SQL, then run
// sync or a prune in a transaction and compare the stored rows.
class Rebase : public ::testing::Test {
protected:
    void SetUp() override { seed(db, default_mailbox()); }

    // Queues the operation as undoable at the fixed time kNow. A failure is recorded without
    // stopping the test, and the -1 returned then stands for no row.
    std::int64_t enqueue_op(const Op& op) {
        auto r = enqueue(db.conn(), kAccount, op, true, kNow);
        EXPECT_TRUE(r) << r.error().text();
        return r ? r->op_id : -1;
    }

    // A synchronisation step: the server's records written, then the rebase,
    // in one transaction.
    void sync(const std::vector<gt::Thread>& server) {
        // The ASSERT macros below return from this helper and not from the calling test. After
        // such a failure the commit is not reached and the test body still runs on.
        auto tx = must(core::store::Transaction::immediate(db.conn()));
        for (const auto& t : server)
            ASSERT_TRUE(core::store::threads::upsert_thread_from_metadata_in_transaction(tx, kAccount, t));
        // This has to follow the upserts: the rebase applies the queued label changes on top of
        // what they wrote. In the other order the server's labels would overwrite the local
        // changes again.
        auto r = rebase_open_operations(tx, kAccount, std::span<const gt::Thread>(server));
        ASSERT_TRUE(r) << r.error().text();
        ASSERT_TRUE(tx.commit());
    }

    // Gives the thread-level labels as one string such as "INBOX,Label_1". The ORDER BY makes the
    // text comparable, and a thread without rows gives an empty string.
    std::string thread_labels_of(std::string_view thread) {
        std::string out;
        auto st = must(db.conn().prepare(
            "SELECT label_id FROM thread_labels WHERE account_id = ?1 AND thread_id = ?2 ORDER BY 1"));
        must(st.bind_all(kAccount, thread));
        while (must(st.step())) out += (out.empty() ? "" : ",") + st.text_or(0);
        return out;
    }

    StoreDb db;
};

// Counts the statements that start running on the connection while body executes. The tests use it
// to show that a call did no database work, which comparing rows could not prove.
int count_statements(core::store::Connection& conn, const std::function<void()>& body) {
    int n = 0;
    // SQLITE_TRACE_STMT reports a statement when it begins to run, so one that is prepared but not
    // stepped adds nothing. The address of n travels through the context pointer because a C
    // callback cannot capture.
    sqlite3_trace_v2(
        conn.raw(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void*, void*) {
            ++*static_cast<int*>(ctx);
            return 0;
        },
        &n);
    body();
    // The callback holds the address of the local n, so it must be removed before returning.
    // Otherwise the next statement on this connection would write through a dangling pointer.
    sqlite3_trace_v2(conn.raw(), 0, nullptr, nullptr);
    return n;
}

TEST_F(Rebase, NoThreadsOrIdsRunNoStatement) {
    // An open row that names t1 is needed here. With an empty queue, a count of zero would say
    // less about the early return on empty input.
    enqueue_op(mark_read({"t1"}));
    // The transaction starts outside the counted body, so that its own BEGIN is not part of n.
    auto tx = must(core::store::Transaction::immediate(db.conn()));
    const int n = count_statements(db.conn(), [&] {
        // Both overloads are covered, the one taking thread records and the one taking thread ids.
        EXPECT_TRUE(rebase_open_operations(tx, kAccount, std::span<const gt::Thread>{}));
        EXPECT_TRUE(rebase_open_operations(tx, kAccount, std::set<std::string>{}));
        EXPECT_TRUE(invalidate_unread_deltas_for_threads(tx, kAccount, {}));
        EXPECT_TRUE(prune_deleted_threads_from_open_deltas(tx, kAccount, {}));
        EXPECT_TRUE(prune_deleted_messages_from_open_snapshots(tx, kAccount, {}));
    });
    EXPECT_EQ(n, 0);
    // The counter itself sees statements.
    EXPECT_GT(count_statements(db.conn(), [&] { EXPECT_TRUE(rebase_open_operations(tx, kAccount, {"t1"})); }), 0);
}

TEST_F(Rebase, ReappliesToTheRewrittenThreadOnlyAndKeepsTheOthersDelta) {
    // One row names both threads, and the sync below brings t1 alone. The row must therefore end
    // up with a mix of re-measured and kept data.
    const auto id = enqueue_op(mark_read({"t1", "t2"}));
    const auto counts_before = tables(db.conn()).label_counts;
    // Something else left t2 marked unread at thread level: a rebase over t1
    // must not touch t2.
    db.exec("INSERT INTO thread_labels VALUES ('me@example.com', 't2', 'UNREAD')");
    // The row now looks as if t2 had been verified and t1 had not. The rebase over t1 supplies the
    // missing half, so it should also set the flag again.
    db.exec("UPDATE op_queue SET unread_delta_verified_threads = '[\"t2\"]', unread_delta_initialized = 0");

    sync({server_t1()});

    EXPECT_EQ(thread_labels_of("t1"), "INBOX,Label_1");  // read again over the server's state
    EXPECT_EQ(thread_labels_of("t2"), "INBOX,STARRED,UNREAD");
    // The pattern covers m1a, m1b and m1c. The new message is marked read as well, although it did
    // not exist when the operation was queued.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM message_labels WHERE label_id = 'UNREAD' AND message_id LIKE 'm1%'"), 0);
    // The step owns the counters: the rebase moved none of them.
    EXPECT_EQ(tables(db.conn()).label_counts, counts_before);

    const auto q = row(db.conn(), id);
    // For t1 the three unread messages all carry INBOX and one carries Label_1, hence -3, -1 and
    // -3. The t2 entry is still the one from enqueue: m2a and m2c were unread and m2c was starred.
    EXPECT_EQ(q.unread_delta, R"({"t1":{"INBOX":-3,"Label_1":-1,"UNREAD":-3},"t2":{"INBOX":-2,"STARRED":-1,"UNREAD":-2}})");
    EXPECT_EQ(q.unread_delta_verified_threads, R"(["t1","t2"])");
    EXPECT_TRUE(q.unread_delta_initialized);  // the last unverified thread was rebased
    // t1's entry holds the fresh state with the new message, t2's is kept.
    auto snapshot = snapshot_of(db.conn(), id);
    ASSERT_EQ(snapshot.memberships.size(), 2u);
    // thread_had_label and the message flags describe the state just before the operation is
    // applied again, which is why UNREAD reads true here although t1 is now read.
    EXPECT_EQ(snapshot.memberships[0],
              (LabelMembershipSnapshot{"t1", "UNREAD", true, {{"m1a", true}, {"m1b", true}, {"m1c", true}}}));
    EXPECT_EQ(snapshot.memberships[1],
              (LabelMembershipSnapshot{"t2", "UNREAD", true, {{"m2a", true}, {"m2b", false}, {"m2c", true}}}));
}

TEST_F(Rebase, VerifiedListFollowsOperationOrderAndStaysUntrustedUntilComplete) {
    // The repeated t2 is deliberate: it shows whether the verified list is built by walking the
    // operation's thread list or from a sorted set.
    const auto id = enqueue_op(mark_read({"t2", "t1", "t2"}));
    db.exec("UPDATE op_queue SET unread_delta_verified_threads = '[]', unread_delta_initialized = 0");
    sync({server_t1()});
    auto q = row(db.conn(), id);
    // Of the operation's list t2, t1, t2, only t1 has been rebased, so the list is incomplete and
    // the flag has to stay off.
    EXPECT_EQ(q.unread_delta_verified_threads, R"(["t1"])");
    EXPECT_FALSE(q.unread_delta_initialized);
    // A malformed list counts as empty; the t2 rebase completes it, repeats kept.
    db.exec("UPDATE op_queue SET unread_delta_verified_threads = 'nonsense', unread_delta = 'nonsense'");
    // Both threads are in this step, so the delta can be rebuilt in full even though its stored
    // text no longer parses.
    sync({default_mailbox()[1], server_t1()});
    q = row(db.conn(), id);
    EXPECT_EQ(q.unread_delta_verified_threads, R"(["t2","t1","t2"])");
    EXPECT_TRUE(q.unread_delta_initialized);
    // The delta's keys come out ascending, t1 before t2, while the verified list above keeps the
    // order of the operation.
    EXPECT_EQ(q.unread_delta, R"({"t1":{"INBOX":-3,"Label_1":-1,"UNREAD":-3},"t2":{"INBOX":-2,"STARRED":-1,"UNREAD":-2}})");
}

// Trashing works as adding TRASH and removing INBOX, and untrashing as the reverse, so both go
// through the same rebase as a plain label change.
TEST_F(Rebase, TrashAndUntrashAreReappliedAsLabelChanges) {
    const auto trash = enqueue_op(Op{TrashThread{{"t1"}}});
    const auto untrash = enqueue_op(Op{UntrashThread{{"t4"}}});
    sync({server_t1(), default_mailbox()[3]});
    EXPECT_EQ(thread_labels_of("t1"), "Label_1,TRASH,UNREAD");
    EXPECT_EQ(thread_labels_of("t4"), "INBOX,UNREAD");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM message_labels WHERE label_id = 'TRASH' AND message_id LIKE 'm1%'"), 3);
    // All three messages of t1 are unread, so three leave INBOX and three enter TRASH. The unread
    // state itself does not change, and so there is no UNREAD entry.
    EXPECT_EQ(row(db.conn(), trash).unread_delta, R"({"t1":{"INBOX":-3,"TRASH":3}})");
    // t4 has one unread message, which moves from TRASH to INBOX.
    EXPECT_EQ(row(db.conn(), untrash).unread_delta, R"({"t4":{"INBOX":1,"TRASH":-1}})");
}

TEST_F(Rebase, SendRowsAreNeverChanged) {
    std::vector<std::int64_t> ids;
    // The rebase does visit rows in these states when they hold label changes, so the send itself
    // must be what exempts them.
    for (const char* state : {"pending", "dispatching", "unknown"}) {
        const auto id = enqueue_op(Op{SendMail{{"t1"}, "UkFX", std::string("d-") + state, std::nullopt}});
        ASSERT_TRUE(db.conn().execute("UPDATE op_queue SET dispatch_state = ?2 WHERE id = ?1", id, state));
        ids.push_back(id);
    }
    std::vector<core::store::queue::QueueRow> before;
    for (auto id : ids) before.push_back(row(db.conn(), id));
    sync({server_t1()});
    // The whole row is compared, so a write to the delta, the verified list or the snapshot would
    // show up as well.
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(row(db.conn(), ids[i]), before[i]);
    // These are exactly the server's labels for t1: a send has no label change to put on top of
    // them.
    EXPECT_EQ(thread_labels_of("t1"), "INBOX,Label_1,UNREAD");
}

TEST_F(Rebase, LaterOperationOnTheSameThreadIsReappliedAfterTheEarlier) {
    // The three operations alternate on one label, so the result depends on the order in which
    // they are applied: add, remove, add leaves Label_2 set.
    const auto first = enqueue_op(modify({"t3"}, {"Label_2"}, {}));
    const auto second = enqueue_op(modify({"t3"}, {}, {"Label_2"}));
    const auto third = enqueue_op(modify({"t3"}, {"Label_2"}, {}));
    sync({default_mailbox()[2]});  // the server has none of them yet
    EXPECT_EQ(thread_labels_of("t3"), "Label_1,Label_2");
    auto entry = [&](std::int64_t id) { return snapshot_of(db.conn(), id).memberships; };
    // Each snapshot must show the state its own operation met, hence false, true, false. Taking
    // all three from the server's state would give false for the second, and undoing that row
    // would then lose the label the first one added.
    EXPECT_EQ(entry(first), (std::vector<LabelMembershipSnapshot>{{"t3", "Label_2", false, {{"m3a", false}}}}));
    EXPECT_EQ(entry(second), (std::vector<LabelMembershipSnapshot>{{"t3", "Label_2", true, {{"m3a", true}}}}));
    EXPECT_EQ(entry(third), (std::vector<LabelMembershipSnapshot>{{"t3", "Label_2", false, {{"m3a", false}}}}));
}

// A snapshot serves undo and discard, and those accept a pending row without remote effect.
// Outside that state the rebase still applies the labels and re-measures the delta, but leaves
// undo_payload as it was.
TEST_F(Rebase, SnapshotIsRefreshedOnlyWhileTheRowCanBeUndone) {
    struct Case {
        const char* state;
        int remote_effect;
        bool refreshed;
    };
    const Case cases[] = {{"pending", 0, true}, {"pending", 1, false}, {"dispatching", 0, false}, {"unknown", 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.state) + " remote effect " + std::to_string(c.remote_effect));
        // The cases share one store, so the mailbox and the queue have to be reset before the next
        // row is built.
        reseed(db, default_mailbox());
        const auto id = enqueue_op(mark_read({"t1"}));
        ASSERT_TRUE(db.conn().execute(
            "UPDATE op_queue SET dispatch_state = ?2, may_have_remote_effect = ?3 WHERE id = ?1", id, c.state,
            c.remote_effect));
        const auto old_snapshot = row(db.conn(), id).undo_payload;
        sync({server_t1()});
        EXPECT_EQ(thread_labels_of("t1"), "INBOX,Label_1");  // re-applied in every case
        const auto snapshot = row(db.conn(), id).undo_payload;
        EXPECT_EQ(snapshot != old_snapshot, c.refreshed);
        // m1c arrives with the sync, so its id can appear in a newly taken snapshot but not in the
        // one from enqueue.
        EXPECT_EQ(snapshot->find("m1c") != std::string::npos, c.refreshed);
        // The delta is re-measured in all four cases, also where the snapshot is left alone: -3
        // includes m1c.
        EXPECT_EQ(row(db.conn(), id).unread_delta, R"({"t1":{"INBOX":-3,"Label_1":-1,"UNREAD":-3}})");
    }
}

TEST_F(Rebase, MalformedPayloadIsSkippedWithAWarning) {
    const auto bad = enqueue_op(mark_read({"t1"}));
    const auto good = enqueue_op(modify({"t1"}, {"Label_2"}, {}));
    // The text is valid JSON, but its kind does not read as an operation. The row has to be
    // stepped over without blocking the readable one queued after it.
    db.exec("UPDATE op_queue SET payload = '{\"kind\":\"archive\"}' WHERE id = " + std::to_string(bad));
    const auto bad_row = row(db.conn(), bad);
    // The capture opens just before the sync, so the count does not include warnings from the
    // setup.
    WarningCapture warnings;
    sync({server_t1()});
    EXPECT_EQ(warnings.finish(), 1);
    EXPECT_EQ(row(db.conn(), bad), bad_row);
    // UNREAD is still present because the skipped row was the one that would have removed it.
    EXPECT_EQ(thread_labels_of("t1"), "INBOX,Label_1,Label_2,UNREAD");  // only the readable one re-applied
    // All three messages stay unread and gain Label_2, so the delta is 3 for that label and
    // nothing else.
    EXPECT_EQ(row(db.conn(), good).unread_delta, R"({"t1":{"Label_2":3}})");
}

// Calls the snapshot functions directly with rows that sync would not normally hand them. Broken
// invariants must come back as errors with a fixed text, so that the caller can abandon its
// transaction.
TEST_F(Rebase, SnapshotInvariants) {
    const auto id = enqueue_op(mark_read({"t1"}));
    // This copy is read while the row is pending and is reused on purpose after the stored row has
    // changed.
    auto q = row(db.conn(), id);
    const Op restricted = mark_read({"t1"});
    // The ASSERT returns from the lambda alone, which keeps error() from being called on a result
    // that succeeded.
    auto expect_invariant = [](const core::store::Result<void>& r, std::string_view text) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), StoreError::Kind::Invariant);
        EXPECT_EQ(r.error().text(), "invariant: " + std::string(text));
    };
    auto tx = must(core::store::Transaction::immediate(db.conn()));
    // A send produces no label snapshot, so there is nothing that could be stored in its place.
    expect_invariant(refresh_pending_snapshot(tx, kAccount, q, Op{SendMail{{"t1"}, "r", {}, {}}}),
                     "label operation is missing an undo snapshot");
    // Only the copy in memory loses its snapshot while the stored row keeps one, so the error
    // shows that the row passed in is what gets examined.
    auto no_snapshot = q;
    no_snapshot.undo_payload.reset();
    expect_invariant(refresh_pending_snapshot(tx, kAccount, no_snapshot, restricted),
                     "pending label operation is missing an undo snapshot");
    auto bad_snapshot = q;
    // The text parses as JSON but memberships is a number, so the error must be of kind Json and
    // not Invariant.
    bad_snapshot.undo_payload = "{\"memberships\":7}";
    auto json = refresh_pending_snapshot(tx, kAccount, bad_snapshot, restricted);
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().kind(), StoreError::Kind::Json);

    // The row left "pending" under the caller's feet.
    ASSERT_TRUE(db.conn().execute("UPDATE op_queue SET dispatch_state = 'dispatching' WHERE id = ?1", id));
    // q still says pending while the stored row is dispatching. The refresh must notice this in
    // the database, or it would rewrite the snapshot of a row already on its way out.
    expect_invariant(refresh_pending_snapshot(tx, kAccount, q, restricted),
                     "pending operation changed while refreshing its undo snapshot");
    // The row goes back to pending so that the next case fails because of its trigger and not
    // because of the state.
    ASSERT_TRUE(db.conn().execute("UPDATE op_queue SET dispatch_state = 'pending' WHERE id = ?1", id));
    // An UPDATE that changes no row although the row reads as pending.
    db.exec("CREATE TEMP TRIGGER keep_snapshot BEFORE UPDATE OF undo_payload ON op_queue BEGIN SELECT RAISE(IGNORE); END");
    // RAISE(IGNORE) skips the update without raising an SQL error. The number of changed rows is
    // then the one sign that the snapshot was not written.
    expect_invariant(prune_deleted_messages_from_open_snapshots(tx, kAccount, {"m1a"}),
                     "pending operation changed while pruning deleted messages");
    // And a stored snapshot that does not read stops the pruning.
    db.exec("DROP TRIGGER keep_snapshot");
    ASSERT_TRUE(db.conn().execute("UPDATE op_queue SET undo_payload = '[' WHERE id = ?1", id));
    // An unreadable operation payload is skipped with a warning elsewhere, but an unreadable
    // snapshot ends the pruning with an error.
    auto pruned = prune_deleted_messages_from_open_snapshots(tx, kAccount, {"m1a"});
    ASSERT_FALSE(pruned);
    EXPECT_EQ(pruned.error().kind(), StoreError::Kind::Json);
}

// When a message is deleted, its line leaves the snapshot and thread_had_label is worked out again
// from the messages that remain. Undo would otherwise restore a label that no remaining message
// had.
TEST_F(Rebase, PruningDeletedMessagesRecomputesTheEntry) {
    const auto id = enqueue_op(modify({"t2", "t3"}, {"STARRED"}, {}));
    const auto dispatching = enqueue_op(modify({"t2"}, {"Label_2"}, {}));
    ASSERT_TRUE(db.conn().execute("UPDATE op_queue SET dispatch_state = 'dispatching' WHERE id = ?1", dispatching));
    const auto send = enqueue_op(Op{SendMail{{"t2"}, "r", "d", {}}});
    const auto malformed = enqueue_op(modify({"t2"}, {"Label_1"}, {}));
    db.exec("UPDATE op_queue SET payload = 'x' WHERE id = " + std::to_string(malformed));
    // Three rows must survive unchanged, each for its own reason: one is no longer pending, one is
    // a send without a snapshot and one has an unreadable payload.
    const auto untouched = std::vector{row(db.conn(), dispatching), row(db.conn(), send), row(db.conn(), malformed)};

    auto tx = must(core::store::Transaction::immediate(db.conn()));
    WarningCapture warnings;
    // m2c is named twice to show that a repeated id makes no difference. Together the ids touch
    // both threads of the first row.
    ASSERT_TRUE(prune_deleted_messages_from_open_snapshots(tx, kAccount, {"m2c", "m3a", "m2c"}));
    // The single warning belongs to the row whose payload is 'x'; the dispatching row and the send
    // are passed over silently.
    EXPECT_EQ(warnings.finish(), 1);
    ASSERT_TRUE(tx.commit());

    // m2c was t2's only starred message, m3a t3's only message.
    EXPECT_EQ(row(db.conn(), id).undo_payload,
              R"({"memberships":[)"
              R"({"thread_id":"t2","label_id":"STARRED","thread_had_label":false,"messages":[)"
              R"({"message_id":"m2a","had_label":false},{"message_id":"m2b","had_label":false}]},)"
              R"({"thread_id":"t3","label_id":"STARRED","thread_had_label":false,"messages":[]}]})");
    EXPECT_EQ(row(db.conn(), dispatching), untouched[0]);
    EXPECT_EQ(row(db.conn(), send), untouched[1]);
    EXPECT_EQ(row(db.conn(), malformed), untouched[2]);
}

TEST_F(Rebase, PruningKeepsHadLabelWhileALabelledMessageRemains) {
    const auto id = enqueue_op(mark_read({"t2"}));
    auto tx = must(core::store::Transaction::immediate(db.conn()));
    // m2a was one of two unread messages. m2c still had UNREAD, so thread_had_label stays true,
    // unlike in the test above where the last labelled message went.
    ASSERT_TRUE(prune_deleted_messages_from_open_snapshots(tx, kAccount, {"m2a"}));
    ASSERT_TRUE(tx.commit());
    EXPECT_EQ(snapshot_of(db.conn(), id).memberships,
              (std::vector<LabelMembershipSnapshot>{{"t2", "UNREAD", true, {{"m2b", false}, {"m2c", true}}}}));
    // Nothing to drop: the row is not rewritten.
    const auto before = row(db.conn(), id);
    auto tx2 = must(core::store::Transaction::immediate(db.conn()));
    // The count shows that no UPDATE was run at all; comparing rows alone would miss one that
    // wrote the same values back.
    const int n = count_statements(db.conn(), [&] {
        EXPECT_TRUE(prune_deleted_messages_from_open_snapshots(tx2, kAccount, {"zz"}));
    });
    EXPECT_EQ(n, 1);  // the open rows only
    EXPECT_EQ(row(db.conn(), id), before);
}

// Four rows name t1 or t2 in different conditions. t1 is passed as deleted but its thread row is
// left in the store, which decides whether an uninitialised row may be completed.
TEST_F(Rebase, PruningDeletedThreadsKeepsTrustedRowsTrusted) {
    const auto both = enqueue_op(mark_read({"t1", "t2"}));
    const auto untrusted = enqueue_op(mark_read({"t1"}));
    db.exec("UPDATE op_queue SET unread_delta_initialized = 0 WHERE id = " + std::to_string(untrusted));
    const auto malformed = enqueue_op(modify({"t1"}, {"STARRED"}, {}));
    // The entry for t1 is an array where an object of label counts belongs, so the delta does not
    // read. The row is kept as it is and causes the one warning below.
    db.exec("UPDATE op_queue SET unread_delta = '{\"t1\":[]}' WHERE id = " + std::to_string(malformed));
    const auto other = enqueue_op(mark_read({"t2"}));
    const auto keep = std::vector{row(db.conn(), untrusted), row(db.conn(), malformed), row(db.conn(), other)};

    auto tx = must(core::store::Transaction::immediate(db.conn()));
    WarningCapture warnings;
    ASSERT_TRUE(prune_deleted_threads_from_open_deltas(tx, kAccount, {"t1", "zz"}));
    EXPECT_EQ(warnings.finish(), 1);
    ASSERT_TRUE(tx.commit());

    const auto q = row(db.conn(), both);
    EXPECT_EQ(q.unread_delta, R"({"t2":{"INBOX":-2,"STARRED":-1,"UNREAD":-2}})");
    // The gone thread leaves the verified list together with its delta entry. What remains covers
    // the threads still present, so the flag can stay set.
    EXPECT_EQ(q.unread_delta_verified_threads, R"(["t2"])");
    EXPECT_TRUE(q.unread_delta_initialized);
    // The untrusted row loses its stale entry too; t1 is still stored here,
    // so it stays untrusted.
    const auto u = row(db.conn(), untrusted);
    EXPECT_EQ(u.unread_delta, "{}");
    EXPECT_EQ(u.unread_delta_verified_threads, "[]");
    EXPECT_FALSE(u.unread_delta_initialized);
    // Pruning edits the bookkeeping columns and not the operation: the payload still names t1.
    EXPECT_EQ(u.payload, keep[0].payload);
    EXPECT_EQ(row(db.conn(), malformed), keep[1]);
    EXPECT_EQ(row(db.conn(), other), keep[2]);  // names no deleted thread: not rewritten
}

// A row made untrusted (a thread of it lost a message) whose thread then
// goes altogether is rebased over its other threads only: Gmail never sends
// the gone thread again. It is trusted again once every thread is verified or
// gone, so the label refresh no longer takes its labels' counts as unknown.
TEST_F(Rebase, AnUntrustedRowIsTrustedAgainOnceItsThreadsAreVerifiedOrGone) {
    const auto both = enqueue_op(mark_read({"t1", "t2"}));
    const auto alone = enqueue_op(mark_read({"t1"}));
    const auto starred = enqueue_op(modify({"t3"}, {"STARRED"}, {}));  // t3 has no unread message: no entry
    auto tx = must(core::store::Transaction::immediate(db.conn()));
    ASSERT_TRUE(invalidate_unread_deltas_for_threads(tx, kAccount, {"t1", "t2", "t3"}));
    // Here t1 really leaves the store, from its labels and messages up to the thread row. The
    // prune can then treat it as gone and not merely as unverified.
    for (const char* sql : {"DELETE FROM message_labels WHERE message_id LIKE 'm1%'",
                            "DELETE FROM messages WHERE thread_id = 't1'",
                            "DELETE FROM thread_labels WHERE thread_id = 't1'", "DELETE FROM threads WHERE id = 't1'"})
        ASSERT_TRUE(tx.conn().execute(sql));
    ASSERT_TRUE(prune_deleted_threads_from_open_deltas(tx, kAccount, {"t1"}));
    ASSERT_TRUE(tx.commit());

    auto q = row(db.conn(), alone);  // its only thread is gone
    // With t1 gone the row has no thread left to verify, so an empty delta is the complete answer.
    EXPECT_EQ(q.unread_delta, "{}");
    EXPECT_TRUE(q.unread_delta_initialized);
    q = row(db.conn(), both);  // t2 is not verified yet
    EXPECT_EQ(q.unread_delta, R"({"t2":{"INBOX":-2,"STARRED":-1,"UNREAD":-2}})");
    EXPECT_EQ(q.unread_delta_verified_threads, "[]");
    EXPECT_FALSE(q.unread_delta_initialized);
    EXPECT_FALSE(row(db.conn(), starred).unread_delta_initialized);  // names no gone thread: not looked at

    sync({default_mailbox()[1], default_mailbox()[2]});
    q = row(db.conn(), both);
    // t1 does not return to the list. The row counts as complete because its two threads are now
    // either verified, as t2 is, or gone.
    EXPECT_EQ(q.unread_delta_verified_threads, R"(["t2"])");
    EXPECT_TRUE(q.unread_delta_initialized);
    EXPECT_TRUE(row(db.conn(), starred).unread_delta_initialized);
    const auto overlay = must(core::store::labels::unread_overlay_state(db.conn(), kAccount));
    EXPECT_EQ(overlay.uncertain_labels, std::set<std::string>{});
    // The sums equal the t2 entry of the first row. The second row has an empty delta, and
    // starring t3 moves no unread count.
    EXPECT_EQ(overlay.deltas, (std::map<std::string, std::int64_t>{{"INBOX", -2}, {"STARRED", -1}, {"UNREAD", -2}}));
}

TEST_F(Rebase, PrunedVerifiedSetIsWrittenAscendingWithoutRepeats) {
    // The prune rewrites the list as a sorted set, while a rebase follows the operation's order
    // with repeats. Both forms have to be readable by the code that checks for completeness.
    const auto id = enqueue_op(mark_read({"t2", "t1", "t2", "t3"}));
    auto tx = must(core::store::Transaction::immediate(db.conn()));
    ASSERT_TRUE(prune_deleted_threads_from_open_deltas(tx, kAccount, {"t3"}));
    ASSERT_TRUE(tx.commit());
    EXPECT_EQ(row(db.conn(), id).unread_delta_verified_threads, R"(["t1","t2"])");
}

TEST_F(Rebase, InvalidationResetsTrustButKeepsTheDelta) {
    // Rows are found through the threads in their delta or in their verified list. This row is
    // named by its delta, the next one by its list alone, since marking the already read t3 as
    // read measures nothing.
    const auto by_delta = enqueue_op(mark_read({"t1"}));
    const auto by_verified = enqueue_op(mark_read({"t3"}));  // delta "{}", verified ["t3"]
    const auto unrelated = enqueue_op(mark_read({"t2"}));
    // Its payload still names t4, which is among the ids below. The row staying unchanged shows
    // that the payload is not consulted.
    const auto malformed = enqueue_op(mark_read({"t4"}));
    db.exec("UPDATE op_queue SET unread_delta = '!', unread_delta_verified_threads = '!' WHERE id = " +
            std::to_string(malformed));
    const auto keep = std::vector{row(db.conn(), unrelated), row(db.conn(), malformed)};
    const auto delta = row(db.conn(), by_delta).unread_delta;

    auto tx = must(core::store::Transaction::immediate(db.conn()));
    ASSERT_TRUE(invalidate_unread_deltas_for_threads(tx, kAccount, {"t1", "t3", "t4"}));
    ASSERT_TRUE(tx.commit());
    for (auto id : {by_delta, by_verified}) {
        const auto q = row(db.conn(), id);
        EXPECT_FALSE(q.unread_delta_initialized);
        EXPECT_EQ(q.unread_delta_verified_threads, "[]");
    }
    // The amounts are kept although they no longer count as verified. A later rebase replaces them
    // thread by thread.
    EXPECT_EQ(row(db.conn(), by_delta).unread_delta, delta);
    EXPECT_EQ(row(db.conn(), unrelated), keep[0]);
    EXPECT_EQ(row(db.conn(), malformed), keep[1]);  // unreadable delta and list count as empty
}

TEST_F(Rebase, OtherAccountsRowsAreNotRead) {
    // The second account holds the same thread ids, so a query that matches on thread id without
    // the account would hit its rows too.
    seed(db, default_mailbox(), kOther);
    // The fixture's helper is tied to kAccount, so this row has to be queued directly.
    auto other = enqueue(db.conn(), kOther, mark_read({"t1"}), true, kNow);
    ASSERT_TRUE(other);
    const auto before = row(db.conn(), other->op_id);
    const auto other_tables = tables(db.conn(), kOther);
    sync({server_t1()});
    EXPECT_EQ(row(db.conn(), other->op_id), before);
    EXPECT_EQ(tables(db.conn(), kOther), other_tables);
}

}  // namespace
}  // namespace core::sync::queue
