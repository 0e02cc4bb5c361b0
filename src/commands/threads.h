// Thread list and synchronisation commands, their result records, and the
// steps the synchronisation commands share (also called by the background
// workers: notify_new_mail).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "commands/app_handle.h"
#include "commands/mod.h"
#include "commands/pools.h"
#include "core/store/threads.h"
#include "core/sync/history.h"
#include "core/sync/sync_error.h"

namespace commands::threads {

// {"items": [ThreadSummary…], "nextCursor": ThreadCursor or null}
struct ThreadListResult {
    std::vector<core::store::threads::ThreadSummary> items;
    std::optional<core::store::threads::ThreadCursor> next_cursor;
};
void to_json(Json& j, const ThreadListResult& r);
// The same JSON appended as text.
void write_json(std::string& out, const ThreadListResult& r);

// {"added": count}: threads_fetch_more, sync_now and resync_full.
struct FetchMoreResult {
    std::int64_t added = 0;
};
void to_json(Json& j, const FetchMoreResult& r);

// What the page is given when it asks for no limit.
inline constexpr std::uint32_t kDefaultListLimit = 50;

// One page of the label's stored threads, newest first, strictly after the
// cursor; the limit is used as given (no upper bound: the page may ask for
// more than 50). With `threadIds`, the same list keeps only those threads,
// so the page brings the rows that changed up to date (one that left the
// label is not answered) without reading the others. "nextCursor" names the
// last thread of a full, non-empty page, else null. Takes no lock. The
// answer (a ThreadListResult) is written as text: thousands of rows go from
// the store's rows to the envelope directly.
[[nodiscard]] Outcome<WrittenResult> threads_list(
    const state::AppState& state, std::string account, std::string label_id,
    std::optional<core::store::threads::ThreadListCursor> cursor, std::optional<std::uint32_t> limit,
    std::optional<std::vector<std::string>> thread_ids);
// The next page of the label from Gmail, as its stored cursor says (see
// core::sync::initial::fetch_more), under the account's lock. A failure
// stores a quota back-off; the network state and the badge are left alone.
[[nodiscard]] Outcome<FetchMoreResult> threads_fetch_more(const state::AppState& state,
                                                                           std::stop_token stop, std::string account,
                                                                           std::string label_id,
                                                                           std::optional<bool> bootstrap_only);
// One manual synchronisation under the account's lock: the first one when
// no history id of at least 1 is stored, else the incremental one (an
// expired id runs the authoritative full one instead); new mail announced,
// the label definitions refreshed after an incremental step (a failure
// there only logs), the network state published, the badge refreshed.
// "added": the threads the first or full synchronisation stored, or the
// threads the incremental one touched. A failure stores a quota back-off
// and, when it happened on the way to Gmail, publishes the offline state.
// An account whose session waits for the keyring (locked at start-up, its
// prompt dismissed) first has its token read again on the blocking pool,
// the unlock prompt included, outside the lock and any transaction; the
// session is put unless a removal or a new sign-in came first. While the
// keyring still refuses, its text is the answer. What the account queued
// meanwhile goes out at the outbox's next cycle.
[[nodiscard]] Outcome<FetchMoreResult> sync_now(AppHandle& app, const state::AppState& state, BlockingPool& blocking,
                                                std::stop_token stop, std::string account);
// The authoritative full re-synchronisation under the account's lock;
// success and failure are published as in sync_now.
[[nodiscard]] Outcome<FetchMoreResult> resync_full(AppHandle& app, const state::AppState& state,
                                                   std::stop_token stop, std::string account);

// The badge first, always; then, unless the list is empty or new mail is
// muted (notifications_enabled), the whole list to notifications::show.
// Never fails.
void notify_new_mail(AppHandle& app, const state::AppState& state, std::vector<core::sync::history::NewMail> mail);

// Records the network state (waking the retryable queued operations when it
// comes back online) and sends "net-offline" with it to "main". Never
// fails: store failures are ignored, a failed send is logged at WARN
// "net-offline event" with the field `err` (events::publish_network_state).
void set_net(AppHandle& app, const state::AppState& state, bool offline);

}  // namespace commands::threads
