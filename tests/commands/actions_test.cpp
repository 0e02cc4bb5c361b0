// The mailbox action and queue commands through the dispatcher: the
// operation each action queues and its undo deadline, the badge after
// success only, undo at and around its deadline, retry and discard over every
// queue state, the failure the page is shown, and no lock error beside a
// writer shaped like the outbox and the synchronisations.
#include <gtest/gtest.h>

#include "commands/actions.h"
#include "commands/sentences.h"
#include "core/gmail/error.h"
#include "core/store/queue.h"
#include "core/sync/contending_writer.h"
#include "core/sync/queue_fixture.h"
#include "core/sync/queue_ops.h"
#include "support/commands_fixture.h"

namespace {

using nlohmann::json;
namespace q = core::sync::queue;
namespace qt = core::sync::queue::testing;
using core::store::testing::must;

// The fixture's clock is put at this value, so deadlines and attempt times can be compared
// exactly. The undo limit of a row queued now is 1'700'000'005'000, and a draft stamped one minute
// earlier reads 1699999940000 in the replies.
constexpr std::int64_t kNow = 1'700'000'000'000;
// Kept as a std::string because the tests concatenate it, bind it, and take c_str() from it for
// their case tables. The expected discard replies spell the address out, so the two must stay
// equal.
const std::string kMe(qt::kAccount);
// The default mailbox's unread INBOX messages: m1a, m1b (t1), m2a, m2c (t2).
constexpr std::int64_t kInboxUnread = 4;
// Stands in last_error as a dispatch would have left it. op_failure_get has to recognise the
// sentence from this text alone, even with the cause appended after the colon, and answer with the
// form "sentence".
constexpr const char* kUnknownSendError =
    "送信結果を確認できません。Gmail 上で Message-ID を照合しています。「再試行」は照合のみを再実行し、"
    "「破棄」は送信済み扱いで閉じます: timed out";

// Two routes lead into the queue here: call() goes through the dispatcher and records badges,
// while the helpers write to the database directly and record none. A badge seen after a
// helper-made row therefore comes from the command under test.
class Actions : public test::CommandsFixture {
protected:
    // Settings go in the constructor because gtest runs it before SetUp. Derived fixtures change
    // the pool in the same way, after this constructor and before the shared SetUp.
    Actions() {
        setup.start_google = false;
        setup.oauth_client = false;
    }
    void SetUp() override {
        CommandsFixture::SetUp();
        // A failed ASSERT in the base SetUp leaves just that function. Without this check the
        // session and the seeding would go on with a half-built state and hide the first failure.
        if (HasFatalFailure()) return;
        attach_session_without_service(kMe);
        reset();
    }

    // A fresh default mailbox and an empty queue, at kNow.
    void reset() {
        // The undo cases move the clock forward, so each new round has to bring it back before
        // anything is queued or stamped.
        clock.set_now_ms(kNow);
        qt::reseed(*db(), qt::default_mailbox());
    }

    // Uses EXPECT, since gtest's ASSERT macros cannot stand in a function that returns a value. On
    // failure the caller gets -1 and the test runs on, already marked as failed.
    std::int64_t enqueue(const q::Op& op, bool undoable = true) {
        auto r = q::enqueue(*db(), kMe, op, undoable, clock.now_ms());
        EXPECT_TRUE(r) << r.error().text();
        return r ? r->op_id : -1;
    }

    std::optional<core::store::queue::QueueRow> row(std::int64_t id) { return must(core::store::queue::get(*db(), id)); }

    // "state attempts=N error=… next=N effect=N", or "<gone>".
    std::string row_text(std::int64_t id) {
        // One string for the five columns that dispatch, retry and discard change, so a mismatch
        // shows the whole row. NULL and a deleted row get their own marks: "sent attempts=1
        // error=<null> next=0 effect=1" is a row, "<gone>" is none.
        const auto r = row(id);
        if (!r) return "<gone>";
        return r->dispatch_state + " attempts=" + std::to_string(r->attempts) +
               " error=" + r->last_error.value_or("<null>") + " next=" + std::to_string(r->next_attempt_at) +
               " effect=" + std::to_string(r->may_have_remote_effect ? 1 : 0);
    }

    // Forces a dispatch state by plain SQL, so states that normally need a dispatch can be set up
    // directly. Payload, undo deadline and mailbox stay as the enqueue left them. The default next
    // attempt lies an hour ahead, which makes a reset to 0 by op_retry visible.
    void set_row(std::int64_t id, std::string_view state, std::int64_t attempts, std::optional<std::string> error,
                 std::int64_t next_attempt_at = kNow + 3'600'000, bool remote_effect = false) {
        auto r = db()->execute(
            "UPDATE op_queue SET dispatch_state = ?2, attempts = ?3, last_error = ?4, next_attempt_at = ?5, "
            "may_have_remote_effect = ?6 WHERE id = ?1",
            id, state, attempts, error, next_attempt_at, remote_effect ? 1 : 0);
        ASSERT_TRUE(r) << r.error().text();
    }

