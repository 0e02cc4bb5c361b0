// Gmail's word is final: a label change Gmail refuses for good ends, and
// its thread comes back to Gmail's state with the next synchronisation,
// incremental or full; a change Gmail made whose answer cannot be read is a
// success. Queued through the queue as a command would, sent by the outbox,
// over the fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "core/sync/coordinator.h"
#include "core/sync/full_sync.h"
#include "core/sync/history.h"
#include "core/sync/queue_ops.h"
#include "core/sync/scheduler.h"
#include "sync_fixture.h"

namespace {

using namespace sync_test;
namespace history = core::sync::history;
namespace initial = core::sync::initial;
namespace q = core::sync::queue;
namespace sch = core::sync::scheduler;
namespace sq = core::store::queue;

class RefusedAction : public SyncFixture {
protected:
    sch::SessionFactory factory() {
        return [this](std::string_view) -> std::expected<core::gmail::client::GmailClient, core::auth::AuthError> {
            return client();
        };
    }
    void drain() {
        const auto r = sch::drain_due(*pool, locks, clock.now_ms(), factory(),
                                      [](std::string_view, std::int64_t, std::string_view) {});
        ASSERT_TRUE(r) << r.error().text();
    }
    std::int64_t enqueue(const q::Op& op) {
        auto c = conn();
        const auto r = q::enqueue(*c, kAccount, op, false, clock.now_ms());
        EXPECT_TRUE(r) << (r ? "" : r.error().text());
        return r ? r->op_id : 0;
    }
    std::optional<sq::QueueRow> row(std::int64_t id) {
        auto c = conn();
        return must(sq::get(*c, id));
    }
    // The stored labels of a message and the fake's, each sorted.
    std::vector<std::string> local_labels(const std::string& message) const {
        return column("SELECT label_id FROM message_labels WHERE account_id = ?1 AND message_id = '" + message + "'");
    }
    std::vector<std::string> gmail_labels(const std::string& message) const {
        return sorted(gmail.message_labels(std::string(kAccount), message).value_or(std::vector<std::string>{}));
    }
    void sync_incremental() {
        const auto r = history::sync_account(client(), *pool, kAccount, clock);
        ASSERT_TRUE(r) << r.error().text();
        ASSERT_TRUE(std::holds_alternative<history::Changes>(*r));
    }
    void sync_full() {
        const auto r = initial::sync_full_authoritative(client(), *pool, kAccount, clock);
        ASSERT_TRUE(r) << r.error().text();
    }

    core::sync::coordinator::AccountSyncCoordinator locks;
};

// Archive, star, trash and a user label, each refused with a 400: the row
// ends failed, and whichever synchronisation comes next, incremental or
// full, leaves the thread as Gmail has it; the same when the user discards
// the failed row.
TEST_F(RefusedAction, ARefusedChangeLeavesTheThreadAsGmailHasIt) {
    const auto label = gmail.add_label(std::string(kAccount), "Projects");
    struct Change {
        const char* name;
        std::function<q::Op(const std::string&)> op;
        const char* operation;
    };
    const Change changes[] = {
        {"archive", [](const std::string& t) { return q::Op{q::ModifyThread{{t}, {}, {"INBOX"}}}; }, "threads.modify"},
        {"star", [](const std::string& t) { return q::Op{q::ModifyThread{{t}, {"STARRED"}, {}}}; }, "threads.modify"},
        {"trash", [](const std::string& t) { return q::Op{q::TrashThread{{t}}}; }, "threads.trash"},
        {"label", [&](const std::string& t) { return q::Op{q::ModifyThread{{t}, {label}, {}}}; }, "threads.modify"},
    };
    enum class Then { Incremental, Full, Discarded };
    const std::vector<std::string> threads = add_threads(12);
    ASSERT_TRUE(initial::sync_initial(client(), *pool, kAccount, clock));
    std::size_t next = 0;
    for (const auto& change : changes)
        for (const auto then : {Then::Incremental, Then::Full, Then::Discarded}) {
            const auto& t = threads[next++];
            SCOPED_TRACE(std::string(change.name) + " then " +
                         (then == Then::Incremental ? "incremental" : then == Then::Full ? "full" : "discarded"));
            const auto id = enqueue(change.op(t));
            ASSERT_NE(local_labels(t), gmail_labels(t));  // the change shows at once
            gmail.inject(GmailFault(GmailFault::BadRequest, 1, change.operation, t));
            drain();
            ASSERT_EQ(row(id)->dispatch_state, "failed");
            if (then == Then::Discarded) {
                auto c = conn();
                ASSERT_TRUE(must(q::discard(*c, id)));
            }
            if (then == Then::Full) sync_full();
            else sync_incremental();
            EXPECT_EQ(local_labels(t), gmail_labels(t));
        }
}

// A row that ended before its threads were staged again (an older store):
// the full re-synchronisation still fetches them, though Gmail's history of
// the thread did not move.
TEST_F(RefusedAction, AFullResyncFetchesTheThreadsOfAnEndedChange) {
    const auto threads = add_threads(3);
    ASSERT_TRUE(initial::sync_initial(client(), *pool, kAccount, clock));
    const auto id = enqueue(q::Op{q::ModifyThread{{threads[1]}, {}, {"INBOX"}}});
    gmail.inject(GmailFault(GmailFault::BadRequest, 1, "threads.modify", threads[1]));
    drain();
    ASSERT_EQ(row(id)->dispatch_state, "failed");
    {
        auto c = conn();
        ASSERT_TRUE(c->execute("DELETE FROM sync_retry_threads WHERE account_id = ?1", kAccount));
    }
    ASSERT_NE(local_labels(threads[1]), gmail_labels(threads[1]));
    const auto fetched_before = times_fetched(threads[1]);
    sync_full();
    EXPECT_EQ(times_fetched(threads[1]), fetched_before + 1);  // fetched though its history did not move
    EXPECT_EQ(local_labels(threads[1]), gmail_labels(threads[1]));
    EXPECT_EQ(row(id)->dispatch_state, "failed");  // still there for the user to see
}

// Gmail made the change and answered 2xx, but the answer cannot be read:
// the row is done, never failed, and the next synchronisation agrees.
TEST_F(RefusedAction, AChangeWhoseAnswerCannotBeReadIsDone) {
    const auto threads = add_threads(2);
    ASSERT_TRUE(initial::sync_initial(client(), *pool, kAccount, clock));
    const test::fake_google::GmailFaultKind faults[] = {GmailFault::UndecodableBody, GmailFault::DropMidBody};
    for (std::size_t i = 0; i < std::size(faults); ++i) {
        SCOPED_TRACE(i);
        const auto& t = threads[i];
        const auto id = enqueue(q::Op{q::ModifyThread{{t}, {"STARRED"}, {}}});
        gmail.inject(GmailFault(faults[i], 1, "threads.modify", t));
        drain();
        EXPECT_FALSE(row(id));
        EXPECT_EQ(gmail.count("threads.modify"), i + 1);  // not sent again
        sync_incremental();
        EXPECT_EQ(local_labels(t), gmail_labels(t));
        EXPECT_TRUE(std::ranges::count(gmail_labels(t), "STARRED"));
    }
}

}  // namespace
