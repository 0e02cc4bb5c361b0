// The outbox cycle: unknown sends re-checked, sent rows finished, due rows
// dispatched. Each row's turn holds its account lock; each store step has
// its own pooled connection, never kept across a Gmail request.
#include "core/sync/scheduler.h"
#include "core/sync/scheduler_internal.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "core/json.h"
#include "core/result.h"
#include "core/sentences.h"
#include "core/store/drafts.h"
#include "core/store/outbox_rows.h"
#include "core/sync/queue_ops.h"
#include "core/sync/store_step.h"
#include "core/sync/sync_error.h"
#include "core/text.h"
#include "logging/logging.h"

namespace core::sync::scheduler {
namespace {

constexpr std::string_view kLogTarget = "larkspur_lib::core::sync::scheduler";

namespace sq = core::store::queue;
namespace rows = core::store::outbox_rows;
using core::store::Connection;
using core::records::queue::Op;
using core::records::queue::SendMail;

using core::sync::store_step;

// Defined further down, next to the steps they serve.
std::string cleanup_backoff_key(std::int64_t op_id);
bool is_permanent_failure(const GmailError& e);
sq::Failure failure_of(const GmailError& e, std::int64_t attempts);
bool makes_no_request(const core::records::queue::Op& op);
[[nodiscard]] StepResult mark_fail(const ConnectionPool& pool, std::string_view account, std::int64_t op_id,
                                   std::string_view error_text, std::int64_t now, bool may_have_remote_effect,
                                   const OnFailed& on_failed, sq::Failure how);
[[nodiscard]] StepResult reconcile_unknown(const ConnectionPool& pool, AccountSyncCoordinator& locks, std::int64_t now,
                                           const SessionFactory& session_factory, const OnFailed& on_failed,
                                           DrainReport& report, std::stop_token stop);
[[nodiscard]] StepResult finish_sent(const ConnectionPool& pool, AccountSyncCoordinator& locks, std::int64_t now,
                                     const SessionFactory& session_factory, DrainReport& report,
                                     std::stop_token stop);

[[nodiscard]] StepResult set_reconciled(const ConnectionPool& pool, std::int64_t id) {
    return store_step(pool, [&](Connection& conn) -> core::store::Result<void> {
        QY_TRY_VOID(rows::set_reconciled(conn, id));
        return core::store::delete_kv(conn, cleanup_backoff_key(id));
    });
}

// Not guarded by the state: a send Gmail has is sent, whatever the row
// went through meanwhile. False when the row is gone (the user discarded
// it meanwhile and has its draft back).
[[nodiscard]] core::store::Result<bool> set_sent(const ConnectionPool& pool, std::int64_t id,
                                                        std::string_view remote_id) {
    return store_step(pool, [&](Connection& conn) -> core::store::Result<bool> {
        return QY_TRY(rows::set_sent(conn, id, remote_id)) == 1;
    });
}

// Only while still unknown: a row the user settled meanwhile is left alone.
[[nodiscard]] StepResult postpone_unknown(const ConnectionPool& pool, std::int64_t id, std::int64_t at) {
    return store_step(pool, [&](Connection& conn) { return rows::postpone_unknown(conn, id, at); });
}

// Ends an unknown send as not delivered, only while still unknown.
[[nodiscard]] core::store::Result<bool> unknown_to_failed(const ConnectionPool& pool, std::int64_t id,
                                                                 std::string_view text) {
    return store_step(pool, [&](Connection& conn) -> core::store::Result<bool> {
        const auto n = QY_TRY(rows::unknown_to_failed(conn, id, text));
        QY_TRY_VOID(core::store::delete_kv(conn, sq::unknown_since_key(id)));
        return n == 1;
    });
}

// When the send became unknown; the first search notes it for rows made
// unknown without a note (start-up recovery, an older store).
[[nodiscard]] core::store::Result<std::int64_t> unknown_since(const ConnectionPool& pool, std::int64_t id,
                                                                     std::int64_t now) {
    return store_step(pool, [&](Connection& conn) -> core::store::Result<std::int64_t> {
        const auto key = sq::unknown_since_key(id);
        if (const auto text = QY_TRY(core::store::get_kv(conn, key)))
            if (const auto v = core::text::parse_int64(*text); v && *v <= now) return *v;
        QY_TRY_VOID(core::store::set_kv(conn, key, std::to_string(now)));
        return now;
    });
}

// Claims a pending row for this turn. False when undo, discard or another
// change got there first.
[[nodiscard]] core::store::Result<bool> mark_dispatching(const ConnectionPool& pool, std::int64_t id) {
    return store_step(pool, [&](Connection& conn) -> core::store::Result<bool> {
        // A label operation may change Gmail from here on, so undo and
        // discard are closed and its unread delta is no longer verified.
        return QY_TRY(rows::claim_pending(conn, id)) == 1;
    });
}

// Runs the clean-up and records its outcome for a row in "sent": one not
// done yet is tried again on the growing schedule.
[[nodiscard]] StepResult clean_up_and_settle(const ConnectionPool& pool, const QueueRow& row, const GmailClient& client,
                                             const Op& op, std::int64_t now, DrainReport& report) {
    const auto cleanup = cleanup_sent_draft(pool, row.account_id, client, op, report);
    if (!cleanup) return std::unexpected(cleanup.error());
    if (*cleanup == Cleanup::Done) return set_reconciled(pool, row.id);
    return store_step(pool, [&](Connection& conn) -> core::store::Result<void> {
        const auto key = cleanup_backoff_key(row.id);
        const auto next = backoff_after_failure(QY_TRY(read_backoff(conn, key)), now);
        QY_TRY_VOID(write_backoff(conn, key, next));
        return rows::postpone_sent(conn, row.id, next.next);
    });
}

bool is_allowed_atom_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view(".!#$%&'*+/=?^_`~-").find(c) != std::string_view::npos;
}

// One due row's turn, the account lock held by the caller.
[[nodiscard]] StepResult dispatch_row(const ConnectionPool& pool, const QueueRow& row, std::int64_t now,
                                      const SessionFactory& session_factory, const OnFailed& on_failed,
                                      DrainReport& report) {
    const auto op = Op::from_json(row.payload);
    if (op) {
        if (QY_TRY(store_step(pool, [&](Connection& conn) { return has_older_overlap(conn, row, *op); }))) return {};
        if (makes_no_request(*op)) {
            // Nothing to tell Gmail: the row is done without being claimed,
            // guarded by its state like the claim (undo may have taken it).
            const bool gone =
                QY_TRY(store_step(pool, [&](Connection& conn) { return sq::delete_pending(conn, row.id); }));
            if (gone && row.attempts >= kAnnounceAfterAttempts) report.completed.push_back({row.account_id, row.id});
            return {};
        }
    }
    auto client = session_factory(row.account_id);
    // The keyring holds the account's token but cannot give it now: the row
    // waits untouched, as for a busy account, until the session is back.
    if (!client && client.error().kind() == core::auth::AuthError::Kind::KeychainUnavailable) {
        LOG_DEBUG(kWaitingForKeyringText, {{"account", row.account_id}, {"op_id", row.id}});
        return {};
    }
    if (!QY_TRY(mark_dispatching(pool, row.id))) return {};
    if (!op)
        return mark_fail(pool, row.account_id, row.id, op.error().message, now, row.may_have_remote_effect, on_failed,
                         {.final = true});

    if (!client)
        return mark_fail(pool, row.account_id, row.id, client.error().text(), now, row.may_have_remote_effect, on_failed,
                         failure_of(GmailError(client.error()), row.attempts));

    report.attempted = true;
    auto sent = send_op(*client, *op);
    if (!sent) {
        const GmailError& e = sent.error().error;
        if (e.is_offline()) report.offline = true;
        if (op->is_send() && e.is_outcome_uncertain()) {
            // Gmail may hold the mail: it is never sent again, only searched for.
            const std::string text = unknown_outcome_text(e.text());
            QY_TRY_VOID(store_step(pool, [&](Connection& conn) -> core::store::Result<void> {
                auto tx = QY_TRY(core::store::Transaction::immediate(conn));
                QY_TRY_VOID(rows::set_unknown(conn, row.id, text, now + kUnknownFirstCheckMs));
                QY_TRY_VOID(core::store::set_kv(conn, sq::unknown_since_key(row.id), std::to_string(now)));
                return tx.commit();
            }));
            on_failed(row.account_id, row.id, text);
            return {};
        }
        return mark_fail(pool, row.account_id, row.id, e.text(), now,
                         row.may_have_remote_effect || sent.error().outcome_uncertain, on_failed,
                         failure_of(e, row.attempts));
    }

    if (!op->is_send()) {
        QY_TRY_VOID(store_step(pool, [&](Connection& conn) { return rows::remove(conn, row.id); }));
        if (row.attempts >= kAnnounceAfterAttempts) report.completed.push_back({row.account_id, row.id});
        return {};
    }
    QY_TRY_VOID(set_sent(pool, row.id, sent->value_or(std::string())));
    if (row.attempts >= kAnnounceAfterAttempts) report.completed.push_back({row.account_id, row.id});
    return clean_up_and_settle(pool, row, *client, *op, now, report);
}

[[nodiscard]] StepResult dispatch_due(const ConnectionPool& pool, AccountSyncCoordinator& locks, std::int64_t now,
                                      const SessionFactory& session_factory, const OnFailed& on_failed,
                                      DrainReport& report, std::stop_token stop) {
    const auto rows = QY_TRY(store_step(pool, [&](Connection& conn) { return sq::list_due(conn, now); }));
    for (const auto& row : rows) {
        // A stop starts no further operation; the one already sent may still
        // finish.
        if (stop.stop_requested()) break;
        auto guard = locks.try_lock(row.account_id);
        if (!guard) {
            LOG_DEBUG(kDeferringText, {{"account", row.account_id}, {"op_id", row.id}});
            continue;
        }
        QY_TRY_VOID(dispatch_row(pool, row, now, session_factory, on_failed, report));
    }
    return {};
}

// One unknown row's turn, the account lock held by the caller.
[[nodiscard]] StepResult recheck_row(const ConnectionPool& pool, const QueueRow& row, std::int64_t now,
                                     const SessionFactory& session_factory, const OnFailed& on_failed,
                                     DrainReport& report) {
    // A row that cannot be searched for has nothing to wait for: it ends
    // as failed at once, its draft kept.
    const auto end_failed = [&](std::string_view text) -> StepResult {
        if (QY_TRY(unknown_to_failed(pool, row.id, text))) on_failed(row.account_id, row.id, text);
        return {};
    };
    const auto op = Op::from_json(row.payload);
    if (!op) return end_failed(op.error().message);
    const auto* send = std::get_if<SendMail>(&op->value);
    if (!send || !send->message_id || !searchable_message_id(*send->message_id))
        return end_failed(sentence(Sentence::SendNoMessageId));
    const std::int64_t since = QY_TRY(unknown_since(pool, row.id, now));
    const auto next = next_search_at(since, now, kUnknownSendWindowMs);
    auto client = session_factory(row.account_id);
    if (!client) {
        // Signed out: nothing will search for it, so it ends with its window
        // (a session missing for want of network waits for the network).
        const GmailError e(client.error());
        if (!e.is_unsent() && !e.is_offline() && now - since >= kUnknownSendWindowMs)
            return end_failed(sentence(Sentence::SendSignedOutUnknown));
        return postpone_unknown(pool, row.id, next);
    }

    report.attempted = true;
    const auto page = client->search_threads(sent_search_query(*send->message_id), std::nullopt, 1);
    if (!page) {
        if (page.error().is_offline()) report.offline = true;
        return postpone_unknown(pool, row.id, next);
    }
    if (page->threads.empty()) {
        // Gmail indexes a sent message within minutes: none by the window's
        // end means it never arrived.
        if (now - since >= kUnknownSendWindowMs) return end_failed(sentence(Sentence::SendNotDelivered));
        return postpone_unknown(pool, row.id, next);
    }

    const bool still_queued = QY_TRY(set_sent(pool, row.id, page->threads.front().id));
    QY_TRY_VOID(store_step(pool, [&](Connection& conn) { return core::store::delete_kv(conn, sq::unknown_since_key(row.id)); }));
    if (!still_queued) return {};  // the draft handed back stays the user's
    report.completed.push_back({row.account_id, row.id});
    return clean_up_and_settle(pool, row, *client, *op, now, report);
}

}  // namespace

