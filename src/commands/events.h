// The events the back end sends the page of its own accord: their payload
// records, and the two routines the background workers call after each
// pass (`emit_threads_changed`, `publish_network_state`) plus the
// operation events of the op worker and the outbox. None of them waits for
// the page or fails its caller: a failed send is a WARN line, and an event
// sent before the page listens is lost.
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "commands/app_handle.h"
#include "commands/reply.h"
#include "core/store/pool.h"
#include "core/sync/history.h"
#include "state/state.h"

namespace commands::events {

inline constexpr std::string_view kThreadsChanged = "threads:changed";
inline constexpr std::string_view kOpCompleted = "op-completed";
inline constexpr std::string_view kOpFailed = "op-failed";
inline constexpr std::string_view kNetOffline = "net-offline";
inline constexpr std::string_view kMenuCommand = "menu-command";
inline constexpr std::string_view kDraftFlush = "draft-flush";
inline constexpr std::string_view kNotificationActivated = "notification-activated";

// Log target of the workers' event sends: the shell's own, at the root
// (the set_net command logs under its module's target instead).
inline constexpr std::string_view kLogTarget = "larkspur_lib";

// {"account","threadIds","invalidateAll","labelsChanged","source"}
struct ThreadsChangedEvent {
    std::string account;
    std::vector<std::string> thread_ids;
    bool invalidate_all = false;
    bool labels_changed = false;
    std::string source = "periodic";
};
void to_json(Json& j, const ThreadsChangedEvent& e);

// {"account","opId"}
struct OperationCompletedEvent {
    std::string account;
    std::int64_t op_id = 0;
};
void to_json(Json& j, const OperationCompletedEvent& e);

// {"account","opId","error"}
struct OperationFailedEvent {
    std::string account;
    std::int64_t op_id = 0;
    std::string error;
};
void to_json(Json& j, const OperationFailedEvent& e);

// Compact JSON text of a payload.
std::string compact(const Json& j);

// The dock badge first (so it shows the new total when the page hears of
// the change), then "threads:changed" to "main" with source "periodic".
void emit_threads_changed(AppHandle& app, const state::AppState& state,
                          const core::sync::history::AccountSyncChange& change);

// The network report: stores "net:offline" (core::store::net_state::record:
// "1"/"0", waking every retryable queued operation when the stored flag was
// exactly "1" and the network is back), then sends "net-offline" to "main"
// on every call. The store half is skipped silently when no connection can
// be had; store errors are ignored. A failed send is logged at WARN "net-offline event"
// under `log_target` with the field `error_field` ("emit_error" for the
// workers; the set_net command uses its own target and "err").
void publish_network_state(AppHandle& app, const state::AppState& state, bool offline,
                           std::string_view log_target = kLogTarget, std::string_view error_field = "emit_error");

// The same for the Gmail clients' word as each request goes (the
// `on_reachability` of their options): stores and sends only when the
// stored state changes (core::store::net_state::change), so the page hears
// of a lost network at the first failed request, not after the retries.
void report_reachability(AppHandle& app, const state::AppState& state, bool offline);

// Options for a Gmail client a command makes for the page's own request
// (opening a thread online): it reports the network as the workers' clients
// do, so a user who opens a thread while Google is unreachable sees the
// offline state at the first failed request, not after the retries.
core::gmail::client::ClientOptions reporting_gmail_options(AppHandle& app, const state::AppState& state,
                                                           std::stop_token stop);

}  // namespace commands::events
