// Scheduled rounds, body eviction, the active warm-up and the inbox prefetch.
#include "core/sync/rounds.h"
#include "core/sync/rounds_internal.h"

#include <algorithm>
#include <optional>
#include <variant>

#include "core/result.h"
#include "core/store/db.h"
#include "core/store/messages.h"
#include "core/store/net_state.h"
#include "core/store/queue.h"
#include "core/store/sync_rows.h"
#include "core/sync/full_sync.h"
#include "core/sync/sync_error.h"
#include "core/sync/thread.h"
#include "logging/logging.h"

namespace core::sync::history {

constexpr std::string_view kLogTarget = "larkspur_lib::core::sync::history";

namespace {

using core::store::ConnectionPool;

// What one round has seen so far.
struct Round {
    // The references are borrowed from the round's caller, so a Round must not outlive the call
    // that built it.
    const ConnectionPool& pool;
    const ChangeCallback& on_change;
    const Clock& clock;
    ScheduledSyncResult result;
    // Sticky for the whole round: one account failing offline sets it, and later accounts that
    // succeed do not clear it.
    bool offline = false;

    // The callback runs first because the push moves the change away; swapped, the listener would
    // see a moved-from account and thread list.
    void record(AccountSyncChange change) {
        if (on_change) on_change(change);
        result.changes.push_back(std::move(change));
    }