    // Starts clean at generation 4, so a draft given back by op_discard reads "1/5": marked dirty
    // and one generation on. An untouched draft would still read "0/4".
    void add_draft(std::string_view local_id) {
        auto r = db()->execute(
            "INSERT INTO drafts (account_id, local_id, remote_draft_id, thread_id, mode, to_json, subject, body_html, "
            "attachments_json, updated_at, dirty, generation) "
            "VALUES (?1, ?2, 'r-1', 't1', 'reply', '[{\"name\":\"A\",\"email\":\"a@example.com\"}]', '件名', "
            "'<p>本文</p>', '[]', ?3, 0, 4)",
            kMe, local_id, kNow - 60'000);
        ASSERT_TRUE(r) << r.error().text();
    }

    // "dirty/generation" of the draft, or "<gone>".
    std::string draft_state(std::string_view local_id) {
        // The connection is declared before the statement and so is destroyed after it: the
        // statement must not outlive the connection it was prepared on.
        auto c = db();
        auto st = must(c->prepare("SELECT dirty || '/' || generation FROM drafts WHERE account_id = ?1 AND local_id = ?2"));
        must(st.bind_all(kMe, local_id));
        return must(st.step()) ? st.text_or(0) : "<gone>";
    }

    // A snapshot for before-and-after comparisons of the mailbox. The retry and discard cases rely
    // on it leaving out queue rows and drafts: op_retry changes a row, and a send's draft comes
    // back dirty, yet the snapshots must be equal.
    qt::Tables tables() { return qt::tables(*db()); }
    std::int64_t queue_size() { return qt::queue_size(*db()); }

    // The badges set since `from` (an index into the recorded list).
    std::vector<std::optional<std::int64_t>> badges_since(std::size_t from) {
        // The local copy gives both iterators the same container. Clamping `from` yields an empty
        // list when it lies past the end, where plain arithmetic would step outside the vector.
        const auto all = app->badges();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }
};

using Badges = std::vector<std::optional<std::int64_t>>;

// The whole reply is compared as text, so key order counts, and a missing deadline must appear as
// null instead of being left out.
std::string enqueued(std::int64_t id, std::optional<std::int64_t> undo_until) {
    return R"({"ok":true,"value":{"opId":)" + std::to_string(id) +
           R"(,"undoUntil":)" + (undo_until ? std::to_string(*undo_until) : "null") + R"(,"deduplicated":false}})";
}

// Each case starts from a fresh mailbox, sends one command and then checks three things: the
// reply, the stored row and the badge.
TEST_F(Actions, EachActionQueuesItsOperationAsSentAndRefreshesTheBadge) {
    struct Case {
        const char* command;
        // Held as JSON so that "undoable" can be left out, null, true or false. Left out and null
        // both count as undoable.
        json args;           // besides "account"
        const char* payload;  // the queued row's payload, byte for byte
        bool undoable;
        std::int64_t badge;  // unread INBOX messages afterwards
    };
    // The badges count from 4 unread INBOX messages, two in each of t1 and t2. Archiving,
    // trashing, reporting or reading one of these threads leaves 2, and naming t1 twice takes
    // nothing off twice. Restoring t4 brings one more back, 5; reading both threads leaves 0.
    const Case cases[] = {
        // Lists pass as sent: duplicates, unknown threads and labels included.
        {"thread_modify", {{"threadIds", {"t1", "t1", "zz"}}, {"add", {"Label_2", "NOPE"}}, {"remove", {"INBOX"}}},
         R"({"kind":"modify_thread","thread_ids":["t1","t1","zz"],"add":["Label_2","NOPE"],"remove":["INBOX"]})",
         true, 2},
        {"thread_modify", {{"threadIds", json::array()}, {"add", json::array()}, {"remove", json::array()}},
         R"({"kind":"modify_thread","thread_ids":[],"add":[],"remove":[]})", true, kInboxUnread},
        {"thread_trash", {{"threadIds", {"t2"}}}, R"({"kind":"trash_thread","thread_ids":["t2"]})", true, 2},
        {"thread_untrash", {{"threadIds", {"t4"}}}, R"({"kind":"untrash_thread","thread_ids":["t4"]})", true, 5},
        {"thread_mark_spam", {{"threadIds", {"t1"}}},
         R"({"kind":"modify_thread","thread_ids":["t1"],"add":["SPAM"],"remove":["INBOX"]})", true, 2},
        {"thread_mark_read", {{"threadIds", {"t1"}}},
         R"({"kind":"modify_thread","thread_ids":["t1"],"add":[],"remove":["UNREAD"]})", true, 2},
        {"thread_mark_read", {{"threadIds", {"t2"}}, {"undoable", nullptr}},
         R"({"kind":"modify_thread","thread_ids":["t2"],"add":[],"remove":["UNREAD"]})", true, 2},
        {"thread_mark_read", {{"threadIds", {"t1"}}, {"undoable", true}},
         R"({"kind":"modify_thread","thread_ids":["t1"],"add":[],"remove":["UNREAD"]})", true, 2},
        {"thread_mark_read", {{"threadIds", {"t1", "t2"}}, {"undoable", false}},
         R"({"kind":"modify_thread","thread_ids":["t1","t2"],"add":[],"remove":["UNREAD"]})", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        reset();
        json args = c.args;
        args["account"] = kMe;
        // reset() leaves the recorded badges alone, so the count taken here separates this case's
        // badge from the earlier ones.
        const auto before = app->badges().size();
        const auto reply = call(c.command, args);
        ASSERT_TRUE(reply.ok) << reply.error;
        // The id is taken from the reply and put into the expected text, so the envelope check
        // cannot prove it. The row look-up below does.
        const std::int64_t id = reply.value["opId"];
        // The undo window is five seconds from the enqueue. A row that cannot be undone has no
        // deadline at all, not one that has already passed.
        const auto undo_until = c.undoable ? std::optional<std::int64_t>(kNow + 5000) : std::nullopt;
        EXPECT_EQ(reply.envelope(), enqueued(id, undo_until));
        const auto r = row(id);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->payload, c.payload);
        // The kind is stored twice, in its own column and inside the payload, and the two must
        // agree.
        EXPECT_EQ(r->kind, json::parse(c.payload)["kind"].get<std::string>());
        EXPECT_EQ(r->undo_until, undo_until);
        EXPECT_EQ(r->created_at, kNow);  // the state's clock
        // The next attempt is set to the enqueue time even for a row that can be undone: the undo
        // deadline has its own column and does not push this one back.
        EXPECT_EQ(row_text(id), "pending attempts=0 error=<null> next=" + std::to_string(kNow) + " effect=0");
        // A count of zero must arrive as an empty badge, not as the number 0. Comparing the whole
        // list also shows that the command set the badge exactly once.
        EXPECT_EQ(badges_since(before),
                  Badges{c.badge > 0 ? std::optional<std::int64_t>(c.badge) : std::nullopt});
        // Holds for the empty thread list too: an action that names no thread still queues its
        // row.
        EXPECT_EQ(queue_size(), 1);
    }
}

TEST_F(Actions, AFailedActionQueuesNothingAndLeavesTheBadge) {
    // RAISE(ABORT) undoes just the failing INSERT and leaves an open transaction standing. The
    // mailbox can match its old snapshot only if the command itself also takes back the local
    // label change.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON op_queue BEGIN SELECT RAISE(ABORT, 'queue refused'); END");
    const auto before = tables();
    const auto reply = call("thread_mark_read", {{"account", kMe}, {"threadIds", {"t1"}}});
    EXPECT_EQ(reply.envelope(), R"({"ok":false,"error":"sqlite: queue refused","kind":"store"})");
    EXPECT_EQ(tables(), before);  // the local change was rolled back with the row
    EXPECT_EQ(queue_size(), 0);
    EXPECT_TRUE(app->badges().empty());
}

// Undo needs a row that exists, has a deadline still ahead and has not been tried. Each refused
// case breaks one of these conditions and keeps the others wherever it can.
TEST_F(Actions, UndoAnswersTrueOnlyInsideTheWindowOfAnUntriedRow) {
    struct Case {
        const char* name;
        bool undoable;
        std::int64_t at;     // ms after the enqueue
        bool failed_once;    // one failed dispatch before the undo
        bool other_id;       // an id with no row
        bool want;
    };
    // The deadline itself is already too late: with a window of 5000 ms, 4999 succeeds and 5000
    // does not. The failed attempt is undone at 10 ms, well inside the window, so the attempt
    // alone must cause the refusal.
    const Case cases[] = {
        {"one millisecond before the deadline", true, 4999, false, false, true},
        {"at once", true, 0, false, false, true},
        {"at the deadline", true, 5000, false, false, false},
        {"after the deadline", true, 60'000, false, false, false},
        {"after one failed attempt", true, 10, true, false, false},
        {"not undoable", false, 0, false, false, false},
        {"unknown id", true, 10, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        const auto original = tables();
        const auto queued = call("thread_mark_read", {{"account", kMe}, {"threadIds", {"t1", "t2"}},
                                                      {"undoable", c.undoable}});
        ASSERT_TRUE(queued.ok) << queued.error;
        const std::int64_t id = queued.value["opId"];
        if (c.failed_once) {
            ASSERT_TRUE(core::store::queue::fail(*db(), id, "boom", kNow + 1, false));
        }
        // Taken after the failed dispatch, if there is one, so that a refused undo is compared
        // with the state it actually met.
        const auto applied = tables();
        const auto row_before = row(id);
        // The clock moves only after the enqueue, because the deadline was fixed from the time of
        // queueing.
        clock.set_now_ms(kNow + c.at);
        const auto before = app->badges().size();
        const auto reply = call("op_undo", {{"opId", c.other_id ? id + 1000 : id}});
        // A refused undo is a successful reply with the value false, not an error.
        EXPECT_EQ(reply.envelope(), c.want ? R"({"ok":true,"value":true})" : R"({"ok":true,"value":false})");
        if (c.want) {
            EXPECT_EQ(tables(), original);
            EXPECT_FALSE(row(id));
            // Marking both threads read had emptied the badge; the undo brings it back to 4. A
            // refused undo sets no badge.
            EXPECT_EQ(badges_since(before), Badges{kInboxUnread});
        } else {
            EXPECT_EQ(tables(), applied);
            EXPECT_EQ(row(id), row_before);
            EXPECT_EQ(badges_since(before), Badges{});
        }
    }
}

// Every queue state against op_retry and op_discard: the row afterwards, the
// answer and the badge.
TEST_F(Actions, RetryAndDiscardOverEveryQueueState) {
    const std::string later = std::to_string(kNow + 3'600'000);
    // "dirty" is true although the draft was stored clean, while updatedAt keeps its old value of
    // kNow - 60000. The generation is not part of the reply, so draft_state checks it separately.
    const std::string restored_draft =
        R"({"localId":"d1","remoteDraftId":"r-1","threadId":"t1","inReplyToMessageId":null,"references":null,)"
        R"("mode":"reply","toJson":"[{\"name\":\"A\",\"email\":\"a@example.com\"}]","ccJson":null,"bccJson":null,)"
        R"("subject":"件名","bodyHtml":"<p>本文</p>","attachmentsJson":"[]","updatedAt":1699999940000,"dirty":true})";
    constexpr const char* kBothNull = R"({"ok":true,"value":{"restoredAccount":null,"restoredDraft":null}})";
    // Built from the command's own text constant, so a change of wording there does not break the
    // cases; the kind and form around it are fixed.
    const std::string kRefused = std::string(R"({"ok":false,"error":")") +
                                 std::string(commands::actions::kCannotDiscardText) +
                                 R"(","kind":"unexpected","form":"sentence"})";
    const q::Op read_t1 = qt::mark_read({"t1"});
    // This send names its draft and the next one has none. That decides what op_discard can give
    // back. Neither changes the mailbox, so the snapshots before and after queueing are equal for
    // sends.
    const q::Op send_d1 = q::Op{q::SendMail{{"t1"}, "UkFX", "d1", "<m@quillory.invalid>"}};
    const q::Op send_bare = q::Op{q::SendMail{{"t1"}, "UkFX", std::nullopt, "<m@quillory.invalid>"}};

    struct Case {
        const char* name;
        // A function, not a ready id: every case runs twice, each time after a reset that empties
        // the queue, so the row has to be made anew. The captured locals outlive the calls.
        std::function<std::int64_t()> make;  // the row, its id
        std::string retried;                 // row after op_retry
        std::string discard_answer;
        std::string discarded;               // row after op_discard
        bool discard_badge;
        bool labels_restored;                // the mailbox is as before the action
        const char* draft_after;             // "dirty/generation" of d1 after op_discard
    };
    // op_retry clears the attempts, the error and the waiting time, but not the remote-effect
    // flag: a row that may have reached Gmail stays marked as such.
    const std::string reset_row = " attempts=0 error=<null> next=0";
    // Retry turns "failed" into "pending", leaves "unknown" in its state, and does not touch
    // "dispatching", "sent" or "reconciled" rows. Discard depends on more than the state: the
    // remote-effect flag, the kind of operation and whether the draft still exists.
    const Case cases[] = {
        {"pending label change, failed six times",
         [&] {
             const auto id = enqueue(read_t1);
             set_row(id, "pending", 6, "boom");
             return id;
         },
         "pending" + reset_row + " effect=0", kBothNull, "<gone>", true, true, "<gone>"},
        {"pending label change that may have reached Gmail",
         [&] {
             const auto id = enqueue(read_t1);
             // Differs from the case above chiefly in the remote-effect flag. With it set, a
             // pending label change is no longer discarded: the row and the local labels both
             // stay.
             set_row(id, "pending", 1, "503", kNow + 3'600'000, true);
             return id;
         },
         "pending" + reset_row + " effect=1", kRefused, "pending attempts=1 error=503 next=" + later + " effect=1",
         false, false, "<gone>"},
        {"pending send with its draft",
         [&] {
             add_draft("d1");
             const auto id = enqueue(send_d1);
             set_row(id, "pending", 5, "400");
             return id;
         },
         "pending" + reset_row + " effect=0",
         R"({"ok":true,"value":{"restoredAccount":"me@example.com","restoredDraft":)" + restored_draft + "}}",
         "<gone>", true, true, "1/5"},
        {"pending send whose draft is gone",
         [&] {
             add_draft("d1");
             const auto id = enqueue(send_d1);
             set_row(id, "pending", 5, "400");
             // The send still names a draft that no longer exists, so there is nowhere to put the
             // message back. Discard refuses and keeps the row, unlike for a send queued without
             // any draft, which simply goes.
             exec("DELETE FROM drafts");
             return id;
         },
         "pending" + reset_row + " effect=0", kRefused, "pending attempts=5 error=400 next=" + later + " effect=0",
         false, true, "<gone>"},
        {"pending send without a draft",
         [&] {
             const auto id = enqueue(send_bare);
             set_row(id, "pending", 7, "400");
             return id;
         },
         "pending" + reset_row + " effect=0", kBothNull, "<gone>", true, true, "<gone>"},
        {"unknown send",
         [&] {
             add_draft("d1");
             const auto id = enqueue(send_d1);
             // Retry keeps the state "unknown" here. Going back to "pending" would make the row an
             // ordinary send again, although the message may already have been delivered.
             set_row(id, "unknown", 1, kUnknownSendError, kNow + 3'600'000, true);
             return id;
         },
         "unknown" + reset_row + " effect=1",
         R"({"ok":true,"value":{"restoredAccount":"me@example.com","restoredDraft":)" + restored_draft + "}}",
         "<gone>", true, true, "1/5"},  // the message goes back to its draft
        {"send not delivered",
         [&] {
             add_draft("d1");
             const auto id = enqueue(send_d1);
             set_row(id, "failed", 1, "not delivered", 0, true);
             return id;
         },
         "pending" + reset_row + " effect=1",
         R"({"ok":true,"value":{"restoredAccount":"me@example.com","restoredDraft":)" + restored_draft + "}}",
         "<gone>", true, true, "1/5"},
        {"label change failed for good that may have reached Gmail",
         [&] {
             const auto id = enqueue(read_t1);
             // The same flag that blocks the discard of a pending label change does not block it
             // once the row has failed for good. The row goes, but the local change is not
             // reversed, since the server may have taken it.
             set_row(id, "failed", 3, "400", 0, true);
             return id;
         },
         // Left as it is locally; the next sync fetches its thread again.
         "pending" + reset_row + " effect=1", kBothNull, "<gone>", true, false, "<gone>"},
        {"dispatching label change",
         [&] {
             const auto id = enqueue(read_t1);
             // A row in the middle of a dispatch belongs to that dispatch: neither command changes
             // a column, not even the error or the attempt count.
             set_row(id, "dispatching", 2, "boom", kNow, true);
             return id;
         },
         "dispatching attempts=2 error=boom next=" + std::to_string(kNow) + " effect=1", kRefused,
         "dispatching attempts=2 error=boom next=" + std::to_string(kNow) + " effect=1", false, false, "<gone>"},
        {"sent",
         [&] {
             const auto id = enqueue(send_bare);
             set_row(id, "sent", 1, std::nullopt, 0, true);
             return id;
         },
         "sent attempts=1 error=<null> next=0 effect=1", kRefused, "sent attempts=1 error=<null> next=0 effect=1",
         false, true, "<gone>"},
        {"reconciled",
         [&] {
             const auto id = enqueue(send_bare);
             set_row(id, "reconciled", 1, std::nullopt, 0, true);
             return id;
         },
         "reconciled attempts=1 error=<null> next=0 effect=1", kRefused,
         "reconciled attempts=1 error=<null> next=0 effect=1", false, true, "<gone>"},
    };
    for (const auto& c : cases) {
        // Both commands get their own freshly made row; running them in turn on one row would let
        // the retry change what the discard meets.
        for (const bool discard : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (discard ? ": op_discard" : ": op_retry"));
            reset();
            const auto original = tables();
            const auto id = c.make();
            const auto applied = tables();
            const auto before = app->badges().size();
            if (!discard) {
                // The answer is null whether or not the row could be retried, so the row text on
                // the next line is what tells the two apart.
                EXPECT_EQ(call("op_retry", {{"opId", id}}).envelope(), R"({"ok":true,"value":null})");
                EXPECT_EQ(row_text(id), c.retried);
                EXPECT_EQ(badges_since(before), Badges{});
                EXPECT_EQ(tables(), applied);
                continue;
            }
            EXPECT_EQ(call("op_discard", {{"opId", id}}).envelope(), c.discard_answer);
            EXPECT_EQ(row_text(id), c.discarded);
            // The exact badge is known when the labels are back, 4, or when none is expected. For
            // a change left in place the count differs, so there only the fact of one refresh is
            // checked.
            if (c.labels_restored || !c.discard_badge)
                EXPECT_EQ(badges_since(before), c.discard_badge ? Badges{kInboxUnread} : Badges{});
            else
                EXPECT_EQ(badges_since(before).size(), 1u);  // refreshed over the mailbox as it stands
            // Sends pass with the original snapshot even when refused, because queueing them
            // changed no labels. A refused label change must keep the applied one.
            EXPECT_EQ(tables(), c.labels_restored ? original : applied);
            // Checked for cases without a draft too, where "<gone>" relies on reset() having
            // removed the d1 of earlier rounds.
            EXPECT_EQ(draft_state("d1"), c.draft_after);
        }
    }
}

// The two commands differ on a missing row: retry answers as if it had worked, discard reports an
// error. Neither touches the neighbouring row or the badge.
TEST_F(Actions, UnknownIdsAreNoRowForDiscardAndNothingForRetry) {
    const auto id = enqueue(qt::mark_read({"t1"}));
    const auto before = row(id);
    EXPECT_EQ(call("op_retry", {{"opId", id + 1}}).envelope(), R"({"ok":true,"value":null})");
    EXPECT_EQ(call("op_discard", {{"opId", id + 1}}).envelope(), R"({"ok":false,"error":"操作が見つかりません。","kind":"unexpected","form":"sentence"})");
    EXPECT_EQ(row(id), before);
    EXPECT_TRUE(app->badges().empty());
}

// A repeated discard must not act on the draft again: the generation stays at 5 instead of going
// on to 6, and the second call reports the missing row.
TEST_F(Actions, DiscardingAnUnknownSendKeepsItsDraftThenFindsNoRow) {
    add_draft("d1");
    const auto id = enqueue(q::Op{q::SendMail{{"t1"}, "UkFX", "d1", "<m@quillory.invalid>"}});
    set_row(id, "unknown", 1, kUnknownSendError, kNow + 30'000, true);
    const auto reply = call("op_discard", {{"opId", id}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value["restoredDraft"]["localId"], "d1");
    EXPECT_FALSE(row(id));
    EXPECT_EQ(call("op_discard", {{"opId", id}}).envelope(), R"({"ok":false,"error":"操作が見つかりません。","kind":"unexpected","form":"sentence"})");
    EXPECT_EQ(draft_state("d1"), "1/5");
}

// The account check has to come before the local label change and before the insert, or one of the
// snapshots below would differ.
TEST_F(Actions, AnAccountNotSignedInIsRefusedAndNothingIsQueued) {
    const auto before = tables();
    for (const char* command : {"thread_trash", "thread_mark_read", "thread_modify"}) {
        SCOPED_TRACE(command);
        json args = {{"account", "nobody@example.com"}, {"threadIds", {"t1"}}};
        // thread_modify is sent its label lists as well, so that the refusal is about the account
        // and not about missing arguments.
        if (std::string_view(command) == "thread_modify") {
            args["add"] = {"STARRED"};
            args["remove"] = json::array();
        }
        const auto reply = call(command, args);
        EXPECT_EQ(reply.envelope(), std::string(R"({"ok":false,"error":")") +
                                        std::string(commands::actions::kNotSignedInText) +
                                        R"(nobody@example.com","kind":"unexpected","form":"sentence"})");
    }
    EXPECT_EQ(queue_size(), 0);
    EXPECT_EQ(tables(), before);
    EXPECT_TRUE(app->badges().empty());
}

TEST_F(Actions, DiscardOfAnUnreadablePayloadAnswersTheJsonErrorAndKeepsTheRow) {
    const auto id = enqueue(qt::mark_read({"t1"}));
    // The closing brace is missing. Discard has to read the payload to know which labels to put
    // back, so without it both the row and the local change must stay.
    ASSERT_TRUE(db()->execute("UPDATE op_queue SET payload = '{\"kind\":\"modify_thread\"' WHERE id = ?1", id));
    const auto applied = tables();
    const auto reply = call("op_discard", {{"opId", id}});
    EXPECT_FALSE(reply.ok);
    // Just the prefix is compared, because the rest is the JSON parser's own wording.
    EXPECT_TRUE(reply.error.starts_with("json: ")) << reply.error;
    EXPECT_TRUE(row(id));
    EXPECT_EQ(tables(), applied);
    EXPECT_TRUE(app->badges().empty());
}

// A failure is reported for the asked account when a row has an error and is either pending with
// at least five attempts or unknown, where one attempt is enough. Among several, the highest id
// wins.
TEST_F(Actions, FailureGetAnswersTheNewestReportedFailure) {
    struct RowSpec {
        const char* account;
        const char* state;
        std::int64_t attempts;
        std::optional<std::string> error;
    };
    struct Case {
        const char* name;
        std::vector<RowSpec> rows;
        // In the case with several rows, index 1 is wanted: the row after it has too few attempts
        // and the last belongs to another account, so their higher ids do not count.
        int want;  // index into rows, -1 for null
        // Kind and form are not columns of the inserted row. They are worked out from the error
        // text, so "not dispatched: offline" has to give "offline".
        const char* kind = "unexpected";  // read back from the kept text
        const char* form = nullptr;       // likewise; none: raw
    };
    const std::string other(qt::kOther);
    const Case cases[] = {
        {"four attempts", {{kMe.c_str(), "pending", 4, "boom"}}, -1},
        {"five attempts", {{kMe.c_str(), "pending", 5, "boom"}}, 0},
        {"unknown send after one", {{kMe.c_str(), "unknown", 1, kUnknownSendError}}, 0, "unexpected", "sentence"},
        {"unknown without an error", {{kMe.c_str(), "unknown", 1, std::nullopt}}, -1},
        {"five attempts, error cleared", {{kMe.c_str(), "pending", 5, std::nullopt}}, -1},
        {"dispatching", {{kMe.c_str(), "dispatching", 9, "boom"}}, -1},
        {"sent", {{kMe.c_str(), "sent", 9, "boom"}}, -1},
        {"another account's", {{other.c_str(), "pending", 9, "boom"}}, -1},
        {"several: the highest id",
         {{kMe.c_str(), "pending", 6, "first"},
          {kMe.c_str(), "unknown", 1, "second"},
          {kMe.c_str(), "pending", 2, "too few"},
          {other.c_str(), "pending", 9, "other"}},
         1},
        {"a revoked sign-in",
         {{kMe.c_str(), "pending", 5, "auth: oauth: Server returned error response: invalid_grant: revoked"}}, 0,
         "sign_in_again"},
        {"no connection", {{kMe.c_str(), "pending", 5, "not dispatched: offline"}}, 0, "offline"},
        {"cut off",
         {{kMe.c_str(), "pending", 5, "not dispatched: " + std::string(commands::sentences::gmail::kConnectionLostText)}}, 0,
         "offline", "sentence_with_list_hint"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        exec("DELETE FROM op_queue");
        std::vector<std::int64_t> ids;
        for (const auto& r : c.rows) {
            // One connection is kept for the insert and the id, since SQLite counts the last
            // inserted row per connection; a second one from the pool could answer with another
            // id. It goes back at the end of each round.
            auto c2 = db();
            auto got = c2->execute(
                "INSERT INTO op_queue (account_id, kind, payload, created_at, attempts, last_error, dispatch_state, "
                "next_attempt_at) VALUES (?1, 'modify_thread', '{}', ?2, ?3, ?4, ?5, 0)",
                r.account, kNow, r.attempts, r.error, r.state);
            ASSERT_TRUE(got) << got.error().text();
            ids.push_back(c2->last_insert_rowid());
        }
        const auto reply = call("op_failure_get", {{"account", kMe}});
        if (c.want < 0) {
            EXPECT_EQ(reply.envelope(), R"({"ok":true,"value":null})");
        } else {
            const auto& r = c.rows[static_cast<std::size_t>(c.want)];
            // The error is put into the expected JSON unescaped, so case texts must hold no quotes
            // or backslashes. Without a form the key is absent, not null.
            EXPECT_EQ(reply.envelope(), R"({"ok":true,"value":{"account":")" + std::string(r.account) +
                                            R"(","opId":)" + std::to_string(ids[static_cast<std::size_t>(c.want)]) +
                                            R"(,"error":")" + *r.error + R"(","kind":")" + c.kind +
                                            (c.form ? R"(","form":")" + std::string(c.form) : std::string()) +
                                            "\"}}");
        }
    }
}

// With a pool of one connection, each command must give its connection back
// before the badge refresh takes one.
class ActionsOneConnection : public Actions {
protected:
    ActionsOneConnection() {
        setup.pool.max_size = 1;
        // A short wait, so a command that keeps the sole connection fails quickly instead of
        // stalling the run.
        setup.pool.checkout_timeout = std::chrono::milliseconds(200);
    }
};

// The list grows by one badge per command: reading t1 gives 2, undoing it 4, trashing t1 2 and
// discarding that 4. A connection still held during a refresh would leave its badge without one to
// read from.
TEST_F(ActionsOneConnection, TheConnectionIsBackBeforeTheBadge) {
    const auto queued = call("thread_mark_read", {{"account", kMe}, {"threadIds", {"t1"}}});
    ASSERT_TRUE(queued.ok) << queued.error;
    EXPECT_EQ(app->badges(), (Badges{2}));
    EXPECT_EQ(call("op_undo", {{"opId", queued.value["opId"]}}).envelope(), R"({"ok":true,"value":true})");
    // The extra parentheses are needed because the preprocessor would take the comma inside the
    // braces as a separator between macro arguments.
    EXPECT_EQ(app->badges(), (Badges{2, kInboxUnread}));
    const auto again = call("thread_trash", {{"account", kMe}, {"threadIds", {"t1"}}});
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(call("op_discard", {{"opId", again.value["opId"]}}).envelope(),
              R"({"ok":true,"value":{"restoredAccount":null,"restoredDraft":null}})");
    EXPECT_EQ(app->badges(), (Badges{2, kInboxUnread, 2, kInboxUnread}));
}

TEST_F(ActionsOneConnection, ABusyPoolAnswersItsTextAndChangesNothing) {
    const auto id = enqueue(qt::mark_read({"t1"}));
    const auto before = tables();
    // Takes the one connection out of the pool. The row and the snapshot are made before this, and
    // the optional lets it go back before the final checks, which need a connection themselves.
    auto held = std::make_optional(db());
    const std::string busy = R"({"ok":false,"error":"timed out waiting for connection","kind":"store"})";
    // Each of the five commands waits out the 200 ms by itself and must report the store's text,
    // op_undo included: a busy pool is an error there, not the value false.
    EXPECT_EQ(call("thread_mark_read", {{"account", kMe}, {"threadIds", {"t2"}}}).envelope(), busy);
    EXPECT_EQ(call("op_undo", {{"opId", id}}).envelope(), busy);
    EXPECT_EQ(call("op_retry", {{"opId", id}}).envelope(), busy);
    EXPECT_EQ(call("op_discard", {{"opId", id}}).envelope(), busy);
    EXPECT_EQ(call("op_failure_get", {{"account", kMe}}).envelope(), busy);
    held.reset();
    EXPECT_EQ(tables(), before);
    EXPECT_EQ(queue_size(), 1);
    EXPECT_TRUE(app->badges().empty());
}

// 500 mark-read and undo pairs through the dispatcher while a second
// connection loops outbox- and synchronisation-shaped write transactions:
// no command may fail on a locked database.
class ActionsBesideWriters : public Actions {
protected:
    // One connection goes to the writer for the whole run, which leaves two for the commands and
    // the snapshots.
    ActionsBesideWriters() { setup.pool.max_size = 3; }
};

TEST_F(ActionsBesideWriters, MarkReadAndUndoNeverFailOnTheLock) {
    constexpr int kPairs = 500;
    const auto seeded = tables();
    const auto mailbox = qt::default_mailbox();
    const std::vector<core::records::types::Thread> server = {mailbox[0], mailbox[1]};
    {
        // Durability is not under test; without it the run stays short.
        std::vector<core::store::PooledConnection> all;
        // The synchronous setting belongs to a connection, not to the database file, so all three
        // are taken at once to reach every one. The block then gives them back, or the next
        // checkout would find the pool empty.
        for (int i = 0; i < 3; ++i) all.push_back(db());
        for (auto& c : all) ASSERT_TRUE(c->exec("PRAGMA synchronous = NORMAL"));
    }
    auto second = db();

    // Set for 1000 rounds, two per pair, to match the two step() calls in the loop: one ahead of
    // each command.
    qt::ContendingWriter writer(*second, kMe, server, 2 * kPairs, kNow);
    // Ends early once the writer has failed, so its own error text is reported by the check after
    // the join.
    for (int i = 0; i < kPairs && !writer.failed(); ++i) {
        writer.step();
        const auto queued = call("thread_mark_read", {{"account", kMe}, {"threadIds", {"t1", "t2"}}});
        ASSERT_TRUE(queued.ok) << "mark read " << i << ": " << queued.error;
        writer.step();
        const auto undone = call("op_undo", {{"opId", queued.value["opId"]}});
        // The clock stands at kNow throughout, so the undo window cannot run out however slowly
        // the pairs go; a false here would not be a matter of time.
        ASSERT_EQ(undone.envelope(), R"({"ok":true,"value":true})") << "undo " << i;
    }
    // The results are read after the writer's thread has ended, when they can no longer change.
    writer.join();
    EXPECT_EQ(writer.failure(), "");
    EXPECT_EQ(writer.rounds(), 2 * kPairs);
    EXPECT_EQ(queue_size(), 0);
    EXPECT_EQ(tables(), seeded);
    // 1000 badges, one per successful command. The writer's transactions add none.
    EXPECT_EQ(app->badges().size(), static_cast<std::size_t>(2 * kPairs));
}

}  // namespace
