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
#include "core/store/drafts.h"
#include "core/store/queue.h"
#include "core/sync/draft_recovery.h"
#include "core/sync/scheduler.h"
#include "core/sync/store_step.h"
#include "core/json.h"
#include "core/text.h"
#include "logging.h"

namespace core::sync::scheduler {
namespace {

constexpr std::string_view kLogTarget = "larkspur_lib::core::sync::scheduler";

namespace discard = core::store::draft_discard;
namespace drafts = core::store::drafts;
using core::store::Connection;
using core::store::drafts::DraftRemoteOutcome;
using core::sync::store_step;

[[nodiscard]] StepResult delete_journal_row(const ConnectionPool& pool, std::string_view account,
                                            std::string_view local_id) {
    return store_step(pool, [&](Connection& conn) -> core::store::Result<void> {
        QY_TRY_VOID(conn.execute("DELETE FROM draft_creates WHERE account_id=?1 AND local_id=?2", account, local_id));
        return {};
    });
}

// Phase 1: the Gmail copies that discarded drafts left behind.
[[nodiscard]] StepResult delete_discarded(const ConnectionPool& pool, AccountSyncCoordinator& locks,
                                          const SessionFactory& session_factory, DrainReport& report,
                                          std::stop_token stop) {
    const auto tombstones = QY_TRY(store_step(pool, [](Connection& conn) { return discard::pending(conn); }));
    for (const auto& t : tombstones) {
        auto guard = locks.lock_at_hand_over(t.account_id, stop);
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
        } else if (deleted.error().is_offline()) {
            report.offline = true;
        }
    }
    return {};
}

// The search schedule of an uncertain creation: since when, and when next.
struct CreationCheck {
    std::int64_t since = 0;
    std::int64_t next = 0;
};

[[nodiscard]] core::store::Result<std::optional<CreationCheck>> read_check(Connection& conn, std::string_view account,
                                                                          std::string_view local_id) {
    const auto text = QY_TRY(core::store::get_kv(conn, creation_check_key(account, local_id)));
    if (!text) return std::optional<CreationCheck>{};
    const auto comma = text->find(',');
    if (comma == std::string::npos) return std::optional<CreationCheck>{};
    const auto since = core::text::parse_int64(std::string_view(*text).substr(0, comma));
    const auto next = core::text::parse_int64(std::string_view(*text).substr(comma + 1));
    if (!since || !next) return std::optional<CreationCheck>{};
    return std::optional<CreationCheck>(CreationCheck{*since, *next});
}

[[nodiscard]] StepResult write_check(const ConnectionPool& pool, std::string_view account, std::string_view local_id,
                                     CreationCheck check) {
    return store_step(pool, [&](Connection& conn) {
        return core::store::set_kv(conn, creation_check_key(account, local_id),
                                   std::to_string(check.since) + "," + std::to_string(check.next));
    });
}

[[nodiscard]] StepResult forget_check(const ConnectionPool& pool, std::string_view account,
                                      std::string_view local_id) {
    return store_step(pool,
                      [&](Connection& conn) { return core::store::delete_kv(conn, creation_check_key(account, local_id)); });
}

// Phase 2: creations whose outcome was left uncertain, each searched for on
// the growing schedule; one still not found at the window's end loses its
// journal row, so phase 3 creates the draft again.
[[nodiscard]] StepResult reconcile_creations(const ConnectionPool& pool, AccountSyncCoordinator& locks,
                                             const SessionFactory& session_factory, std::int64_t now,
                                             DrainReport& report, std::stop_token stop) {
    const auto rows = QY_TRY(store_step(pool, [](Connection& conn) { return draft_recovery::pending(conn); }));
    for (const auto& row : rows) {
        auto check = QY_TRY(store_step(pool, [&](Connection& conn) { return read_check(conn, row.account_id, row.local_id); }));
        if (!check || check->since > now) check = CreationCheck{now, now};  // journalled without a note
        if (now < check->next) continue;
        auto guard = locks.lock_at_hand_over(row.account_id, stop);
        if (!guard) continue;
        auto client = session_factory(row.account_id);
        if (!client) continue;
        report.attempted = true;
        draft_recovery::ReconcileInfo info;
        if (auto r = draft_recovery::reconcile(*client, pool, row.account_id, row.local_id, row.generation, &info); !r)
            LOG_WARN("draft create reconciliation deferred", {{"err", r.error()}});
        if (info.offline) report.offline = true;
        if (info.settled) {
            QY_TRY_VOID(forget_check(pool, row.account_id, row.local_id));
            continue;
        }
        if (!info.offline && now - check->since >= kSearchWindowMs) {
            // Gmail holds no draft of that creation: it never happened.
            QY_TRY_VOID(delete_journal_row(pool, row.account_id, row.local_id));
            QY_TRY_VOID(forget_check(pool, row.account_id, row.local_id));
            LOG_INFO("draft creation not found in Gmail; creating it again", {{"account", row.account_id}});
            continue;
        }
        QY_TRY_VOID(write_check(pool, row.account_id, row.local_id, {check->since, next_search_at(check->since, now)}));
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
                                                               {"err", deleted.error().text()}});
    return {};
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

