// Search, network-state and notification-target commands.
// The handlers answer kNotImplementedText until their behaviour is built.
#pragma once

#include <stop_token>
#include <string>

#include "commands/mod.h"

namespace commands::search {

// {"account", "threadId"}: the thread of a clicked notification.
struct NotifyTarget {
    std::string account;
    std::string thread_id;
};
void to_json(Json& j, const NotifyTarget& r);

[[nodiscard]] Answer search_local(const state::AppState& state, std::string account, std::string query);
[[nodiscard]] Answer search_remote(const state::AppState& state, std::stop_token stop, std::string account,
                                   std::string query);
[[nodiscard]] Answer notify_take(const state::AppState& state);
[[nodiscard]] Answer net_offline(const state::AppState& state);
[[nodiscard]] Answer network_wake(const state::AppState& state);

}  // namespace commands::search
