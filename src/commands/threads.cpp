// Thread list and synchronisation commands.
#include "commands/threads.h"
#include "commands/threads_internal.h"

#include <algorithm>
#include <set>

#include "commands/account_lock.h"
#include "commands/events.h"
#include "commands/notifications.h"
#include "commands/pools.h"
#include "commands/tray.h"
#include "core/mime/build.h"
#include "core/store/accounts.h"
#include "core/store/drafts.h"
#include "core/store/labels.h"
#include "core/store/mail_db.h"
#include "core/sync/full_sync.h"
#include "core/sync/history.h"
#include "core/sync/initial.h"
#include "core/sync/warmup_backoff.h"
#include "core/text.h"
#include "logging/logging.h"

namespace commands::threads {

namespace {
constexpr std::string_view kLogTarget = "larkspur_lib::commands::threads";

// The Gmail drafts uploaded from this application's drafts are listed
// beside them as "このアプリの下書き"; a thread whose every draft message is
// one of those is left out of the "DRAFT" rows, so each draft shows once.
[[nodiscard]] core::store::Result<void> drop_local_draft_threads(core::store::Connection& conn,
                                                                 std::string_view account,
                                                                 std::vector<core::store::threads::ThreadSummary>& rows) {
    const auto drafts = QY_TRY(core::store::drafts::list(conn, account));
    if (drafts.empty() || rows.empty()) return {};
    std::set<std::string> local;
    for (const auto& d : drafts) local.insert("<" + core::mime::build::message_id_for(d.draft.local_id) + ">");
    auto st = QY_TRY(conn.prepare(
        "SELECT m.message_id_header FROM messages m JOIN message_labels ml ON ml.account_id = m.account_id"
        " AND ml.message_id = m.id WHERE m.account_id = ?1 AND m.thread_id = ?2 AND ml.label_id = 'DRAFT'"));
    std::vector<core::store::threads::ThreadSummary> kept;
    kept.reserve(rows.size());
    for (auto& row : rows) {
        st.reset();
        QY_TRY_VOID(st.bind_all(account, row.id));
        bool any = false, all_local = true;
        while (QY_TRY(st.step())) {
            any = true;
            const auto header = st.opt_text(0);
            if (!header || !local.contains(std::string(core::text::trim_ascii(*header)))) all_local = false;
        }
        if (!any || !all_local) kept.push_back(std::move(row));
    }
    rows = std::move(kept);
    return {};
}
}  // namespace

void to_json(Json& j, const ThreadListResult& r) {
    j = Json::object();
    j["items"] = r.items;
    j["nextCursor"] = r.next_cursor ? Json(*r.next_cursor) : Json(nullptr);
}

void write_json(std::string& out, const ThreadListResult& r) {
    out += "{\"items\":[";
    for (std::size_t i = 0; i < r.items.size(); ++i) {
        if (i != 0) out += ',';
        core::store::threads::write_json(out, r.items[i]);
    }
    out += "],\"nextCursor\":";
    if (r.next_cursor) core::store::threads::write_json(out, *r.next_cursor);
    else out += "null";
    out += '}';
}

void to_json(Json& j, const FetchMoreResult& r) {
    j = Json::object();
    j["added"] = r.added;
}

Outcome<WrittenResult> threads_list(
    const state::AppState& state, std::string account, std::string label_id,
    std::optional<core::store::threads::ThreadListCursor> cursor, std::optional<std::uint32_t> limit,
    std::optional<std::vector<std::string>> thread_ids) {
    const std::uint32_t n = limit.value_or(kDefaultListLimit);
    core::store::threads::OnlyThreads only;
    if (thread_ids) only = std::span<const std::string>(*thread_ids);
    auto conn = connection(state);
    if (!conn) return std::unexpected(conn.error());
    WrittenResult out{std::string(Reply::kEnvelopeHead)};
    if (label_id == "DRAFT") {
        // Rows are dropped after the page is read (a draft list is short).
        auto rows = core::store::threads::list_threads(**conn, account, label_id, cursor, n, only);
        if (!rows) return std::unexpected(std::move(rows.error()));
        ThreadListResult result;
        result.items = std::move(*rows);
        // A short page ends the list; a full one is followed by one more request.
        if (n != 0 && result.items.size() == n)
            result.next_cursor = core::store::threads::ThreadCursor{result.items.back().last_message_at,
                                                                    result.items.back().id};
        if (auto dropped = drop_local_draft_threads(**conn, account, result.items); !dropped)
            return std::unexpected(std::move(dropped.error()));
        write_json(out.envelope, result);
    } else {
        // Rows run to about 600 bytes: one allocation for most pages (space
        // reserved and never written costs no memory).
        out.envelope.reserve(out.envelope.size() + 64 + std::size_t{std::min<std::uint32_t>(n, 20'000)} * 640);
        out.envelope += "{\"items\":";
        auto page = core::store::threads::write_thread_list(**conn, account, label_id, cursor, n, out.envelope, only);
        if (!page) return std::unexpected(std::move(page.error()));
        out.envelope += ",\"nextCursor\":";
        // A short page ends the list; a full one is followed by one more request.
        if (n != 0 && page->rows == n) core::store::threads::write_json(out.envelope, *page->last);
        else out.envelope += "null";
        out.envelope += '}';
    }
    out.envelope += '}';
    return out;
}

Outcome<FetchMoreResult> threads_fetch_more(const state::AppState& state, std::stop_token stop,
                                                             std::string account, std::string label_id,
                                                             std::optional<bool> bootstrap_only) {
    auto opened = open_account(state, stop, account, kTaskCancelledText);
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto added = core::sync::initial::fetch_more(opened->client, state.pool, account, label_id,
                                                 bootstrap_only.value_or(false), state.clock);
    if (!added) {
        persist_quota_backoff(state, account, added.error());
        return std::unexpected(std::move(added.error()));
    }
    return FetchMoreResult{static_cast<std::int64_t>(*added)};
}

namespace {

using core::sync::initial::SyncError;

// The account's label definitions and counts reloaded after an incremental
// step (which stores no labels of its own).
core::sync::initial::Result<void> refresh_labels(const state::AppState& state,
                                                 const core::gmail::client::GmailClient& client,
                                                 std::string_view account) {
    auto labels = QY_TRY(client.list_labels_with_counts());
    auto conn = QY_TRY(state.pool.get());
    QY_TRY(core::store::labels::refresh_label_definitions(*conn, account, labels));
    return {};
}

// The synchronisation of sync_now up to its finish: the count it answers.
core::sync::initial::Result<std::size_t> run_manual_sync(AppHandle& app, const state::AppState& state,
                                                         const core::gmail::client::GmailClient& client,
                                                         std::string_view account, core::sync::coordinator::Guard& guard,
                                                         std::stop_token stop) {
    namespace history = core::sync::history;
    std::optional<std::int64_t> history_id;
    {
        auto conn = QY_TRY(state.pool.get());
        history_id = QY_TRY(core::store::accounts::history_id(*conn, account));
    }
    if (!history_id || *history_id < 1) {
        // The first synchronisation stores the labels itself and announces
        // nothing; the announcement step still refreshes the badge.
        const auto stored = QY_TRY(core::sync::initial::sync_initial(client, state.pool, account, state.clock));
        notify_new_mail(app, state, {});
        return stored;
    }
    auto outcome = QY_TRY(history::sync_incremental(client, state.pool, account, *history_id, state.clock));
    if (std::holds_alternative<history::HistoryExpired>(outcome))
        // Gmail no longer knows the id: rebuild, handing the account over
        // between its steps. The rebuild reloads the labels and announces
        // nothing.
        return core::sync::initial::sync_full_authoritative(client, state.pool, account, state.clock,
                                                            guard.yielder(std::move(stop)));
    auto& changes = std::get<history::Changes>(outcome);
    const std::size_t touched = changes.thread_ids.size();
    notify_new_mail(app, state, std::move(changes.new_mail));
    if (auto labels = refresh_labels(state, client, account); !labels) {
        persist_quota_backoff(state, account, labels.error());
        LOG_WARN("manual label definition refresh failed",
                 {{"account", account}, {"err", core::sync::log_kind(labels.error())}});
    }
    return touched;
}

// What a failed synchronisation leaves: the quota back-off and the offline
// state after a failure on the way. The badge stays.
void record_failure(AppHandle& app, const state::AppState& state, std::string_view account, const SyncError& error) {
    persist_quota_backoff(state, account, error);
    if (error.is_offline()) set_net(app, state, true);
}

}  // namespace

Outcome<FetchMoreResult> sync_now(AppHandle& app, const state::AppState& state, BlockingPool& blocking,
                                  std::stop_token stop, std::string account) {
    // A synchronisation needs the session. One that waits for the keyring is
    // read again first, before the lock: the keyring may ask the user to
    // unlock it, and nothing of the account waits for that answer.
    if (state.waits_for_keyring(account)) {
        auto restored = blocking.run([&] { return state.restore_waiting_session(account); });
        if (!restored) return std::unexpected(std::move(restored.error().text));
        if (!*restored) return std::unexpected(std::move(restored->error()));
        if (**restored) LOG_INFO("session restored from the keyring", {{"account", account}});
    }
    auto opened = open_account(state, stop, account, kTaskCancelledText);
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto added = run_manual_sync(app, state, opened->client, account, opened->guard, stop);
    if (!added) {
        record_failure(app, state, account, added.error());
        return std::unexpected(std::move(added.error()));
    }
    set_net(app, state, false);
    LOG_INFO("sync_now finished", {{"account", account}, {"added", static_cast<std::int64_t>(*added)}});
    tray::refresh_unread(app, state.pool);
    return FetchMoreResult{static_cast<std::int64_t>(*added)};
}

Outcome<FetchMoreResult> resync_full(AppHandle& app, const state::AppState& state,
                                     std::stop_token stop, std::string account) {
    auto opened = open_account(state, stop, account, kTaskCancelledText);
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto stored = core::sync::initial::sync_full_authoritative(opened->client, state.pool, account, state.clock,
                                                               opened->guard.yielder(stop));
    if (!stored) {
        record_failure(app, state, account, stored.error());
        return std::unexpected(std::move(stored.error()));
    }
    set_net(app, state, false);
    tray::refresh_unread(app, state.pool);
    return FetchMoreResult{static_cast<std::int64_t>(*stored)};
}

void notify_new_mail(AppHandle& app, const state::AppState& state, std::vector<core::sync::history::NewMail> mail) {
    tray::refresh_unread(app, state.pool);
    if (mail.empty() || !notifications_enabled(state)) return;
    notifications::show(app, std::move(mail));
}

void persist_quota_backoff(const state::AppState& state, std::string_view account,
                           const core::sync::initial::SyncError& error) {
    auto stored = core::sync::history::persist_warmup_backoff_for_error(state.pool, account, error,
                                                                        state.clock.now_ms());
    if (!stored)
        LOG_WARN("failed to persist Gmail quota backoff",
                 {{"account", account}, {"err", core::sync::log_kind(stored.error())}});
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
    events::publish_network_state(app, state, offline, kLogTarget, "err");
}

}  // namespace commands::threads
