// Recording a failed dispatch reads the row and writes it in one write
// transaction, so a writer in between cannot leave the row's unread delta
// untrusted with a full verified list.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/store/queue.h"
#include "store_db.h"

namespace core::store::queue {
namespace {

constexpr std::int64_t kT = 1'700'000'000'000;

// Tells the test when the connection starts waiting for the write lock,
// then keeps it waiting like the usual busy time-out.
struct WaitSignal {
    std::mutex mutex;
    std::condition_variable cv;
    bool waiting = false;

    static int handler(void* self, int) {
        auto* s = static_cast<WaitSignal*>(self);
        {
            std::lock_guard lock(s->mutex);
            s->waiting = true;
        }
        s->cv.notify_all();
        sqlite3_sleep(1);
        return 1;
    }
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return waiting; });
    }
};

using QueueFail = testing::StoreTest;

TEST_F(QueueFail, AWriterBetweenTheReadAndTheWriteIsSeenByTheFailure) {
    const auto inserted =
        insert(conn(), NewRow{"a@x", "modify_thread",
                              R"({"kind":"modify_thread","thread_ids":["t1"],"add":[],"remove":["UNREAD"]})", kT,
                              std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(inserted);
    const auto id = inserted->id;
    ASSERT_TRUE(update_unread_delta_state(conn(), id, R"({"t1":{"INBOX":-1}})", {"t1"}, true));
    ASSERT_TRUE(conn().execute("UPDATE op_queue SET dispatch_state = 'dispatching' WHERE id = ?1", id));

    // An undo re-applying later rows marks this row's delta untrusted and
    // has not committed yet.
    auto other = pool_->get();
    ASSERT_TRUE(other);
    ASSERT_TRUE((*other)->exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE((*other)->execute(
        "UPDATE op_queue SET unread_delta_initialized = 0, unread_delta_verified_threads = '[]' WHERE id = ?1", id));

    WaitSignal signal;
    sqlite3_busy_handler(conn().raw(), &WaitSignal::handler, &signal);
    Result<std::int64_t> attempts = 0;
    std::thread failing([&] { attempts = fail(conn(), id, "http 500", kT, false); });
    signal.wait();
    ASSERT_TRUE((*other)->exec("COMMIT"));
    failing.join();
    sqlite3_busy_timeout(conn().raw(), 90'000);  // the test's handler goes; nothing contends from here

    ASSERT_TRUE(attempts) << attempts.error().text();
    EXPECT_EQ(*attempts, 1);
    auto row = get(conn(), id);
    ASSERT_TRUE(row && *row);
    EXPECT_FALSE((*row)->unread_delta_initialized);
    EXPECT_EQ((*row)->unread_delta_verified_threads, "[]");
    EXPECT_EQ((*row)->dispatch_state, "pending");
}

TEST_F(QueueFail, AFailedWriteLeavesTheRowAsItWas) {
    const auto inserted = insert(conn(), NewRow{"a@x", "trash_thread", R"({"kind":"trash_thread","thread_ids":["t1"]})",
                                                kT, std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(inserted);
    ASSERT_TRUE(conn().exec("CREATE TRIGGER boom BEFORE UPDATE ON op_queue BEGIN SELECT RAISE(ABORT, 'boom'); END"));
    auto before = get(conn(), inserted->id);
    auto r = fail(conn(), inserted->id, "e", kT, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "sqlite: boom");
    EXPECT_FALSE(conn().in_transaction());
    EXPECT_EQ(get(conn(), inserted->id)->value(), before->value());
}

}  // namespace
}  // namespace core::store::queue