    // Offline failures mark the round, quota refusals hold the warm-up
    // back, anything else is a warning with the step's message.
    void classify(std::string_view account, const SyncError& error, std::string_view message) {
        // The offline test comes first, so an error of that kind never reaches the backoff. The
        // quota branch dereferences error.gmail() unchecked and so relies on is_rate_limited()
        // holding only for Gmail errors. A backoff that cannot be stored is ignored and does not
        // end the round.
        if (error.is_offline()) {
            offline = true;
        } else if (error.is_rate_limited()) {
            (void)record_warmup_backoff(pool, account, clock.now_ms(), error.gmail()->retry_after());
        } else {
            LOG_WARN(message, {{"account", account}, {"err", log_kind(error)}});
        }
    }
};

// Runs one account's steps while the caller holds its lock through `guard`. Nothing is returned:
// failures are classified or logged here, so one account's trouble leaves the loop free to go on
// to the next.
void sync_one(Round& round, const core::gmail::client::GmailClient& client, std::string_view account, bool warmup,
              core::sync::coordinator::Guard& guard) {
    auto outcome = sync_account(client, round.pool, account, round.clock);
    if (!outcome) return round.classify(account, outcome.error(), "account sync failed");

    // An expired history takes the full path and returns from it, so the label refresh and the
    // warm-up step below run only after an incremental sync.
    if (std::holds_alternative<HistoryExpired>(*outcome)) {
        // Sends, draft uploads and thread opens of the account go on between its steps.
        auto full = initial::sync_full_authoritative(client, round.pool, account, round.clock, guard.yielder());
        if (!full) return round.classify(account, full.error(), "full account sync failed");
        round.record(AccountSyncChange{std::string(account), {}, true, true});
        return;
    }

    auto& changes = std::get<Changes>(*outcome);
    for (auto& m : changes.new_mail) round.result.new_mail.push_back(std::move(m));
    // The emptiness test has to precede the move of thread_ids. An incremental sync that touched
    // no thread and invalidated nothing records no change here.
    if (changes.invalidate_all || !changes.thread_ids.empty())
        round.record(AccountSyncChange{std::string(account), std::move(changes.thread_ids), changes.invalidate_all,
                                       changes.invalidate_all});
    // With invalidate_all set, the change recorded above already carries both flags and the
    // refresh is skipped. A failed refresh is classified but does not keep the warm-up from
    // running.
    if (!changes.invalidate_all) {
        auto refreshed = refresh_label_definitions(client, round.pool, account);
        if (!refreshed) round.classify(account, refreshed.error(), "label definition refresh failed");
        else if (*refreshed) round.record(AccountSyncChange{std::string(account), {}, false, true});
    }
    // A warm-up failure is only logged, not classified, so it leaves the round's offline flag as
    // the sync steps set it.
    if (warmup) {
        auto step = warmup_account_once(client, round.pool, account, round.clock);
        if (!step) LOG_WARN("mailbox warmup failed", {{"account", account}, {"err", log_kind(step.error())}});
        else if (!step->deferred && step->changed) round.record(AccountSyncChange{std::string(account), {}, true, false});
    }
}

}  // namespace

// The write transaction is opened before the clearing, which runs on the same connection and
// therefore inside it. Returns what the clearing reported, and only once the commit has succeeded.
core::store::Result<std::int64_t> evict_old_bodies(core::store::Connection& conn, std::int64_t now_ms) {
    auto tx = QY_TRY(core::store::Transaction::immediate(conn));
    const std::int64_t cleared = QY_TRY(core::store::sync_rows::clear_bodies_before(conn, now_ms - kBodyRetentionMs));
    QY_TRY_VOID(tx.commit());
    return cleared;
}

namespace {
// One round over the accounts the selector accepts (active ones first):
// synchronisation, full re-synchronisation when the history expired, label
// refresh, optionally one warm-up step; then the network state. Fails only
// when the network state or the accounts cannot be read.
[[nodiscard]] core::store::Result<ScheduledSyncResult> sync_selected_accounts(const ConnectionPool& pool,
                                                                             AccountSyncCoordinator& locks,
                                                                             const SessionFactory& sessions,
                                                                             const ChangeCallback& on_change,
                                                                             const AccountSelector& select,
                                                                             bool warmup, const Clock& clock) {
    // Read before any account runs, because the end of the round overwrites the key. A missing
    // value counts as online.
    bool was_offline = false;
    {
        auto conn = QY_TRY(pool.get());
        const auto stored = QY_TRY(core::store::get_kv(*conn, core::store::keys::kNetOffline));
        was_offline = stored && *stored == "1";
    }
    // Best effort: a failure to get a connection or to evict is dropped and the round goes on. It
    // runs even when the selector accepts no account.
    if (auto conn = pool.get()) (void)evict_old_bodies(**conn, clock.now_ms());

    std::vector<core::store::accounts::Account> accounts;
    {
        auto conn = QY_TRY(pool.get());
        for (auto& a : QY_TRY(core::store::accounts::list_accounts(*conn)))
            if (select(a)) accounts.push_back(std::move(a));
    }
    // Stable, so accounts of equal standing keep their listed order: inactive A, active B,
    // inactive C becomes B, A, C.
    std::stable_sort(accounts.begin(), accounts.end(),
                     [](const auto& a, const auto& b) { return a.is_active && !b.is_active; });

    Round round{pool, on_change, clock, {}, false};
    bool attempted = false;
    for (const auto& account : accounts) {
        // Does not wait for a busy account. The guard lives for one iteration, so each account's
        // lock is released before the next is tried.
        auto guard = locks.try_lock(account.email);
        if (!guard) {
            LOG_DEBUG("skipping scheduled sync already in progress", {{"account", account.email}});
            // A busy active account ends the loop and asks for another round through run_again; a
            // busy inactive one is just passed over.
            if (account.is_active) {
                round.result.run_again = true;
                break;
            }
            continue;
        }
        // An account without a client does not count as attempted, so a round made up of such
        // accounts leaves the stored network state alone.
        auto client = sessions(account.email);
        if (!client) continue;
        attempted = true;
        sync_one(round, *client, account.email, warmup, *guard);
    }

    // Retryable rows are woken only on the change from offline to online. With "1" stored, a round
    // with an offline failure keeps "1" and wakes nothing; one without wakes them and stores "0",
    // even if accounts failed for other reasons.
    if (attempted) {
        if (auto conn = pool.get()) {
            if (was_offline && !round.offline) (void)core::store::queue::wake_retryable(**conn);
            (void)core::store::set_kv(**conn, core::store::keys::kNetOffline, round.offline ? "1" : "0");
        }
    }
    // With nothing attempted there is no new evidence, so the answer repeats the stored state.
    round.result.offline = attempted ? round.offline : was_offline;
    round.result.attempted = attempted;
    return std::move(round.result);
}
}  // namespace

core::store::Result<ScheduledSyncResult> sync_active_account(const ConnectionPool& pool,
                                                             AccountSyncCoordinator& locks,
                                                             const SessionFactory& sessions,
                                                             const ChangeCallback& on_change, const Clock& clock) {
    return sync_selected_accounts(pool, locks, sessions, on_change, [](const auto& a) { return a.is_active; }, false,
                                  clock);
}

// Passes true for warm-up, unlike the active round; the active account gets its warm-up from
// warmup_active_account.
core::store::Result<ScheduledSyncResult> sync_inactive_accounts(const ConnectionPool& pool,
                                                                AccountSyncCoordinator& locks,
                                                                const SessionFactory& sessions,
                                                                const ChangeCallback& on_change, const Clock& clock) {
    return sync_selected_accounts(pool, locks, sessions, on_change, [](const auto& a) { return !a.is_active; }, true,
                                  clock);
}

core::store::Result<std::optional<std::string>> first_active_account(const ConnectionPool& pool) {
    auto conn = QY_TRY(pool.get());
    for (auto& a : QY_TRY(core::store::accounts::list_accounts(*conn)))
        if (a.is_active) return std::move(a.email);
    return std::nullopt;
}

// True means the warm-up is deferred. False covers a step that ran without deferral, but also no
// active account, no client, or a stop while waiting for the lock. Unlike in a round, a failed
// step is returned to the caller.
Result<bool> warmup_active_account(const ConnectionPool& pool, AccountSyncCoordinator& locks,
                                   const SessionFactory& sessions, const ChangeCallback& on_change, const Clock& clock,
                                   std::stop_token stop) {
    const auto active = QY_TRY(first_active_account(pool));
    if (!active) return false;
    // Checked before the session and the lock are asked for, so a deferred account costs neither.
    if (QY_TRY(warmup_is_deferred(pool, *active, clock.now_ms()))) return true;
    auto client = sessions(*active);
    if (!client) return false;

    // Declared outside the block so that the lock is released before on_change runs below.
    std::expected<WarmupOutcome, SyncError> step = WarmupOutcome{};
    {
        auto guard = locks.lock(*active, stop, core::sync::coordinator::Priority::Background);
        if (!guard) return false;  // stopping
        step = warmup_account_once(*client, pool, *active, clock);
    }
    if (!step) return std::unexpected(std::move(step.error()));
    if (step->changed && on_change) on_change(AccountSyncChange{*active, {}, true, false});
    return step->deferred;
}

}  // namespace core::sync::history