    auto client = session_factory(account);
    if (!client) return {};

    // A draft that cannot be built yet (no recipient, attachments too
    // large) waits silently for the next save.
    std::optional<std::string> raw;
    {
        auto conn = pool.get();
        if (!conn) return std::unexpected(conn.error().text());
        const auto mail = core::mime::build::outgoing_from_draft(**conn, account, draft);
        if (!mail) return {};
        auto built = core::mime::build::build_draft_raw(*mail);
        if (!built) return {};
        raw = std::move(*built);
    }
    report.attempted = true;

    const std::optional<std::string>& previous = draft.remote_draft_id;
    core::gmail::client::Result<std::string> uploaded = std::unexpected(GmailError::invalid(""));
    if (previous) {
        uploaded = client->update_draft(*previous, *raw, draft.thread_id);
    } else {
        // The journal row goes in before the creation is sent; while it
        // exists no further creation is attempted for this draft.
        const auto inserted = QY_TRY(store_step(pool, [&](Connection& conn) {
            return conn.execute(
                "INSERT OR IGNORE INTO draft_creates(account_id,local_id,generation) VALUES (?1,?2,?3)", account,
                local_id, generation);
        }));
        if (inserted == 0) return {};
        uploaded = client->create_draft(*raw, draft.thread_id);
    }

    if (!uploaded) {
        const GmailError& e = uploaded.error();
        if (e.is_offline()) report.offline = true;
        if (previous) {
            // The Gmail copy is gone: forget it, so the next cycle creates one.
            if (e.is_not_found())
                QY_TRY_VOID(store_step(pool, [&](Connection& conn) {
                    return drafts::clear_remote_if_generation(conn, account, local_id, *previous, generation);
                }));
            return {};
        }
        // Gmail may hold the draft: the journal row stays for reconciliation,
        // whose searches start from now.
        if (e.is_outcome_uncertain())
            return write_check(pool, account, local_id, {now, now + kUnknownFirstCheckMs});
        return delete_journal_row(pool, account, local_id);
    }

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
                                      const SessionFactory& session_factory, std::int64_t now, DrainReport& report,
                                      std::stop_token stop) {
    const auto dirty = QY_TRY(store_step(pool, [](Connection& conn) { return drafts::list_dirty(conn); }));
    for (const auto& entry : dirty) {
        auto guard = locks.lock_at_hand_over(entry.account_id, stop);
        if (!guard) continue;
        QY_TRY_VOID(upload_draft(pool, entry, session_factory, now, report));
    }
    return {};
}

}  // namespace

std::expected<DrainReport, std::string> sync_dirty_drafts(const ConnectionPool& pool, AccountSyncCoordinator& locks,
                                                          const SessionFactory& session_factory, const Clock& clock,
                                                          std::stop_token stop) {
    DrainReport report;
    const std::int64_t now = clock.now_ms();
    QY_TRY_VOID(delete_discarded(pool, locks, session_factory, report, stop));
    QY_TRY_VOID(reconcile_creations(pool, locks, session_factory, now, report, stop));
    QY_TRY_VOID(upload_dirty(pool, locks, session_factory, now, report, stop));
    return report;
}

std::string creation_check_key(std::string_view account, std::string_view local_id) {
    return "drafts:create-check:" + core::json::dump(core::json::Json::array({account, local_id}));
}

}  // namespace core::sync::scheduler
