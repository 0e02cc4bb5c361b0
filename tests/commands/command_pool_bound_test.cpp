// The command pool's bound: a thousand sync_now calls waiting on one
// account's lock keep the pool within its threads and queue; the rest are
// answered busy at once, and every accepted call answers once the lock is
// free. Nothing is lost: every call gets exactly one answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <dirent.h>
#include <future>
#include <mutex>

#include "commands/dispatch.h"
#include "commands/pools.h"
#include "core/sync/coordinator.h"
#include "support/commands_fixture.h"

namespace {

using test::kAccount;

std::size_t process_threads() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

class CommandPoolBound : public test::CommandsFixture {};

TEST_F(CommandPoolBound, AThousandWaitingSyncNowCallsStayWithinTheBound) {
    constexpr std::size_t kCalls = 1000;
    add_account(kAccount, true);
    auto held = state->sync_coordinator->try_lock(kAccount);
    ASSERT_TRUE(held);

    std::mutex m;
    std::condition_variable cv;
    std::size_t answered = 0, busy = 0;
    const std::size_t threads_before = process_threads();
    std::size_t most_pool_threads = 0;
    for (std::size_t i = 0; i < kCalls; ++i) {
        commands::Invocation inv{"sync_now", nlohmann::json{{"account", kAccount}},
                                 commands::Responder([&](commands::Reply r) {
                                     std::lock_guard lock(m);
                                     ++answered;
                                     if (!r.ok && r.error == commands::kBusyText) ++busy;
                                     cv.notify_all();
                                 })};
        EXPECT_FALSE(commands::dispatch(*runtime, std::move(inv)));
        most_pool_threads = std::max(most_pool_threads, runtime->tasks().threads());
    }
    EXPECT_LE(most_pool_threads, commands::kCommandThreads);
    EXPECT_LE(process_threads(), threads_before + commands::kCommandThreads);
    std::size_t refused = 0;
    {
        std::lock_guard lock(m);
        refused = busy;
        // While the lock is held only the refusals have answered.
        EXPECT_EQ(answered, busy);
    }
    const std::size_t room = commands::kCommandThreads + commands::kCommandQueue;
    EXPECT_GE(refused, kCalls - room);
    EXPECT_LE(kCalls - refused, room);
    EXPECT_GE(kCalls - refused, commands::kCommandQueue);

    held = std::nullopt;  // the lock is free: the accepted calls run, one after another
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(120), [&] { return answered == kCalls; }))
        << answered << " of " << kCalls << " answered";
    EXPECT_EQ(busy, refused) << "an accepted call was answered busy";
    lock.unlock();
    EXPECT_LE(runtime->tasks().threads(), commands::kCommandThreads);
    // Room again: a call now is accepted and answered.
    std::promise<commands::Reply> again;
    EXPECT_FALSE(commands::dispatch(
        *runtime, commands::Invocation{"sync_now", nlohmann::json{{"account", kAccount}},
                                       commands::Responder([&](commands::Reply r) { again.set_value(std::move(r)); })}));
    const auto r = again.get_future().get();
    EXPECT_NE(r.error, commands::kBusyText);
}

}  // namespace
