// Mailbox action and queue commands, and their result records. A thread
// action never talks to Gmail: it builds a queued operation and enqueues it
// (applied locally at once, delivered by the outbox later). The queue
// commands undo, retry, discard or report those rows. All run on the main
// thread with one pooled connection each, given back before the badge is
// refreshed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/app_handle.h"
#include "commands/mod.h"
#include "core/store/drafts.h"
#include "core/records/queue.h"

namespace commands::actions {

using core::records::queue::EnqueueResult;
using core::records::queue::Op;

inline constexpr std::string_view kOperationNotFoundText = "操作が見つかりません。";
inline constexpr std::string_view kCannotDiscardText =
    "処理中、完了済み、または安全に復元できない操作は破棄できません。";

// An action for an account without a signed-in session; the address follows.
inline constexpr std::string_view kNotSignedInText = "サインインしていないアカウントの操作は実行できません: ";
// Nothing when the account has a signed-in session (or one that waits for
// the keyring), else kNotSignedInText with the address.
[[nodiscard]] Outcome<void> require_signed_in(const state::AppState& state, std::string_view account);

// {"restoredAccount": text or null, "restoredDraft": DraftRow or null}
struct DiscardResult {
    std::optional<std::string> restored_account;
    std::optional<core::store::drafts::DraftRow> restored_draft;
};
void to_json(Json& j, const DiscardResult& r);

// {"account", "opId", "error"}
struct OperationFailure {
    std::string account;
    std::int64_t op_id = 0;
    std::string error;
    ErrorKind kind = ErrorKind::Unexpected;  // of the kept text
};
void to_json(Json& j, const OperationFailure& r);

// The lists go into the operation as sent: no check for empty lists,
// duplicates or unknown label ids.
[[nodiscard]] Outcome<EnqueueResult> thread_modify(AppHandle& app, const state::AppState& state,
                                                   std::string account,
                                                   std::vector<std::string> thread_ids,
                                                   std::vector<std::string> add,
                                                   std::vector<std::string> remove);
[[nodiscard]] Outcome<EnqueueResult> thread_trash(AppHandle& app, const state::AppState& state,
                                                  std::string account,
                                                  std::vector<std::string> thread_ids);
[[nodiscard]] Outcome<EnqueueResult> thread_untrash(AppHandle& app, const state::AppState& state,
                                                    std::string account,
                                                    std::vector<std::string> thread_ids);
// Adds SPAM, removes INBOX.
[[nodiscard]] Outcome<EnqueueResult> thread_mark_spam(AppHandle& app, const state::AppState& state,
                                                      std::string account,
                                                      std::vector<std::string> thread_ids);
// Removes UNREAD; undoable unless `undoable` is false (absent or null: true).
[[nodiscard]] Outcome<EnqueueResult> thread_mark_read(AppHandle& app, const state::AppState& state,
                                                      std::string account,
                                                      std::vector<std::string> thread_ids,
                                                      std::optional<bool> undoable);

// True when undone (the badge is refreshed then); false, changing nothing,
// past the deadline, after an attempt, for an unknown id or a row that is
// not pending.
[[nodiscard]] Outcome<bool> op_undo(AppHandle& app, const state::AppState& state,
                                    std::int64_t op_id);
// Null whether or not a row matched; no badge refresh.
[[nodiscard]] Outcome<void> op_retry(const state::AppState& state, std::int64_t op_id);
// The account's newest reported failure, or null.
[[nodiscard]] Outcome<std::optional<OperationFailure>> op_failure_get(const state::AppState& state,
                                                                      std::string account);
// An unknown send is settled as sent (both keys null, no badge refresh); a
// pending row without remote effect is discarded, answering the draft of a
// send as stored afterwards; anything else is refused.
[[nodiscard]] Outcome<DiscardResult> op_discard(AppHandle& app, const state::AppState& state,
                                                std::int64_t op_id);

}  // namespace commands::actions
