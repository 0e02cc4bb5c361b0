// Enqueue and undo beside other writers: a second connection loops
// outbox- and synchronisation-shaped write transactions while the main
// thread enqueues and undoes; no call may fail on a locked database.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "core/result.h"
#include "core/store/queue.h"
#include "core/sync/queue_ops.h"
#include "queue_fixture.h"

namespace core::sync::queue {
namespace {

using namespace testing;
using core::store::testing::StoreDb;

TEST(QueueConcurrency, EnqueueAndUndoNeverFailBesideOtherWriters) {
    StoreDb db;
    seed(db, default_mailbox());
    const auto seeded = tables(db.conn());
    const auto mailbox = default_mailbox();
    const std::vector<gt::Thread> server = {mailbox[0], mailbox[1]};  // t1 and t2, which the operations change
    constexpr std::int64_t kNow = 1'700'000'000'000;
    constexpr int kPairs = 500;

    auto second = must(db.pool().get());
    // Durability is not under test; without it the run stays short.
    for (core::store::Connection* c : {&db.conn(), &*second}) ASSERT_TRUE(c->exec("PRAGMA synchronous = NORMAL"));

    // Both sides start each step together, so every step contends for the
    // write lock. (SQLite's busy wait is not fair: two loops that each take
    // the lock again the moment they commit would starve each other, which
    // the real outbox and synchronisation, waiting on Gmail between their
    // transactions, never do.)
    std::barrier step(2);
    std::atomic<bool> failed{false};
    std::string failure;  // written before `failed` is set, read after the join
    int rounds = 0;
    std::jthread writer([&] {
        core::store::Connection& conn = *second;
        // Outbox-shaped: the due scan and a bookkeeping write.
        auto outbox = [&]() -> core::store::Result<void> {
            auto tx = QY_TRY(core::store::Transaction::immediate(conn));
            (void)QY_TRY(core::store::queue::list_due(conn, kNow));
            QY_TRY_VOID(core::store::set_kv(conn, "test:outbox-tick", std::to_string(rounds)));
            return tx.commit();
        };
        // Synchronisation-shaped: the server's records of the threads being
        // changed, then the rebase of the open rows over them.
        auto sync = [&]() -> core::store::Result<void> {
            auto tx = QY_TRY(core::store::Transaction::immediate(conn));
            for (const auto& t : server)
                QY_TRY_VOID(core::store::threads::upsert_thread_from_metadata_in_transaction(tx, kAccount, t));
            QY_TRY_VOID(rebase_open_operations(tx, kAccount, std::span<const gt::Thread>(server)));
            return tx.commit();
        };
        // One transaction per step, against one call of the main thread.
        for (int i = 0; i < 2 * kPairs; ++i) {
            step.arrive_and_wait();
            if (auto r = (i / 2) % 2 ? outbox() : sync(); !r) {
                failure = r.error().text();
                failed = true;
                break;
            }
            ++rounds;
        }
        step.arrive_and_drop();
    });
    struct Leave {
        std::barrier<>& b;
        ~Leave() { b.arrive_and_drop(); }  // never leaves the writer waiting
    } leave{step};

    for (int i = 0; i < kPairs && !failed; ++i) {
        step.arrive_and_wait();
        const std::int64_t now = kNow + i;
        const Op op = i % 2 ? mark_read({"t1", "t2"}) : Op{TrashThread{{"t2"}}};
        auto r = enqueue(db.conn(), kAccount, op, true, now);
        ASSERT_TRUE(r) << "enqueue " << i << ": " << r.error().text();
        step.arrive_and_wait();
        auto u = undo(db.conn(), r->op_id, now + 1);
        ASSERT_TRUE(u) << "undo " << i << ": " << u.error().text();
        ASSERT_TRUE(*u) << "undo " << i;
    }
    writer.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(rounds, 2 * kPairs);
    EXPECT_EQ(queue_size(db.conn()), 0);
    EXPECT_EQ(tables(db.conn()), seeded);
}

}  // namespace
}  // namespace core::sync::queue
