// The per-account synchronisation lock: exclusion per account, independence
// of accounts, pruning of dead gates, waiters keeping a gate alive, release
// on any path and any thread, and stop requests ending a wait.
#include "core/sync/coordinator.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <barrier>
#include <expected>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using core::sync::coordinator::AccountSyncCoordinator;
using core::sync::coordinator::Guard;

TEST(Coordinator, FirstLockTakesAtOnceSecondWaitsTryFails) {
    AccountSyncCoordinator c;
    auto first = c.lock("a@example.com");
    ASSERT_TRUE(first);
    EXPECT_FALSE(c.try_lock("a@example.com"));

    std::atomic<bool> second_has_it{false};
    std::latch about_to_wait(1);
    auto second = std::async(std::launch::async, [&] {
        about_to_wait.count_down();
        auto g = c.lock("a@example.com");
        second_has_it = true;
        return g.has_value();
    });
    about_to_wait.wait();
    EXPECT_FALSE(second_has_it);  // cannot have it while the first guard lives
    first.reset();
    EXPECT_TRUE(second.get());
    EXPECT_TRUE(c.try_lock("a@example.com"));  // the second guard is gone too
}

TEST(Coordinator, AccountsDoNotBlockEachOther) {
    AccountSyncCoordinator c;
    auto a = c.lock("a@example.com");
    auto b = c.lock("b@example.com");
    EXPECT_TRUE(a && b);
    EXPECT_TRUE(c.try_lock("c@example.com"));
}

TEST(Coordinator, DeadGatesArePrunedAndReplacedByFreshOnes) {
    AccountSyncCoordinator c;
    {
        auto g = c.lock("a@example.com");
        EXPECT_EQ(c.mutex_for("a@example.com").use_count(), 2);  // the guard's and this one
        EXPECT_EQ(c.entries(), 1u);
    }
    (void)c.try_lock("b@example.com");  // any look-up prunes
    EXPECT_EQ(c.entries(), 1u);         // only b's entry, itself already dead again
    auto fresh = c.mutex_for("a@example.com");
    EXPECT_TRUE(fresh->try_acquire());  // unlocked
    fresh->release();
}

TEST(Coordinator, WaiterKeepsTheGateAliveAndNewcomersQueueBehindIt) {
    AccountSyncCoordinator c;
    auto holder = c.lock("a@example.com");
    // The waiter's steps of lock(): a strong reference first, then the wait.
    auto waiter_gate = c.mutex_for("a@example.com");
    auto waiter = std::async(std::launch::async, [&] { return waiter_gate->acquire({}); });
    holder.reset();
    ASSERT_TRUE(waiter.get());  // the waiter now holds it
    auto newcomer = c.mutex_for("a@example.com");
    EXPECT_EQ(newcomer.get(), waiter_gate.get());
    EXPECT_FALSE(c.try_lock("a@example.com"));
    waiter_gate->release();
    EXPECT_TRUE(c.try_lock("a@example.com"));
}

// Until n threads sleep in the gate's wait (each has counted itself and
// released the gate's mutex).
void wait_for_waiters(const core::sync::coordinator::Gate& gate, std::size_t n) {
    while (gate.waiters() < n) std::this_thread::yield();
}

std::expected<int, std::string> step_that_fails(AccountSyncCoordinator& c) {
    auto guard = c.lock("a@example.com");
    if (guard) return std::unexpected("Gmail said no");
    return 1;
}

TEST(Coordinator, GuardReleasesOnErrorPathsAndOnOtherThreads) {
    AccountSyncCoordinator c;
    EXPECT_FALSE(step_that_fails(c));
    EXPECT_TRUE(c.try_lock("a@example.com"));

    auto g = c.lock("a@example.com");
    ASSERT_TRUE(g);
    std::jthread elsewhere([moved = std::move(*g)]() mutable { Guard done = std::move(moved); });
    elsewhere.join();
    EXPECT_TRUE(c.try_lock("a@example.com"));
}

TEST(Coordinator, MoveAssignmentReleasesTheOldGate) {
    AccountSyncCoordinator c;
    auto a = c.lock("a@example.com");
    auto b = c.lock("b@example.com");
    *a = std::move(*b);  // a's gate released, b's now held by a
    EXPECT_TRUE(c.try_lock("a@example.com"));
    EXPECT_FALSE(c.try_lock("b@example.com"));
}

TEST(Coordinator, StopRequestEndsAWaitWithoutGuard) {
    AccountSyncCoordinator c;
    auto holder = c.lock("a@example.com");
    std::stop_source stop;
    auto waiter = std::async(std::launch::async, [&] { return c.lock("a@example.com", stop.get_token()).has_value(); });
    wait_for_waiters(*c.mutex_for("a@example.com"), 1);  // asleep in the wait, not before it
    stop.request_stop();
    EXPECT_FALSE(waiter.get());
    EXPECT_FALSE(c.try_lock("a@example.com"));  // the holder still has it
    EXPECT_EQ(c.mutex_for("a@example.com")->waiters(), 0u);
}

