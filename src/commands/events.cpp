// The page's unrequested events and the network flag.
#include "commands/events.h"
#include "commands/events_internal.h"

#include "commands/tray.h"
#include "core/json.h"
#include "core/store/net_state.h"
#include "core/sync/sync_error.h"
#include "logging/logging.h"

namespace commands::events {

// The keys are the names the page reads, so they differ from the member names: thread_ids goes out
// as threadIds. Assigning an empty object first discards whatever j held, so only these five keys
// remain.
void to_json(Json& j, const ThreadsChangedEvent& e) {
    j = Json::object();
    j["account"] = e.account;
    j["threadIds"] = e.thread_ids;
    j["invalidateAll"] = e.invalidate_all;
    j["labelsChanged"] = e.labels_changed;
    j["source"] = e.source;
}

void to_json(Json& j, const OperationCompletedEvent& e) {
    j = Json::object();
    j["account"] = e.account;
    j["opId"] = e.op_id;
}

// opId goes out as a JSON number and error as a plain string.
void to_json(Json& j, const OperationFailedEvent& e) {
    j = Json::object();
    j["account"] = e.account;
    j["opId"] = e.op_id;
    j["error"] = e.error;
}

std::string compact(const Json& j) { return core::json::dump(j); }

namespace {

// A failed send of a worker's event: one WARN line, nothing else.
void send(AppHandle& app, std::string_view event, const Json& payload, std::string_view warn_message,
          std::string_view log_target = kLogTarget, std::string_view error_field = "emit_error") {
    // The failure comes back as a value and ends here: the log line takes only its log_kind, not
    // the payload, and callers get nothing to check.
    auto sent = app.emit(event, EmitTarget::Main, compact(payload));
    if (!sent)
        logging::detail::log(logging::Level::Warn, log_target, __FILE__, __LINE__, warn_message,
                             {{error_field, core::sync::log_kind(sent.error())}});
}

}  // namespace

void emit_threads_changed(AppHandle& app, const state::AppState& state,
                          const core::sync::history::AccountSyncChange& change) {
    tray::refresh_unread(app, state.pool);
    // source is left out of the braces, so it keeps its default, "periodic".
    const ThreadsChangedEvent event{change.account, change.thread_ids, change.invalidate_all, change.labels_changed};
    send(app, kThreadsChanged, Json(event), "threads:changed event");
}

void publish_network_state(AppHandle& app, const state::AppState& state, bool offline, std::string_view log_target,
                           std::string_view error_field) {
    core::store::net_state::record(state.pool, offline);
    // The payload is a bare true or false, not an object. It goes out whatever became of the store
    // step, whose outcome is not tested here.
    send(app, kNetOffline, Json(offline), "net-offline event", log_target, error_field);
}

void report_reachability(AppHandle& app, const state::AppState& state, bool offline) {
    // A false result ends the call without an event. From a stored online state, reports of
    // offline true, true, false therefore send two events, for the first and the third.
    if (!core::store::net_state::change(state.pool, offline)) return;
    send(app, kNetOffline, Json(offline), "net-offline event", kLogTarget, "emit_error");
}

core::gmail::client::ClientOptions reporting_gmail_options(AppHandle& app, const state::AppState& state,
                                                           std::stop_token stop) {
    auto options = state.gmail_options(std::move(stop));
    // The lambda keeps references, not copies, so app and state must outlive the returned options
    // and every client that holds the callback.
    options.on_reachability = [&app, &state](bool offline) { report_reachability(app, state, offline); };
    return options;
}

void emit_op_completed(AppHandle& app, const OperationCompletedEvent& event) {
    send(app, kOpCompleted, Json(event), "op-completed event");
}

void emit_op_failed(AppHandle& app, const OperationFailedEvent& event) {
    send(app, kOpFailed, Json(event), "op-failed event");
}

}  // namespace commands::events