// ---- Report and callbacks ----------------------------------------------

SessionFactory make_session_factory(SessionLookup lookup, std::shared_ptr<core::http::Client> http,
                                    core::gmail::client::ClientOptions options) {
    return [lookup = std::move(lookup), http = std::move(http),
            options = std::move(options)](std::string_view account) -> std::expected<GmailClient, core::auth::AuthError> {
        auto session = lookup(account);
        if (!session) return std::unexpected(std::move(session.error()));
        return GmailClient(http, std::move(*session), options);
    };
}

OnFailed make_on_failed(EmitMain emit, FailureKeys keys_of) {
    return [emit = std::move(emit), keys_of = std::move(keys_of)](std::string_view account, std::int64_t op_id,
                                                                  std::string_view error) {
        core::json::OrderedJson payload;
        payload["account"] = account;
        payload["opId"] = op_id;
        payload["error"] = error;
        if (keys_of)
            for (auto& [key, value] : keys_of(error)) payload[key] = std::move(value);
        // Texts come from Gmail and the store; an invalid byte must not
        // stop the event.
        const auto text = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        if (auto sent = emit(kOpFailedEvent, text); !sent)
            LOG_WARN("op-failed event", {{"emit_error", log_kind(sent.error())}});
    };
}

std::string unknown_outcome_text(std::string_view failure) {
    return sentence(Sentence::SendUnknownOutcome, {failure});
}

