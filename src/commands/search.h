// Search, network-state and notification-target commands: local search over
// the mirror, one page of search on Gmail stored into the mirror, the stored
// network state, the wake-up of retryable queued operations and the one-shot
// read of the last notification target.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "commands/mod.h"

namespace commands::search {

inline constexpr std::int32_t kLocalLimit = 50;
inline constexpr std::uint32_t kRemoteLimit = 25;

// {"account", "threadId"}: the thread of a clicked notification.
struct NotifyTarget {
    std::string account;
    std::string thread_id;
    bool operator==(const NotifyTarget&) const = default;
};
void to_json(Json& j, const NotifyTarget& r);

// The account's matching threads, newest first, at most 50. Off the GTK
// thread; a newer search stops this one (`stop`), which then answers the
// store's "interrupted" text.
[[nodiscard]] Answer search_local(const state::AppState& state, std::stop_token stop, std::string account,
                                  std::string query);
// Under the account's lock: the first page (25) of Gmail's search for the
// query, stored with its thread metadata and the open queued operations
// applied on top, answered as summaries in page order. Threads whose fetch
// failed are left out, unless all failed.
[[nodiscard]] Answer search_remote(const state::AppState& state, std::stop_token stop, std::string account,
                                   std::string query);
// The stored target, cleared on the way; null when none or empty. Text that
// does not read as a target comes back whole as the thread id.
[[nodiscard]] Answer notify_take(const state::AppState& state);
// True exactly when "net:offline" holds "1".
[[nodiscard]] Answer net_offline(const state::AppState& state);
// Makes the pending and unknown queued operations due now; their count.
[[nodiscard]] Answer network_wake(const state::AppState& state);

}  // namespace commands::search
