// Mailbox action and queue commands, and their result records.
// The handlers answer kNotImplementedText until their behaviour is built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/app_handle.h"
#include "commands/mod.h"
#include "core/store/drafts.h"

namespace commands::actions {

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
};
void to_json(Json& j, const OperationFailure& r);

[[nodiscard]] Answer thread_modify(AppHandle& app, const state::AppState& state, std::string account,
                                   std::vector<std::string> thread_ids, std::vector<std::string> add,
                                   std::vector<std::string> remove);
[[nodiscard]] Answer thread_trash(AppHandle& app, const state::AppState& state, std::string account,
                                  std::vector<std::string> thread_ids);
[[nodiscard]] Answer thread_untrash(AppHandle& app, const state::AppState& state, std::string account,
                                    std::vector<std::string> thread_ids);
[[nodiscard]] Answer thread_mark_spam(AppHandle& app, const state::AppState& state, std::string account,
                                      std::vector<std::string> thread_ids);
[[nodiscard]] Answer thread_mark_read(AppHandle& app, const state::AppState& state, std::string account,
                                      std::vector<std::string> thread_ids, std::optional<bool> undoable);
[[nodiscard]] Answer op_undo(AppHandle& app, const state::AppState& state, std::int64_t op_id);
[[nodiscard]] Answer op_retry(const state::AppState& state, std::int64_t op_id);
[[nodiscard]] Answer op_failure_get(const state::AppState& state, std::string account);
[[nodiscard]] Answer op_discard(AppHandle& app, const state::AppState& state, std::int64_t op_id);

}  // namespace commands::actions
