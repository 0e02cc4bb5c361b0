// Enqueue and undo beside other writers: a second connection loops
// outbox- and synchronisation-shaped write transactions while the main
// thread enqueues and undoes; no call may fail on a locked database.
#include <gtest/gtest.h>

#include "contending_writer.h"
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

    ContendingWriter writer(*second, std::string(kAccount), server, 2 * kPairs, kNow);
    for (int i = 0; i < kPairs && !writer.failed(); ++i) {
        writer.step();
        const std::int64_t now = kNow + i;
        const Op op = i % 2 ? mark_read({"t1", "t2"}) : Op{TrashThread{{"t2"}}};
        auto r = enqueue(db.conn(), kAccount, op, true, now);
        ASSERT_TRUE(r) << "enqueue " << i << ": " << r.error().text();
        writer.step();
        auto u = undo(db.conn(), r->op_id, now + 1);
        ASSERT_TRUE(u) << "undo " << i << ": " << u.error().text();
        ASSERT_TRUE(*u) << "undo " << i;
    }
    writer.join();
    EXPECT_EQ(writer.failure(), "");
    EXPECT_EQ(writer.rounds(), 2 * kPairs);
    EXPECT_EQ(queue_size(db.conn()), 0);
    EXPECT_EQ(tables(db.conn()), seeded);
}

}  // namespace
}  // namespace core::sync::queue
