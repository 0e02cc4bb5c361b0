// Thread list and synchronisation commands.
#include "commands/threads.h"

#include "commands/account_lock.h"
#include "commands/pools.h"
#include "core/store/mail_db.h"
#include "core/store/net_state.h"
#include "core/sync/initial.h"
#include "core/sync/warmup_backoff.h"
#include "logging.h"

namespace commands::threads {

namespace {
constexpr std::string_view kLogTarget = "larkspur_lib::commands::threads";
}  // namespace

void to_json(Json& j, const ThreadListResult& r) {
    j = Json::object();
    j["items"] = r.items;
    j["nextCursor"] = r.next_cursor ? Json(*r.next_cursor) : Json(nullptr);
}

void to_json(Json& j, const FetchMoreResult& r) {
    j = Json::object();
    j["added"] = r.added;
}

std::expected<ThreadListResult, std::string> threads_list(
    const state::AppState& state, std::string account, std::string label_id,
    std::optional<core::store::threads::ThreadListCursor> cursor, std::optional<std::uint32_t> limit) {
    const std::uint32_t n = limit.value_or(kDefaultListLimit);
    auto conn = connection(state);
    if (!conn) return std::unexpected(conn.error());
    auto rows = core::store::threads::list_threads(**conn, account, label_id, cursor, n);
    if (!rows) return std::unexpected(rows.error().text());
    ThreadListResult result;
    result.items = std::move(*rows);
    // A short page ends the list; a full one is followed by one more request.
    if (n != 0 && result.items.size() == n)
        result.next_cursor = core::store::threads::ThreadCursor{result.items.back().last_message_at,
                                                                result.items.back().id};
    return result;
}

std::expected<FetchMoreResult, std::string> threads_fetch_more(const state::AppState& state, std::stop_token stop,
                                                             std::string account, std::string label_id,
                                                             std::optional<bool> bootstrap_only) {
    auto opened = open_account(state, stop, account, kTaskCancelledText);
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto added = core::sync::initial::fetch_more(opened->client, state.pool, account, label_id,
                                                 bootstrap_only.value_or(false), state.clock);
    if (!added) {
        persist_quota_backoff(state, account, added.error());
        return std::unexpected(added.error().text());
    }
    return FetchMoreResult{static_cast<std::int64_t>(*added)};
}

Answer sync_now(AppHandle&, const state::AppState& state, std::stop_token stop, std::string account) {
    auto opened = open_account(state, stop, account, kTaskCancelledText);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return not_implemented();
}

Answer resync_full(AppHandle&, const state::AppState& state, std::stop_token stop, std::string account) {
    auto opened = open_account(state, stop, account, kTaskCancelledText);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return not_implemented();
}

void persist_quota_backoff(const state::AppState& state, std::string_view account,
                           const core::sync::initial::SyncError& error) {
    auto stored = core::sync::history::persist_warmup_backoff_for_error(state.pool, account, error,
                                                                        state.clock.now_ms());
    if (!stored)
        LOG_WARN("failed to persist Gmail quota backoff", {{"account", account}, {"err", stored.error()}});
    else if (*stored)
        LOG_WARN("Gmail quota reached; background warmup deferred", {{"account", account}});
}

bool notifications_enabled(const state::AppState& state) {
    auto conn = state.pool.get();
    if (!conn) return true;
    auto value = core::store::get_kv(**conn, "notify:enabled");
    return !(value && *value && **value == "0");
}

void set_net(AppHandle& app, const state::AppState& state, bool offline) {
    core::store::net_state::record(state.pool, offline);
    if (auto sent = app.emit("net-offline", EmitTarget::Main, offline ? "true" : "false"); !sent)
        LOG_WARN("net-offline event", {{"err", sent.error()}});
}

}  // namespace commands::threads
