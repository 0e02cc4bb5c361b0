// The command pool's bound against commands that wait for an account's lock:
// a thousand sync_now calls on one held account leave only a few tasks
// waiting (each holds a thread), the rest are answered busy at once, and the
// pool stays free for the other accounts. Nothing is lost: every call gets
// exactly one answer, and every waiting call runs once the lock is free.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <dirent.h>
#include <future>
#include <map>
#include <mutex>

#include "commands/account_lock.h"
#include "commands/account_lock_internal.h"
#include "commands/dispatch.h"
#include "commands/pools.h"
#include "core/sync/coordinator.h"
#include "support/commands_fixture.h"

namespace {

std::size_t process_threads() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

class CommandPoolBound : public test::CommandsFixture {
protected:
    // Answers of sync_now calls, counted per account.
    struct Tally {
        std::size_t answered = 0, busy = 0;
    };

    void sync_now(const std::string& account) {
        commands::Invocation inv{"sync_now", nlohmann::json{{"account", account}},
                                 commands::Responder([this, account](commands::Reply r) {
                                     std::lock_guard lock(m_);
                                     auto& t = tally_[account];
                                     ++t.answered;
                                     if (!r.ok && r.error == commands::kBusyText) ++t.busy;
                                     cv_.notify_all();
                                 })};
        EXPECT_FALSE(commands::dispatch(*runtime, std::move(inv)));
    }
    // Waits until `account` has `answered` answers and `waiting` tasks wait
    // for its lock. The waiters' count changes without an answer, so the
    // state is looked at again every few milliseconds too.
    Tally settle(const std::string& account, std::size_t answered, std::size_t waiting) {
        std::unique_lock lock(m_);
        auto done = [&] { return tally_[account].answered == answered && commands::lock_waiters(account) == waiting; };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!done() && std::chrono::steady_clock::now() < deadline) cv_.wait_for(lock, std::chrono::milliseconds(5));
        EXPECT_TRUE(done()) << account << ": " << tally_[account].answered << " answered, "
                            << commands::lock_waiters(account) << " waiting";
        return tally_[account];
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::map<std::string, Tally> tally_;
};

TEST_F(CommandPoolBound, AThousandSyncNowCallsOnAHeldAccountLeaveOnlyAFewWaiting) {
    constexpr std::size_t kCalls = 1000;
    const std::string a = "a@example.com", b = "b@example.com";
    add_account(a, true);
    add_account(b);
    auto held = state->sync_coordinator->try_lock(a);
    ASSERT_TRUE(held);

    const std::size_t threads_before = process_threads();
    std::size_t most_pool_threads = 0;
    for (std::size_t i = 0; i < kCalls; ++i) {
        sync_now(a);
        most_pool_threads = std::max(most_pool_threads, runtime->tasks().threads());
    }
    const std::size_t waiting = commands::kAccountLockWaiters;
    const Tally t = settle(a, kCalls - waiting, waiting);
    EXPECT_EQ(t.busy, kCalls - waiting) << "every call beyond the waiters is answered busy";
    EXPECT_LE(most_pool_threads, commands::kCommandThreads);
    EXPECT_LE(process_threads(), threads_before + commands::kCommandThreads);

    // Another account's call is not held up behind them.
    sync_now(b);
    const Tally tb = settle(b, 1, 0);
    EXPECT_EQ(tb.busy, 0u);

    held = std::nullopt;  // the lock is free: the waiting calls run, one after another
    const Tally after = settle(a, kCalls, 0);
    EXPECT_EQ(after.busy, kCalls - waiting) << "a waiting call was answered busy";
    EXPECT_EQ(commands::lock_waiters(), 0u);
    // Room again: a call now is accepted and answered.
    sync_now(a);
    EXPECT_EQ(settle(a, kCalls + 1, 0).busy, kCalls - waiting);
}

TEST_F(CommandPoolBound, AllAccountsTogetherKeepToTheirOwnBound) {
    // Each account may have its few waiters until all of them together reach
    // the overall bound; then a further account's calls are answered busy.
    const std::size_t per = commands::kAccountLockWaiters;
    const std::size_t full = commands::kLockWaiters / per;  // accounts that fill the bound
    std::vector<std::string> accounts;
    std::vector<core::sync::coordinator::Guard> held;
    for (std::size_t i = 0; i <= full; ++i) {
        accounts.push_back("u" + std::to_string(i) + "@example.com");
        add_account(accounts.back(), i == 0);
        auto g = state->sync_coordinator->try_lock(accounts.back());
        ASSERT_TRUE(g);
        held.push_back(std::move(*g));
    }
    for (std::size_t i = 0; i < full; ++i) {
        for (std::size_t k = 0; k < per + 2; ++k) sync_now(accounts[i]);
        EXPECT_EQ(settle(accounts[i], 2, per).busy, 2u);
    }
    EXPECT_EQ(commands::lock_waiters(), commands::kLockWaiters);
    const std::string& last = accounts[full];
    for (std::size_t k = 0; k < 3; ++k) sync_now(last);
    EXPECT_EQ(settle(last, 3, 0).busy, 3u);

    held.clear();
    for (std::size_t i = 0; i < full; ++i) EXPECT_EQ(settle(accounts[i], per + 2, 0).busy, 2u);
    EXPECT_EQ(commands::lock_waiters(), 0u);
}

}  // namespace