namespace core::sync::thread {

constexpr std::string_view kLogTarget = "larkspur_lib::core::sync::thread";

namespace {

// Failures that concern the account, not the one thread: the prefetch ends.
bool ends_prefetch(const initial::SyncError& e) {
    const auto* g = e.gmail();
    if (!g) return false;
    using K = core::gmail::error::GmailError::Kind;
    switch (g->kind()) {
    case K::Unauthorized:
    case K::RateLimited:
    case K::Transport:
    case K::NotDispatched:
    case K::Auth:
        return true;
    case K::Http:
        return g->status() == 403;
    default:
        return false;
    }
}

}  // namespace

// Fetches candidates one at a time, taking the account's lock anew for each. Stopping and a
// deferred warm-up both end it as success; an error comes back only from the store or from a
// failure that ends_prefetch accepts.
std::expected<void, initial::SyncError> prefetch_recent_inbox(const core::gmail::client::GmailClient& client,
                                                              const core::store::ConnectionPool& pool,
                                                              coordinator::AccountSyncCoordinator& locks,
                                                              std::string_view account,
                                                              const std::filesystem::path& cache_root,
                                                              std::int64_t candidate_limit, std::size_t fetch_limit,
                                                              const Clock& clock, std::stop_token stop) {
    std::vector<std::string> candidates;
    {
        auto conn = QY_TRY(pool.get());
        candidates = QY_TRY(core::store::messages::recent_inbox_threads_needing_full(*conn, account, candidate_limit));
    }
    candidates = limit_prefetch_candidates(std::move(candidates), fetch_limit);

    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const std::string& thread_id = candidates[i];
        {
            // Held for one thread and released before the pause, so other work on the account can
            // get in between fetches.
            auto guard = locks.lock(account, stop, coordinator::Priority::Background);
            if (!guard) return {};  // stopping
            // Asked again for each thread, since a backoff may have been recorded while the lock
            // was free.
            if (QY_TRY(history::warmup_is_deferred(pool, account, clock.now_ms()))) return {};
            bool needs = false;
            {
                auto conn = QY_TRY(pool.get());
                // The candidates were listed without the lock, so another holder may have stored
                // this thread in full since; asking again under the lock avoids a second download.
                needs = QY_TRY(core::store::messages::thread_needs_full(*conn, account, thread_id));
            }
            if (needs) {
                auto fetched = fetch_full(client, pool, account, thread_id, cache_root);
                if (!fetched) {
                    if (ends_prefetch(fetched.error())) return std::unexpected(std::move(fetched.error()));
                    LOG_WARN("inbox body prefetch failed",
                             {{"account", account}, {"thread_id", thread_id}, {"err", log_kind(fetched.error())}});
                }
            }
        }
        // No pause follows the last candidate: three candidates make two pauses. A sleep that
        // answers false ends the prefetch without an error.
        if (i + 1 < candidates.size() && !clock.sleep_for(kPrefetchPause, stop)) return {};
    }
    return {};
}

}  // namespace core::sync::thread
