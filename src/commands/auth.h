// Account commands and their result records: signing an account in through
// the browser, removing one with all it stores, choosing the active account
// and listing the accounts.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "commands/app_handle.h"
#include "commands/mod.h"
#include "commands/pools.h"

namespace commands::auth {

namespace texts {
inline constexpr std::string_view kRegisterTaskFailed = "アカウントを保存できませんでした";
inline constexpr std::string_view kRemoveTaskFailed =
    "アカウント削除の結果を確認できませんでした。再起動して確認してください。";
inline constexpr std::string_view kFirstSyncFailedPrefix = "アカウントは追加しましたが同期に失敗しました: ";
inline constexpr std::string_view kStorageNotCleaned =
    "アカウントは削除しましたが、保存領域の整理が完了していません。設定から再試行できます。再起動時にも再試行します。";
inline constexpr std::string_view kAlsoStorage = " 保存領域の整理も再試行してください。";
}  // namespace texts

// {"email", "warning": text or null, "warningKind": the warning's kind, or
// null without one}
struct AuthStartResult {
    std::string email;
    std::optional<std::string> warning;
    ErrorKind warning_kind = ErrorKind::Unexpected;  // of the failure a warning tells
};
void to_json(Json& j, const AuthStartResult& r);

// {"warning": text or null}
struct AuthRemoveResult {
    std::optional<std::string> warning;
};
void to_json(Json& j, const AuthRemoveResult& r);

// What the clean-up after a removal achieved.
struct RemovalOutcome {
    bool credential_cleaned = false;
    std::optional<bool> storage_cleaned;  // none: it could not run (no connection, failed task)
};

// Sign-in through the browser (no lock while the user answers), then under
// the account's lock: registration, the session, the first synchronisation
// (a failure of it only warns).
[[nodiscard]] Answer auth_start(AppHandle& app, const state::AppState& state, BlockingPool& blocking,
                                std::stop_token stop);
// Every account by id, snake-case keys.
[[nodiscard]] Answer auth_list_accounts(const state::AppState& state);
// Makes exactly that address active; an unknown one leaves none active.
[[nodiscard]] Answer auth_set_active(const state::AppState& state, std::string email);
// Under the account's lock: rows, credential, session, then the storage
// clean-up; what could not be cleaned is answered as a warning.
[[nodiscard]] Answer auth_remove_account(AppHandle& app, const state::AppState& state, BlockingPool& blocking,
                                         std::stop_token stop, std::string email);

}  // namespace commands::auth