// ---- Searching by Message-ID ---------------------------------------------

bool searchable_message_id(std::string_view value) {
    if (value.size() >= 2 && value.front() == '<' && value.back() == '>') value = value.substr(1, value.size() - 2);
    const auto at = value.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == value.size()) return false;
    if (value.find('@', at + 1) != std::string_view::npos) return false;
    for (std::size_t i = 0; i < value.size(); ++i)
        if (i != at && !is_allowed_atom_char(value[i])) return false;
    return true;
}

std::string sent_search_query(std::string_view message_id) { return "in:sent rfc822msgid:" + std::string(message_id); }

std::int64_t next_search_at(std::int64_t since, std::int64_t now, std::int64_t window) {
    constexpr std::int64_t kMinute = 60'000;
    constexpr std::int64_t kSteps[] = {kUnknownFirstCheckMs, kMinute, 2 * kMinute, 5 * kMinute, 10 * kMinute,
                                       30 * kMinute};
    const std::int64_t end = since + window;
    std::int64_t at = since;
    for (const auto step : kSteps) {
        at += step;
        if (at > now) return std::min(at, end);
    }
    constexpr std::int64_t kHour = 60 * kMinute;
    if (now >= end) return now + kHour;  // only a search past the window's end
    const std::int64_t hours = (now - at) / kHour + 1;
    return std::min(at + hours * kHour, end);
}

