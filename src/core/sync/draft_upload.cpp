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

// One dirty draft's turn, its account lock held by the caller: a draft
// that may be uploaded and is not waiting out a back-off is built, created
// or updated in Gmail, and the outcome booked.
class DraftUpload {
public:
    DraftUpload(const ConnectionPool& pool, const drafts::DirtyDraft& entry, std::int64_t now, DrainReport& report)
        : pool_(pool),
          account_(entry.account_id),
          draft_(entry.draft),
          generation_(entry.generation),
          now_(now),
          report_(report),
          backoff_key_(upload_backoff_key(account_, draft_.local_id)),
          thread_(draft_.thread_id) {}

    [[nodiscard]] StepResult run(const SessionFactory& session_factory) {
        if (!QY_TRY(eligible())) return {};
        backoff_ = QY_TRY(backoff_of(pool_, backoff_key_));
        if (backoff_ && now_ < backoff_->next && backoff_->generation == generation_) return {};
        auto client = session_factory(account_);
        if (!client) return {};
        const auto raw = QY_TRY(message());
        if (!raw) return {};
        auto uploaded = QY_TRY(send(*client, *raw));
        if (!uploaded) return {};
        if (!*uploaded) return after_failure(uploaded->error());
        return after_success(*client, **uploaded);
    }

private:
    // A discarded draft, or one whose send is queued, is not uploaded.
    [[nodiscard]] core::store::Result<bool> eligible() const {
        return store_step(pool_, [&](Connection& conn) -> core::store::Result<bool> {
            if (!discard::require_editable(conn, account_, draft_.local_id)) return false;
            return !QY_TRY(core::store::queue::has_dedupe_key(conn, account_, "send:" + draft_.local_id));
        });
    }

    // The message to upload, none yet for a draft that cannot be built (a
    // header the builder refuses), which waits silently for the next save.
    // One whose parts the store fails to give (staged attachments missing,
    // unreadable or too large) is logged and waits on the growing schedule.
    [[nodiscard]] core::store::Result<std::optional<std::string>> message() {
        std::optional<core::store::StoreError> unreadable;
        std::optional<std::string> raw;
        {
            auto conn = pool_.get();
            if (!conn) return std::unexpected(std::move(conn.error()));
            auto mail = core::compose::outgoing_from_draft(**conn, account_, draft_);
            if (!mail) unreadable = std::move(mail.error());
            else if (auto built = core::mime::build::build_draft_raw(*mail)) raw = std::move(*built);
        }
        if (unreadable) {
            LOG_WARN("draft not uploaded: its message could not be read from the store",
                     {{"account", account_}, {"local_draft_id", draft_.local_id}, {"err", log_kind(*unreadable)}});
            QY_TRY_VOID(back_off());
        }
        return raw;
    }

    // Gmail's answer, or none when no request was made: the creation of a
    // draft whose earlier creation is still journalled.
    [[nodiscard]] core::store::Result<std::optional<core::gmail::client::Result<std::string>>> send(
        const GmailClient& client, const std::string& raw) {
        if (const auto& previous = draft_.remote_draft_id) {
            report_.attempted = true;
            return with_thread_fallback([&] { return client.update_draft(*previous, raw, thread_); });
        }
        // The journal row goes in before the creation is sent; while it
        // exists no further creation is attempted for this draft (and no
        // request is made, so the cycle has not used Gmail for it). Refused
        // for its thread, the draft was not created: the row stands for the
        // one creation made without it.
        const auto inserted = QY_TRY(store_step(
            pool_, [&](Connection& conn) { return journal::add(conn, account_, draft_.local_id, generation_); }));
        if (inserted == 0) return std::nullopt;
        report_.attempted = true;
        return with_thread_fallback([&] { return client.create_draft(raw, thread_); });
    }

    template <class F>
    core::gmail::client::Result<std::string> with_thread_fallback(F request) {
        auto uploaded = request();
        if (!uploaded && refused_for_its_thread(uploaded.error(), thread_)) {
            thread_.reset();
            uploaded = request();
        }
        return uploaded;
    }

    [[nodiscard]] StepResult after_failure(const GmailError& e) {
        if (e.is_offline()) report_.offline = true;
        if (const auto& previous = draft_.remote_draft_id) {
            // The Gmail copy is gone: forget it, so the next cycle creates one.
            if (!e.is_not_found()) return e.is_offline() ? StepResult{} : back_off();
            QY_TRY_VOID(store_step(pool_, [&](Connection& conn) {
                return drafts::clear_remote_if_generation(conn, account_, draft_.local_id, *previous, generation_);
            }));
            return {};
        }
        // Gmail may hold the draft: the journal row stays for reconciliation,
        // whose searches start from now.
        if (e.is_outcome_uncertain())
            return store_backoff(pool_, creation_check_key(account_, draft_.local_id),
                                 {now_, now_ + kUnknownFirstCheckMs, std::nullopt});
        QY_TRY_VOID(delete_journal_row(pool_, account_, draft_.local_id));
        return e.is_offline() ? StepResult{} : back_off();
    }

    [[nodiscard]] StepResult after_success(const GmailClient& client, const std::string& remote_id) {
        const std::string& local_id = draft_.local_id;
        if (backoff_) QY_TRY_VOID(forget(pool_, backoff_key_));
        // Gmail took it only without the thread: the draft no longer names it
        // (where a save has not named it again), so its send does not either.
        if (!thread_ && draft_.thread_id)
            QY_TRY_VOID(store_step(pool_, [&](Connection& conn) {
                return core::store::sync_rows::clear_draft_thread(conn, account_, local_id, *draft_.thread_id);
            }));
        const auto& previous = draft_.remote_draft_id;
        const auto outcome = QY_TRY(store_step(pool_, [&](Connection& conn) {
            return drafts::set_remote_if_generation(conn, account_, local_id, remote_id, generation_,
                                                    previous ? std::optional<std::string_view>(*previous) : std::nullopt);
        }));
        if (outcome == DraftRemoteOutcome::Missing || outcome == DraftRemoteOutcome::Conflict)
            QY_TRY_VOID(dispose_superseded(pool_, client, account_, local_id, remote_id, report_));
        return delete_journal_row(pool_, account_, local_id);
    }

    // The next try on the growing schedule, unless the draft is saved again.
    [[nodiscard]] StepResult back_off() const {
        return store_backoff(pool_, backoff_key_, backoff_after_failure(backoff_, now_, generation_));
    }

    const ConnectionPool& pool_;
    const std::string& account_;
    const drafts::DraftRow& draft_;
    const std::int64_t generation_;
    const std::int64_t now_;
    DrainReport& report_;
    const std::string backoff_key_;
    std::optional<Backoff> backoff_;
    // The thread the draft is sent with; dropped when Gmail refuses it.
    std::optional<std::string> thread_;
};

// Phase 3: the dirty drafts, created or updated in Gmail.
[[nodiscard]] StepResult upload_dirty(const ConnectionPool& pool, AccountSyncCoordinator& locks,
                                      const SessionFactory& session_factory, std::int64_t now, DrainReport& report) {
    const auto dirty = QY_TRY(store_step(pool, [](Connection& conn) { return drafts::list_dirty(conn); }));
    for (const auto& entry : dirty) {
        auto guard = locks.try_lock(entry.account_id);
        if (!guard) continue;
        QY_TRY_VOID(DraftUpload(pool, entry, now, report).run(session_factory));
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