TEST(Coordinator, StoppingOneWaiterLeavesTheOtherToTakeTheGate) {
    AccountSyncCoordinator c;
    auto holder = c.lock("a@example.com");
    auto gate = c.mutex_for("a@example.com");
    std::stop_source stopped;
    auto quitter = std::async(std::launch::async, [&] { return c.lock("a@example.com", stopped.get_token()).has_value(); });
    auto patient = std::async(std::launch::async, [&] { return c.lock("a@example.com").has_value(); });
    wait_for_waiters(*gate, 2);
    // The release and the stop race; the patient waiter must get the gate
    // either way.
    std::jthread releaser([&] { holder.reset(); });
    stopped.request_stop();
    releaser.join();
    EXPECT_TRUE(patient.get());
    (void)quitter.get();  // either outcome is right for the stopped one
    EXPECT_TRUE(c.try_lock("a@example.com"));
}

TEST(Coordinator, GuardMovedToAnotherThreadReleasesTheWaiterThere) {
    AccountSyncCoordinator c;
    auto g = c.lock("a@example.com");
    ASSERT_TRUE(g);
    auto waiter = std::async(std::launch::async, [&] { return c.lock("a@example.com").has_value(); });
    wait_for_waiters(*c.mutex_for("a@example.com"), 1);
    std::latch go(1);
    std::jthread owner([moved = std::move(*g), &go]() mutable {
        go.wait();
        Guard done = std::move(moved);  // released when this thread's lambda ends
    });
    g.reset();  // the moved-from guard holds nothing: the waiter still waits
    EXPECT_EQ(c.mutex_for("a@example.com")->waiters(), 1u);
    go.count_down();
    EXPECT_TRUE(waiter.get());
}

// Three accounts, three threads each, and a barrier of three that a thread
// reaches only while holding its account's guard: every phase completes
// only with all three accounts held at once, and never with one account
// held twice.
TEST(Coordinator, DifferentAccountsOverlapWhileOneAccountIsNeverHeldTwice) {
    AccountSyncCoordinator c;
    const std::array<std::string, 3> accounts = {"a@example.com", "b@example.com", "c@example.com"};
    std::array<std::atomic<int>, 3> inside{};
    std::atomic<int> violations{0}, phases{0};
    std::barrier all_three(3, [&]() noexcept { ++phases; });
    {
        std::vector<std::jthread> threads;
        for (std::size_t k = 0; k < accounts.size(); ++k)
            for (int t = 0; t < 3; ++t)
                threads.emplace_back([&, k] {
                    auto g = c.lock(accounts[k]);
                    if (!g || ++inside[k] != 1) ++violations;
                    all_three.arrive_and_wait();
                    --inside[k];
                });
    }
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(phases.load(), 3);
}

TEST(Coordinator, ManyThreadsNeverHoldOneAccountTwice) {
    AccountSyncCoordinator c;
    const std::array<std::string, 3> accounts = {"a@example.com", "b@example.com", "c@example.com"};
    std::array<std::atomic<int>, 3> inside{};
    std::atomic<int> violations{0}, total_inside{0}, most_total{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 300; ++i) {
                    const std::size_t k = static_cast<std::size_t>(t + i) % accounts.size();
                    auto g = (i % 3 == 0) ? c.try_lock(accounts[k]) : c.lock(accounts[k]);
                    if (!g) continue;
                    if (++inside[k] != 1) ++violations;
                    const int now = ++total_inside;
                    int seen = most_total.load();
                    while (now > seen && !most_total.compare_exchange_weak(seen, now)) {
                    }
                    std::this_thread::yield();
                    --total_inside;
                    --inside[k];
                }
            });
    }
    EXPECT_EQ(violations.load(), 0);
    EXPECT_LE(most_total.load(), 3);
    EXPECT_LE(c.entries(), 3u);
}

}  // namespace

namespace {

// A holder that yields hands the gate to the waiter, and holds it again
// once the waiter is done; with nobody waiting it keeps it throughout.
TEST(Coordinator, YieldHandsTheGateToAWaiterAndTakesItBack) {
    AccountSyncCoordinator c;
    auto held = c.lock("a@example.com");
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->yield());  // nobody waits
    EXPECT_FALSE(c.try_lock("a@example.com"));