core::store::Result<std::optional<Backoff>> read_backoff(Connection& conn, std::string_view key) {
    const auto text = QY_TRY(core::store::get_kv(conn, key));
    if (!text) return std::optional<Backoff>{};
    std::vector<std::int64_t> parts;
    std::string_view rest = *text;
    for (;;) {
        const auto comma = rest.find(',');
        const auto v = core::text::parse_int64(rest.substr(0, comma));
        if (!v) return std::optional<Backoff>{};
        parts.push_back(*v);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (parts.size() < 2 || parts.size() > 3) return std::optional<Backoff>{};
    Backoff b{parts[0], parts[1], std::nullopt};
    if (parts.size() == 3) b.generation = parts[2];
    return std::optional<Backoff>(b);
}

core::store::Result<void> write_backoff(Connection& conn, std::string_view key, const Backoff& backoff) {
    std::string text = std::to_string(backoff.since) + "," + std::to_string(backoff.next);
    if (backoff.generation) text += "," + std::to_string(*backoff.generation);
    return core::store::set_kv(conn, key, text);
}

Backoff backoff_after_failure(const std::optional<Backoff>& before, std::int64_t now,
                              std::optional<std::int64_t> generation) {
    // A clock set back starts the schedule again rather than stalling it.
    const std::int64_t since = before && before->since <= now ? before->since : now;
    return Backoff{since, next_search_at(since, now), generation};
}

namespace {
// Key of the back-off of a sent row whose draft's Gmail copy cannot be deleted.
std::string cleanup_backoff_key(std::int64_t op_id) { return "outbox:cleanup-backoff:" + std::to_string(op_id); }

// Whether a failure will not be cured by sending the same request again.
bool is_permanent_failure(const GmailError& e) {
    using K = GmailError::Kind;
    if (e.kind() == K::Invalid) return true;
    if (e.kind() != K::Http) return false;
    const auto s = e.status();
    return s >= 400 && s <= 499 && s != 401 && s != 403 && s != 408 && s != 429;
}

// How a failed dispatch weighs on its row, `attempts` counted before it.
sq::Failure failure_of(const GmailError& e, std::int64_t attempts) {
    const std::int64_t named = e.retry_after() ? static_cast<std::int64_t>(*e.retry_after()) * 1000 : 0;
    // Without network, or held back here, nothing is used up: a day offline
    // leaves the row as it was.
    if (e.is_unsent() || e.is_offline())
        return {.final = false, .counted = false, .at_least_ms = std::max(named, kOfflineRetryMs)};
    // Gmail asking to slow down, as a backlog sent on reconnection makes it
    // do: paced, never the end.
    if (e.is_rate_limited() || (e.kind() == GmailError::Kind::Http && e.status() == 503))
        return {.final = false, .counted = true, .at_least_ms = named};
    return {.final = is_permanent_failure(e) || attempts + 1 >= kMaxAttempts, .counted = true, .at_least_ms = named};
}
}  // namespace

// ---- The cycle ------------------------------------------------------------

DrainResult drain_due(const ConnectionPool& pool, AccountSyncCoordinator& locks, std::int64_t now,
                      const SessionFactory& session_factory, const OnFailed& on_failed, std::stop_token stop) {
    DrainReport report;
    auto fail = [&](core::store::StoreError e) { return std::unexpected(DrainError{std::move(e), std::move(report)}); };
    // Cycles run one at a time, so a row still dispatching was left by an
    // earlier cycle that a store error cut short after Gmail answered: a
    // send is searched for like an unknown one, anything else is retried
    // (label changes are idempotent).
    if (auto r = store_step(pool,
                            [&](Connection& conn) -> core::store::Result<void> {
                                QY_TRY_VOID(sq::recover_dispatching(conn, now));
                                return {};
                            });
        !r)
        return fail(r.error());
    if (auto r = reconcile_unknown(pool, locks, now, session_factory, on_failed, report, stop); !r)
        return fail(r.error());
    if (auto r = finish_sent(pool, locks, now, session_factory, report, stop); !r) return fail(r.error());
    if (auto r = dispatch_due(pool, locks, now, session_factory, on_failed, report, stop); !r) return fail(r.error());
    return report;
}

namespace {
// Step 1: the due unknown sends, searched for in the sent mail.
[[nodiscard]] StepResult reconcile_unknown(const ConnectionPool& pool, AccountSyncCoordinator& locks, std::int64_t now,
                             const SessionFactory& session_factory, const OnFailed& on_failed, DrainReport& report,
                             std::stop_token stop) {
    const auto rows =
        QY_TRY(store_step(pool, [&](Connection& conn) { return sq::list_by_state(conn, sq::kUnknown, now); }));
    for (const auto& row : rows) {
        if (stop.stop_requested()) break;
        auto guard = locks.try_lock(row.account_id);
        if (!guard) continue;
        QY_TRY_VOID(recheck_row(pool, row, now, session_factory, on_failed, report));
    }
    return {};
}

// Step 2: every row in "sent" that is due, cleaned up and set reconciled
// when done; one whose clean-up is not done yet is due again on the
// growing schedule.
[[nodiscard]] StepResult finish_sent(const ConnectionPool& pool, AccountSyncCoordinator& locks, std::int64_t now,
                       const SessionFactory& session_factory, DrainReport& report, std::stop_token stop) {
    const auto rows =
        QY_TRY(store_step(pool, [&](Connection& conn) { return sq::list_by_state(conn, sq::kSent, now); }));
    for (const auto& row : rows) {
        if (stop.stop_requested()) break;
        auto guard = locks.try_lock(row.account_id);
        if (!guard) continue;
        const auto op = Op::from_json(row.payload);
        if (!op) continue;
        auto client = session_factory(row.account_id);
        if (!client) continue;
        // Announced when it became sent; nothing goes into completed here.
        QY_TRY_VOID(clean_up_and_settle(pool, row, *client, *op, now, report));
    }
    return {};
}
}  // namespace

core::store::Result<Cleanup> cleanup_sent_draft(const ConnectionPool& pool, std::string_view account,
                                                const GmailClient& client, const Op& op, DrainReport& report) {
    const auto* send = std::get_if<SendMail>(&op.value);
    if (!send || !send->draft_local_id) return Cleanup::Done;
    const std::string& local_id = *send->draft_local_id;
    const auto draft =
        QY_TRY(store_step(pool, [&](Connection& conn) { return core::store::drafts::get(conn, account, local_id); }));
    if (draft && draft->remote_draft_id) {
        report.attempted = true;
        if (auto deleted = client.delete_draft(*draft->remote_draft_id); !deleted && !deleted.error().is_not_found()) {
            if (deleted.error().is_offline()) report.offline = true;
            if (!is_permanent_failure(deleted.error())) return Cleanup::NotYet;
            // Refused for good: the mail is sent, and the copy Gmail keeps
            // must not hold the row open.
            LOG_WARN("failed to clean up the Gmail draft of a sent mail", {{"account", account},
                                                                             {"local_draft_id", local_id},
                                                                             {"remote_draft_id", *draft->remote_draft_id},
                                                                             {"err", log_kind(deleted.error())}});
        }
    }
    QY_TRY_VOID(store_step(pool, [&](Connection& conn) -> core::store::Result<void> {
        QY_TRY_VOID(core::store::drafts::remove(conn, account, local_id));
        return core::store::delete_kv(conn, upload_backoff_key(account, local_id));
    }));
    return Cleanup::Done;
}

namespace {
// Records a failed attempt (back to pending with back-off) and tells the
// page from the fifth counted failure on. A final one ends the row as
// failed (and the page is told at once); one not counted tells nothing.
[[nodiscard]] StepResult mark_fail(const ConnectionPool& pool, std::string_view account, std::int64_t op_id,
                     std::string_view error_text, std::int64_t now, bool may_have_remote_effect,
                     const OnFailed& on_failed, sq::Failure how) {
    const auto attempts = QY_TRY(store_step(
        pool, [&](Connection& conn) { return sq::fail(conn, op_id, error_text, now, may_have_remote_effect, how); }));
    if (how.final || (how.counted && attempts >= kAnnounceAfterAttempts)) on_failed(account, op_id, error_text);
    return {};
}
}  // namespace

core::store::Result<bool> has_older_overlap(Connection& conn, const QueueRow& row, const Op& op) {
    // Overlap needs a shared thread: only the older open rows that name one
    // of this row's threads are read and parsed.
    const auto older_rows = QY_TRY(sq::list_open_sharing_threads(conn, row.account_id, row.id, op.thread_ids()));
    for (const auto& older : older_rows) {
        // An unknown send only waits to be found: nothing waits for it.
        if (older.dispatch_state == sq::kUnknown) continue;
        const auto older_op = Op::from_json(older.payload);
        if (older_op && core::sync::queue::operations_overlap(*older_op, op)) return true;
    }
    return false;
}

namespace {
// A label operation or send that makes no request: no threads, or a label
// change with nothing to add and nothing to remove (Gmail refuses those).
bool makes_no_request(const Op& op) {
    if (op.is_send()) return false;
    if (op.thread_ids().empty()) return true;
    const auto* modify = std::get_if<core::records::queue::ModifyThread>(&op.value);
    return modify && core::gmail::client::is_empty_label_change(modify->add, modify->remove);
}
}  // namespace

std::expected<std::optional<std::string>, SendFailure> send_op(const GmailClient& client, const Op& op) {
    if (const auto* send = std::get_if<SendMail>(&op.value)) {
        const std::optional<std::string> thread =
            send->thread_ids.empty() ? std::nullopt : std::optional<std::string>(send->thread_ids.front());
        auto id = client.send_raw(send->raw, thread);
        // Refused, so not sent: Gmail answers 400 for a thread it no longer
        // holds, and the mail's own reply headers stay without it.
        if (!id && thread && id.error().kind() == GmailError::Kind::Http && id.error().status() == 400)
            id = client.send_raw(send->raw, std::nullopt);
        if (!id) {
            const bool uncertain = id.error().is_outcome_uncertain();
            return std::unexpected(SendFailure{std::move(id.error()), uncertain});
        }
        return std::optional<std::string>(std::move(*id));
    }
    if (makes_no_request(op)) return std::optional<std::string>();
    auto request = [&](const std::string& thread) -> core::gmail::client::Result<core::records::types::Thread> {
        if (const auto* m = std::get_if<core::records::queue::ModifyThread>(&op.value))
            return client.modify_thread(thread, m->add, m->remove);
        if (std::holds_alternative<core::records::queue::TrashThread>(op.value)) return client.trash_thread(thread);
        return client.untrash_thread(thread);
    };
    bool some_succeeded = false;
    for (const auto& thread : op.thread_ids()) {
        auto reply = request(thread);
        if (reply) {
            some_succeeded = true;
            continue;
        }
        // A thread gone from Gmail has nothing left to change.
        if (reply.error().is_not_found()) continue;
        // A 2xx whose answer cannot be read: the change was made, and the
        // next fetch of the thread shows it.
        if (reply.error().kind() == GmailError::Kind::Response) {
            some_succeeded = true;
            continue;
        }
        const bool uncertain = some_succeeded || reply.error().is_outcome_uncertain();
        return std::unexpected(SendFailure{std::move(reply.error()), uncertain});
    }
    return std::optional<std::string>();
}

}  // namespace core::sync::scheduler
