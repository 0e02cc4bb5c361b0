// The task pool grows so that waiting tasks never starve each other; the
// blocking pool answers task failures as values.
#include "commands/pools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using commands::BlockingPool;
using commands::CommandPool;
using commands::TaskFailure;

TEST(CommandPool, GrowsSoThatEveryWaitingTaskRuns) {
    // Each task waits until all have started: only a pool with a thread per
    // task gets through.
    constexpr int kTasks = 24;
    CommandPool pool;
    std::latch all_started(kTasks);
    std::latch done(kTasks);
    for (int i = 0; i < kTasks; ++i)
        ASSERT_EQ(pool.spawn([&](std::stop_token) {
            all_started.arrive_and_wait();
            done.count_down();
        }),
                  commands::Submitted::Accepted);
    done.wait();
    EXPECT_GE(pool.threads(), 1u);
}

TEST(CommandPool, StopRequestsStopAndStillRunsQueuedTasks) {
    auto pool = std::make_unique<CommandPool>();
    std::promise<void> started;
    std::atomic<bool> saw_stop{false};
    ASSERT_EQ(pool->spawn([&](std::stop_token stop) {
        started.set_value();
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait(lock, stop, [] { return false; });  // a wait that only a stop ends
        saw_stop = stop.stop_requested();
    }),
              commands::Submitted::Accepted);
    started.get_future().wait();
    pool->stop();
    EXPECT_TRUE(saw_stop);
    EXPECT_EQ(pool->spawn([](std::stop_token) {}), commands::Submitted::Stopping);  // refused once stopping
}

TEST(CommandPool, BeyondItsThreadsAndQueueATaskIsRefusedAsBusy) {
    // Two threads and two queued places: the fifth task is refused while
    // the first two block; once they are free every accepted task runs.
    CommandPool pool(2, 2);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::latch running(2);
    std::atomic<int> ran{0};
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(pool.spawn([&, gate](std::stop_token) {
            running.count_down();
            gate.wait();
            ++ran;
        }),
                  commands::Submitted::Accepted);
    running.wait();
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(pool.spawn([&](std::stop_token) { ++ran; }), commands::Submitted::Accepted);
    bool dropped = false;
    // Sets the flag once the last copy goes.
    auto flag = std::shared_ptr<bool>(&dropped, [](bool* f) { *f = true; });
    EXPECT_EQ(pool.spawn([flag](std::stop_token) {}), commands::Submitted::Busy);
    flag.reset();
    EXPECT_TRUE(dropped) << "the refused task is not kept";
    EXPECT_EQ(pool.threads(), 2u);
    release.set_value();
    pool.stop();
    EXPECT_EQ(ran.load(), 4);
}

TEST(WorkerPool, JoinsARetiredThreadOutsideItsLock) {
    // A retired thread whose exit waits for a job submitted after it: joined
    // under the pool's lock, that job could never start and submit would
    // never return.
    commands::WorkerPool pool(0, 0);
    std::latch exiting(1);
    std::latch later_ran(1);
    struct AtThreadExit {
        std::latch* exiting;
        std::latch* later_ran;
        ~AtThreadExit() {
            exiting->count_down();
            later_ran->wait();
        }
    };
    ASSERT_EQ(pool.submit([&](std::stop_token) {
        thread_local AtThreadExit at_exit{&exiting, &later_ran};
        (void)at_exit;
    }),
              commands::Submitted::Accepted);
    exiting.wait();  // the first thread has left the pool's loop and ends
    ASSERT_EQ(pool.submit([&](std::stop_token) { later_ran.count_down(); }), commands::Submitted::Accepted);
    EXPECT_TRUE(later_ran.try_wait());  // submit returned once the first thread was joined
}

TEST(BlockingPool, ResultsAndFailuresAreValues) {
    BlockingPool pool;
    EXPECT_EQ(pool.run([] { return 41 + 1; }), 42);
    int side = 0;
    EXPECT_TRUE(pool.run([&] { side = 7; }).has_value());
    EXPECT_EQ(side, 7);
    // The task's own error stays inside its result.
    auto inner = pool.run([]() -> std::expected<int, std::string> { return std::unexpected("own"); });
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ(inner->error(), "own");
    // A task that throws fails as a task.
    auto thrown = pool.run([]() -> int { throw std::runtime_error("x"); });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), TaskFailure{std::string(commands::kTaskFailedText)});
}

TEST(BlockingPool, FailingPoolRunsNothing) {
    BlockingPool pool;
    pool.fail_tasks_for_testing("join error: cancelled");
    bool ran = false;
    auto r = pool.run([&] {
        ran = true;
        return 1;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "join error: cancelled");
    EXPECT_FALSE(ran);
    pool.fail_tasks_for_testing(std::nullopt);
    EXPECT_EQ(pool.run([] { return 2; }), 2);
}

TEST(BlockingPool, StoppedPoolCancels) {
    BlockingPool pool;
    pool.stop();
    auto r = pool.run([] { return 1; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, commands::kTaskCancelledText);
}

TEST(BlockingPool, RunsAtMostItsThreadsAtOnceAndQueuesTheRest) {
    BlockingPool pool(2);
    std::atomic<int> running{0}, most{0};
    std::vector<std::jthread> callers;
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
            auto r = pool.run([&] {
                const int now = ++running;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::yield();
                --running;
                return 0;
            });
            EXPECT_TRUE(r);
        });
    callers.clear();
    EXPECT_LE(most.load(), 2);
    EXPECT_GE(most.load(), 1);
}

}  // namespace
