// Conventions every command shares, and the basic commands: the exit flag,
// `ping` (the store is open and migrated) and `app_finish_exit` (the last
// step of the exit protocol).
#pragma once

#include <atomic>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "commands/app_handle.h"
#include "commands/error_text.h"
#include "commands/reply.h"
#include "core/store/pool.h"
#include "state/state.h"

namespace commands {

// A command's outcome: its JSON result or why it failed (error_text.h gives
// the text the page shows).
using Answer = Outcome<Json>;

// A removed account's credential is still in the keyring: the warning of
// auth_remove_account and the failure of cache_vacuum.
inline constexpr std::string_view kCredentialCleanupText =
    "削除したアカウントの認証情報を整理できませんでした。「パスワードと鍵」(GNOME Keyring) などデスクトップの "
    "Secret Service で、キーリングのロック解除とアクセス許可を確認してください。"
    "設定の「保存領域を整理」または再起動で再試行します。";

// False until app_finish_exit; the exit handler refuses every exit while it
// is false. Written with release, read with acquire ordering.
inline std::atomic<bool> EXIT_READY{false};

// A pooled connection for one step of a command. Fails with the pool's own
// text ("timed out waiting for connection", …), without the store's "pool: ".
[[nodiscard]] Outcome<core::store::PooledConnection> connection(const state::AppState& state);

// Answer of a wait for an account's lock that ended because the
// application is closing (lock_account, commands/account_lock.h).
inline constexpr std::string_view kLockStoppedText = "cancelled: the application is closing";

// "pong" when the store's user_version is 1 or more; else "unexpected
// schema version N"; SQLite's text without "sqlite: ".
[[nodiscard]] Outcome<std::string> ping(const state::AppState& state);

// Sets EXIT_READY and asks the event loop to end with code 0. Answers null.
void app_finish_exit(AppHandle& app);

}  // namespace commands
