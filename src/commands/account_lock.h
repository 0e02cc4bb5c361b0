// How a command that works on one account's synchronised data begins: it
// waits for the account's synchronisation lock, and, when it talks to Gmail,
// then looks up the session and builds the client. The guard is a local of
// the command, so the lock is released on every return, before the
// dispatcher sends the answer.
#pragma once

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "commands/error_text.h"
#include "commands/mod.h"
#include "commands/pools.h"
#include "core/gmail/client.h"
#include "core/sync/coordinator.h"
#include "state/state.h"

namespace commands {

// A task waiting for an account's lock holds its pool thread, so only so
// many may wait: for one account, and for all accounts together. Waiting
// commands are served at the next release or hand-over of the lock (a long
// run hands it over between its steps), so the bounds only keep a runaway
// caller from taking every thread: a user opening and searching dozens of
// threads during a long re-sync stays far below them. The rest of the pool
// stays free for commands that need no lock (or another account's).
inline constexpr std::size_t kAccountLockWaiters = 64;
inline constexpr std::size_t kLockWaiters = 128;
static_assert(kLockWaiters + 32 <= kCommandThreads, "waiters leave threads for the other commands");

enum class LockWait {
    Bounded,  // beyond the bounds the command is answered busy (kBusyText)
    Always,   // waits whatever the count: the sign-in and the account removal,
              // which must not be lost once under way
};

// Waits for the account's lock (behind the warm-up or another command of the
// account); only the runtime's stop ends the wait, answered with
// `stopped_text`. A free lock is taken whatever the count.
[[nodiscard]] std::expected<core::sync::coordinator::Guard, std::string> lock_account(
    const state::AppState& state, std::stop_token stop, std::string_view account,
    std::string_view stopped_text = kLockStoppedText, LockWait wait = LockWait::Bounded);

struct OpenedAccount {
    core::sync::coordinator::Guard guard;
    core::gmail::client::GmailClient client;
};

// The lock first, then the session (its look-up error, "not signed in: " +
// account without one) and its client; a failed look-up releases the lock on
// the way out.
[[nodiscard]] Outcome<OpenedAccount> open_account(const state::AppState& state, std::stop_token stop,
                                                  std::string_view account,
                                                  std::string_view stopped_text = kLockStoppedText);

}  // namespace commands
