// Thread list and synchronisation commands, and their result records.
// The handlers answer kNotImplementedText until their behaviour is built.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "commands/app_handle.h"
#include "commands/mod.h"
#include "core/store/threads.h"

namespace commands::threads {

// {"items": [ThreadSummary…], "nextCursor": ThreadCursor or null}
struct ThreadListResult {
    std::vector<core::store::threads::ThreadSummary> items;
    std::optional<core::store::threads::ThreadCursor> next_cursor;
};
void to_json(Json& j, const ThreadListResult& r);

// {"added": count}: threads_fetch_more, sync_now and resync_full.
struct FetchMoreResult {
    std::int64_t added = 0;
};
void to_json(Json& j, const FetchMoreResult& r);

[[nodiscard]] Answer threads_list(const state::AppState& state, std::string account, std::string label_id,
                                  std::optional<core::store::threads::ThreadListCursor> cursor,
                                  std::optional<std::uint32_t> limit);
[[nodiscard]] Answer threads_fetch_more(const state::AppState& state, std::stop_token stop, std::string account,
                                        std::string label_id, std::optional<bool> bootstrap_only);
[[nodiscard]] Answer sync_now(AppHandle& app, const state::AppState& state, std::stop_token stop, std::string account);
[[nodiscard]] Answer resync_full(AppHandle& app, const state::AppState& state, std::stop_token stop,
                                 std::string account);

}  // namespace commands::threads
