// The draft-upload cycle: Gmail copies of discarded drafts deleted, uncertain
// creations reconciled, dirty drafts created or updated in Gmail. Each item
// runs under its account's lock, which is only tried; each statement takes
// its own pooled connection and runs without an explicit transaction, the
// generation guard keeping a draft saved meanwhile dirty.
#include <optional>
#include <string>

#include "core/compose/outgoing.h"
#include "core/mime/build.h"
#include "core/result.h"
#include "core/store/draft_discard.h"
#include "core/store/draft_journal.h"
#include "core/store/drafts.h"
#include "core/store/queue.h"
#include "core/store/sync_rows.h"
#include "core/sync/draft_recovery.h"
#include "core/sync/scheduler.h"
#include "core/sync/store_step.h"
#include "core/sync/sync_error.h"
#include "core/json.h"
#include "core/text.h"
#include "logging/logging.h"

namespace core::sync::scheduler {
namespace {

constexpr std::string_view kLogTarget = "larkspur_lib::core::sync::scheduler";

namespace discard = core::store::draft_discard;
namespace drafts = core::store::drafts;
using core::store::Connection;
using core::store::drafts::DraftRemoteOutcome;
using core::sync::store_step;
namespace journal = core::store::draft_journal;

[[nodiscard]] StepResult delete_journal_row(const ConnectionPool& pool, std::string_view account,
                                            std::string_view local_id) {
    return store_step(pool, [&](Connection& conn) { return journal::remove(conn, account, local_id); });
}

[[nodiscard]] core::store::Result<std::optional<Backoff>> backoff_of(const ConnectionPool& pool,
                                                                     const std::string& key) {
    return store_step(pool, [&](Connection& conn) { return read_backoff(conn, key); });
}

[[nodiscard]] StepResult store_backoff(const ConnectionPool& pool, const std::string& key, const Backoff& b) {
    return store_step(pool, [&](Connection& conn) { return write_backoff(conn, key, b); });
}

[[nodiscard]] StepResult forget(const ConnectionPool& pool, const std::string& key) {
    return store_step(pool, [&](Connection& conn) { return core::store::delete_kv(conn, key); });
}

// Phase 1: the Gmail copies that discarded drafts left behind. A copy whose
// deletion keeps failing is tried on the growing schedule; without network
// it is tried at every cycle (nothing reaches Gmail).
[[nodiscard]] StepResult delete_discarded(const ConnectionPool& pool, AccountSyncCoordinator& locks,
                                          const SessionFactory& session_factory, std::int64_t now,
                                          DrainReport& report) {
    const auto tombstones = QY_TRY(store_step(pool, [](Connection& conn) { return discard::pending(conn); }));
    for (const auto& t : tombstones) {
        const std::string key = discard_backoff_key(t.account_id, t.local_id);
        const auto backoff = QY_TRY(backoff_of(pool, key));
        if (backoff && now < backoff->next) continue;
        auto guard = locks.try_lock(t.account_id);
        if (!guard) continue;
        const bool still = QY_TRY(store_step(
            pool, [&](Connection& conn) { return discard::is_pending(conn, t.account_id, t.local_id, t.remote_id); }));
        if (!still) continue;
        auto client = session_factory(t.account_id);
        if (!client) continue;
        report.attempted = true;
        auto deleted = client->delete_draft(t.remote_id);
        if (deleted || deleted.error().is_not_found()) {
            QY_TRY_VOID(store_step(
                pool, [&](Connection& conn) { return discard::complete(conn, t.account_id, t.local_id, t.remote_id); }));
            if (backoff) QY_TRY_VOID(forget(pool, key));
        } else if (deleted.error().is_offline()) {
            report.offline = true;
        } else {
            QY_TRY_VOID(store_backoff(pool, key, backoff_after_failure(backoff, now)));
        }
    }
    return {};
}

// Phase 2: creations whose outcome was left uncertain, each searched for on
// the growing schedule; one Gmail still holds no draft of when the window
// has passed loses its journal row, so phase 3 creates the draft again.
[[nodiscard]] StepResult reconcile_creations(const ConnectionPool& pool, AccountSyncCoordinator& locks,
                                             const SessionFactory& session_factory, std::int64_t now,
                                             DrainReport& report) {
    const auto rows = QY_TRY(store_step(pool, [](Connection& conn) { return draft_recovery::pending(conn); }));
    for (const auto& row : rows) {
        const std::string key = creation_check_key(row.account_id, row.local_id);
        auto check = QY_TRY(backoff_of(pool, key));
        if (!check || check->since > now) check = Backoff{now, now, std::nullopt};  // journalled without a note
        if (now < check->next) continue;
        auto guard = locks.try_lock(row.account_id);
        if (!guard) continue;
        auto client = session_factory(row.account_id);
        if (!client) continue;
        report.attempted = true;
        draft_recovery::ReconcileInfo info;
        if (auto r = draft_recovery::reconcile(*client, pool, row.account_id, row.local_id, row.generation, &info); !r)
            LOG_WARN("draft create reconciliation deferred", {{"err", log_kind(r.error())}});
        if (info.offline) report.offline = true;
        if (info.settled) {
            QY_TRY_VOID(forget(pool, key));
            continue;
        }
        // Only a search that completed and found nothing says the creation
        // never happened; a failed search or several matches wait on.
        if (info.none_found && now - check->since >= kSearchWindowMs) {
            QY_TRY_VOID(delete_journal_row(pool, row.account_id, row.local_id));
            QY_TRY_VOID(forget(pool, key));
            LOG_INFO("draft creation not found in Gmail; creating it again", {{"account", row.account_id}});
            continue;
        }
        QY_TRY_VOID(store_backoff(pool, key, {check->since, next_search_at(check->since, now), std::nullopt}));
    }
    return {};
}

// A Gmail draft that no local draft owns: handed to the tombstone when the
// draft was discarded, then deleted at once.
[[nodiscard]] StepResult dispose_superseded(const ConnectionPool& pool, const GmailClient& client,
                                            std::string_view account, std::string_view local_id,
                                            const std::string& remote_id, DrainReport& report) {
    QY_TRY_VOID(store_step(
        pool, [&](Connection& conn) { return discard::record_late_remote(conn, account, local_id, remote_id); }));
    auto deleted = client.delete_draft(remote_id);
    if (deleted || deleted.error().is_not_found())
        return store_step(pool, [&](Connection& conn) { return discard::complete(conn, account, local_id, remote_id); });
    if (deleted.error().is_offline()) report.offline = true;
    LOG_WARN("failed to clean up a superseded remote draft", {{"account", account},
                                                               {"local_draft_id", local_id},
                                                               {"remote_draft_id", remote_id},
                                                               {"err", log_kind(deleted.error())}});
    return {};
}

// A refusal that a request without the draft's thread may not meet: Gmail
// answers 400 for a thread it no longer holds.
bool refused_for_its_thread(const GmailError& e, const std::optional<std::string>& thread_id) {
    return thread_id && e.kind() == GmailError::Kind::Http && e.status() == 400;
}

// One dirty draft's turn, its account lock held by the caller.
[[nodiscard]] StepResult upload_draft(const ConnectionPool& pool, const drafts::DirtyDraft& entry,
                                      const SessionFactory& session_factory, std::int64_t now, DrainReport& report) {
    const std::string& account = entry.account_id;
    const drafts::DraftRow& draft = entry.draft;
    const std::string& local_id = draft.local_id;
    const std::int64_t generation = entry.generation;

    // A discarded draft, or one whose send is queued, is not uploaded.
    const auto eligible = QY_TRY(store_step(pool, [&](Connection& conn) -> core::store::Result<bool> {
        if (!discard::require_editable(conn, account, local_id)) return false;
        return !QY_TRY(core::store::queue::has_dedupe_key(conn, account, "send:" + local_id));
    }));
    if (!eligible) return {};

    // A draft whose uploads keep failing waits for its next turn on the
    // growing schedule, unless it was saved since.
    const std::string backoff_key = upload_backoff_key(account, local_id);
    const auto backoff = QY_TRY(backoff_of(pool, backoff_key));
    if (backoff && now < backoff->next && backoff->generation == generation) return {};

    auto client = session_factory(account);
    if (!client) return {};

    // A draft that cannot be built yet (no recipient, attachments too
    // large) waits silently for the next save.
    std::optional<std::string> raw;
    {
        auto conn = pool.get();
        if (!conn) return std::unexpected(std::move(conn.error()));
        const auto mail = core::compose::outgoing_from_draft(**conn, account, draft);
        if (!mail) return {};
        auto built = core::mime::build::build_draft_raw(*mail);
        if (!built) return {};
        raw = std::move(*built);
    }

    const std::optional<std::string>& previous = draft.remote_draft_id;
    std::optional<std::string> thread = draft.thread_id;
    core::gmail::client::Result<std::string> uploaded = std::unexpected(GmailError::invalid(""));
    if (previous) {
        report.attempted = true;
        uploaded = client->update_draft(*previous, *raw, thread);
        if (!uploaded && refused_for_its_thread(uploaded.error(), thread)) {
            thread.reset();
            uploaded = client->update_draft(*previous, *raw, thread);
        }
    } else {
        // The journal row goes in before the creation is sent; while it
        // exists no further creation is attempted for this draft (and no
        // request is made, so the cycle has not used Gmail for it).
        const auto inserted =
            QY_TRY(store_step(pool, [&](Connection& conn) { return journal::add(conn, account, local_id, generation); }));
        if (inserted == 0) return {};
        report.attempted = true;
        uploaded = client->create_draft(*raw, thread);
        // Refused, so not created: the journal row still stands for the one
        // creation made without the thread.
        if (!uploaded && refused_for_its_thread(uploaded.error(), thread)) {
            thread.reset();
            uploaded = client->create_draft(*raw, thread);
        }
    }

    if (!uploaded) {
        const GmailError& e = uploaded.error();
        if (e.is_offline()) report.offline = true;
        const auto back_off = [&]() -> StepResult {
            if (e.is_offline()) return {};
            return store_backoff(pool, backoff_key, backoff_after_failure(backoff, now, generation));
        };
        if (previous) {
            // The Gmail copy is gone: forget it, so the next cycle creates one.
            if (!e.is_not_found()) return back_off();
            QY_TRY_VOID(store_step(pool, [&](Connection& conn) {
                return drafts::clear_remote_if_generation(conn, account, local_id, *previous, generation);
            }));
            return {};
        }
        // Gmail may hold the draft: the journal row stays for reconciliation,
        // whose searches start from now.
        if (e.is_outcome_uncertain())
            return store_backoff(pool, creation_check_key(account, local_id),
                                 {now, now + kUnknownFirstCheckMs, std::nullopt});
        QY_TRY_VOID(delete_journal_row(pool, account, local_id));
        return back_off();
    }

    if (backoff) QY_TRY_VOID(forget(pool, backoff_key));
    // Gmail took it only without the thread: the draft no longer names it
    // (where a save has not named it again), so its send does not either.
    if (!thread && draft.thread_id)
        QY_TRY_VOID(store_step(pool, [&](Connection& conn) {
            return core::store::sync_rows::clear_draft_thread(conn, account, local_id, *draft.thread_id);
        }));
    const std::string& remote_id = *uploaded;
    const auto outcome = QY_TRY(store_step(pool, [&](Connection& conn) {
        return drafts::set_remote_if_generation(conn, account, local_id, remote_id, generation,
                                                previous ? std::optional<std::string_view>(*previous) : std::nullopt);
    }));
    if (outcome == DraftRemoteOutcome::Missing || outcome == DraftRemoteOutcome::Conflict)
        QY_TRY_VOID(dispose_superseded(pool, *client, account, local_id, remote_id, report));
    return delete_journal_row(pool, account, local_id);
}

// Phase 3: the dirty drafts, created or updated in Gmail.
[[nodiscard]] StepResult upload_dirty(const ConnectionPool& pool, AccountSyncCoordinator& locks,
                                      const SessionFactory& session_factory, std::int64_t now, DrainReport& report) {
    const auto dirty = QY_TRY(store_step(pool, [](Connection& conn) { return drafts::list_dirty(conn); }));
    for (const auto& entry : dirty) {
        auto guard = locks.try_lock(entry.account_id);
        if (!guard) continue;
        QY_TRY_VOID(upload_draft(pool, entry, session_factory, now, report));
    }
    return {};
}

}  // namespace

core::store::Result<DrainReport> sync_dirty_drafts(const ConnectionPool& pool, AccountSyncCoordinator& locks,
                                                   const SessionFactory& session_factory, const Clock& clock) {
    DrainReport report;
    const std::int64_t now = clock.now_ms();
    QY_TRY_VOID(delete_discarded(pool, locks, session_factory, now, report));
    QY_TRY_VOID(reconcile_creations(pool, locks, session_factory, now, report));
    QY_TRY_VOID(upload_dirty(pool, locks, session_factory, now, report));
    return report;
}

std::string creation_check_key(std::string_view account, std::string_view local_id) {
    return "drafts:create-check:" + core::json::dump(core::json::Json::array({account, local_id}));
}

std::string upload_backoff_key(std::string_view account, std::string_view local_id) {
    return "drafts:upload-backoff:" + core::json::dump(core::json::Json::array({account, local_id}));
}

std::string discard_backoff_key(std::string_view account, std::string_view local_id) {
    return "drafts:discard-backoff:" + core::json::dump(core::json::Json::array({account, local_id}));
}

}  // namespace core::sync::scheduler
