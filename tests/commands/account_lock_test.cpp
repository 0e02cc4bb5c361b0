// The one opening of the account commands: the lock waited for, given up
// only on the runtime's stop with the caller's text; the session looked up
// under the lock, which a failed look-up frees again.
#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "commands/account_lock.h"
#include "commands/pools.h"
#include "core/sync/coordinator.h"
#include "support/commands_fixture.h"

namespace {

using test::kAccount;

class AccountLock : public test::CommandsFixture {};

TEST_F(AccountLock, AStopEndsTheWaitWithTheCallersText) {
    auto held = state->sync_coordinator->try_lock(kAccount);
    ASSERT_TRUE(held);
    std::stop_source stop;
    // Requested while the other thread waits (or before it starts: the same).
    std::jthread waiter([&] {
        auto plain = commands::lock_account(*state, stop.get_token(), kAccount);
        ASSERT_FALSE(plain);
        EXPECT_EQ(plain.error(), commands::kLockStoppedText);
        auto opened = commands::open_account(*state, stop.get_token(), kAccount, commands::kTaskCancelledText);
        ASSERT_FALSE(opened);
        EXPECT_EQ(commands::error_text(opened.error()), commands::kTaskCancelledText);
    });
    stop.request_stop();
    waiter.join();
    // Another account was never held.
    EXPECT_TRUE(commands::lock_account(*state, {}, "b@example.com"));
}

TEST_F(AccountLock, TheSessionIsLookedUpUnderTheLock) {
    add_account(kAccount);
    auto signed_out = commands::open_account(*state, {}, kAccount);
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(commands::error_text(signed_out.error()), "not signed in: a@example.com");
    EXPECT_TRUE(state->sync_coordinator->try_lock(kAccount));  // freed again

    sign_in(kAccount);
    auto opened = commands::open_account(*state, {}, kAccount);
    ASSERT_TRUE(opened) << commands::error_text(opened.error());
    EXPECT_FALSE(state->sync_coordinator->try_lock(kAccount));  // held by the guard
    opened = std::unexpected(std::string("released"));
    EXPECT_TRUE(state->sync_coordinator->try_lock(kAccount));
}

}  // namespace
