// Account commands and their result records.
// The handlers answer kNotImplementedText until their behaviour is built.
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "commands/app_handle.h"
#include "commands/mod.h"
#include "commands/pools.h"

namespace commands::auth {

// {"email", "warning": text or null}
struct AuthStartResult {
    std::string email;
    std::optional<std::string> warning;
};
void to_json(Json& j, const AuthStartResult& r);

// {"warning": text or null}
struct AuthRemoveResult {
    std::optional<std::string> warning;
};
void to_json(Json& j, const AuthRemoveResult& r);

[[nodiscard]] Answer auth_start(AppHandle& app, const state::AppState& state, BlockingPool& blocking,
                                std::stop_token stop);
[[nodiscard]] Answer auth_list_accounts(const state::AppState& state);
[[nodiscard]] Answer auth_set_active(const state::AppState& state, std::string email);
[[nodiscard]] Answer auth_remove_account(AppHandle& app, const state::AppState& state, BlockingPool& blocking,
                                         std::stop_token stop, std::string email);

}  // namespace commands::auth