    std::atomic<bool> waiter_ran{false};
    auto waiter = std::async(std::launch::async, [&] {
        auto g = c.lock("a@example.com");
        waiter_ran = true;
        return g.has_value();
    });
    const auto gate = c.mutex_for("a@example.com");
    for (int i = 0; i < 100'000 && gate->waiters() == 0; ++i) std::this_thread::yield();
    ASSERT_EQ(gate->waiters(), 1u);
    EXPECT_TRUE(held->yield());
    EXPECT_TRUE(waiter_ran);  // it had the gate in between
    EXPECT_TRUE(waiter.get());
    EXPECT_FALSE(c.try_lock("a@example.com"));  // held again
}

// A stop request while the holder waits to take the gate back leaves it
// holding nothing.
TEST(Coordinator, YieldEndedByAStopHoldsNothing) {
    AccountSyncCoordinator c;
    auto held = c.lock("a@example.com");
    ASSERT_TRUE(held);
    std::promise<void> release_waiter;
    auto waiter = std::async(std::launch::async, [&] {
        auto g = c.lock("a@example.com");
        release_waiter.get_future().wait();
        return g.has_value();
    });
    const auto gate = c.mutex_for("a@example.com");
    for (int i = 0; i < 100'000 && gate->waiters() == 0; ++i) std::this_thread::yield();
    ASSERT_EQ(gate->waiters(), 1u);
    std::stop_source stop;
    auto yielding = std::async(std::launch::async, [&] { return held->yield(stop.get_token()); });
    for (int i = 0; i < 1'000'000 && gate->waiters() != 0; ++i) std::this_thread::yield();  // the waiter holds it
    ASSERT_EQ(gate->waiters(), 0u);
    stop.request_stop();
    EXPECT_FALSE(yielding.get());
    release_waiter.set_value();
    EXPECT_TRUE(waiter.get());
    EXPECT_TRUE(c.try_lock("a@example.com"));  // nobody holds it
}

// Every waiter that waits when the holder yields has its turn before the
// holder takes the gate back, not just the first one woken.
TEST(Coordinator, AYieldServesEveryWaiterThatWasWaiting) {
    AccountSyncCoordinator c;
    auto held = c.lock("a@example.com");
    ASSERT_TRUE(held);
    const auto gate = c.mutex_for("a@example.com");
    std::atomic<int> ran{0};
    std::vector<std::future<bool>> waiters;
    for (int n = 1; n <= 3; ++n) {
        waiters.push_back(std::async(std::launch::async, [&] {
            auto g = c.lock("a@example.com");
            ++ran;
            return g.has_value();
        }));
        for (int i = 0; i < 1'000'000 && gate->waiters() < static_cast<std::size_t>(n); ++i) std::this_thread::yield();
        ASSERT_EQ(gate->waiters(), static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(held->yield());
    EXPECT_EQ(ran.load(), 3);
    for (auto& w : waiters) EXPECT_TRUE(w.get());
    EXPECT_FALSE(c.try_lock("a@example.com"));  // held again
}

// The user comes first: a released gate goes to a waiting command before a
// background waiter that waited longer, and a try made right after a
// release never takes the turn of the woken command.
TEST(Coordinator, AReleaseServesWaitingCommandsBeforeBackgroundWork) {
    using core::sync::coordinator::Priority;
    AccountSyncCoordinator c;
    auto held = c.lock("a@example.com");
    ASSERT_TRUE(held);
    const auto gate = c.mutex_for("a@example.com");
    std::mutex order_mutex;
    std::vector<std::string> order;
    // Each waiter keeps the gate until the try below was made: a waiter that
    // took its turn and let go already would leave the gate free to a try.
    std::promise<void> let_go;
    const std::shared_future<void> tried = let_go.get_future().share();
    auto waiter = [&](std::string name, Priority priority) {
        return std::async(std::launch::async, [&, name, priority] {
            auto g = c.lock("a@example.com", {}, priority);
            {
                std::lock_guard lock(order_mutex);
                order.push_back(name);
            }
            tried.wait();
            return g.has_value();
        });
    };
    auto background = waiter("warm-up", Priority::Background);
    wait_for_waiters(*gate, 1);
    auto command = waiter("thread open", Priority::User);
    wait_for_waiters(*gate, 2);

    held.reset();
    EXPECT_FALSE(c.try_lock("a@example.com")) << "a try took the woken command's turn";
    let_go.set_value();
    EXPECT_TRUE(command.get());
    EXPECT_TRUE(background.get());
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], "thread open");
    EXPECT_EQ(order[1], "warm-up");
    EXPECT_TRUE(c.try_lock("a@example.com"));  // nobody waits any more
}

// At a hand-over every waiter has its turn, commands first, and the run
// goes on once they all had it; background work never overtakes a command
// that waits.
TEST(Coordinator, AHandOverServesCommandsFirstThenBackgroundThenTheRun) {
    using core::sync::coordinator::Priority;
    AccountSyncCoordinator c;
    auto run = c.lock("a@example.com");
    ASSERT_TRUE(run);
    const auto gate = c.mutex_for("a@example.com");
    std::mutex order_mutex;
    std::vector<std::string> order;
    std::vector<std::future<bool>> waiting;
    const std::pair<const char*, Priority> arrivals[] = {
        {"prefetch", Priority::Background}, {"search", Priority::User}, {"open", Priority::User}};
    std::size_t n = 0;
    for (const auto& [name, priority] : arrivals) {
        waiting.push_back(std::async(std::launch::async, [&, name = std::string(name), priority = priority] {
            auto g = c.lock("a@example.com", {}, priority);
            std::lock_guard lock(order_mutex);
            order.push_back(name);
            return g.has_value();
        }));
        wait_for_waiters(*gate, ++n);
    }
    const auto yield = run->yielder();
    EXPECT_TRUE(yield());
    for (auto& w : waiting) EXPECT_TRUE(w.get());
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[2], "prefetch") << "background work went before a waiting command";
    EXPECT_FALSE(c.try_lock("a@example.com"));  // the run holds it again
}

}  // namespace
