// Enqueue with local apply, rebase of open operations, undo and discard.
// The label counters (labels.messages_unread) move only by measured changes
// of the threads' unread contributions, so they stay equal to what the
// stored label rows imply whichever path changed them.
#include "core/sync/queue_ops.h"
#include "core/sync/queue_ops_internal.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "core/result.h"
#include "core/sentences.h"
#include "core/store/drafts.h"
#include "core/store/labels.h"
#include "core/store/memberships.h"
#include "core/store/sync_retry.h"
#include "core/sync/sync_error.h"
#include "logging/logging.h"

namespace core::sync::queue {
namespace {

constexpr std::string_view kLogTarget = "larkspur_lib::core::sync::queue";

namespace sq = core::store::queue;
namespace labels = core::store::labels;
namespace mb = core::store::memberships;
using core::store::StoreError;

const std::vector<std::string> kTrashAdd = {"TRASH"};
const std::vector<std::string> kTrashRemove = {"INBOX"};

// Steps defined further down, next to the entry points they serve.
[[nodiscard]] Result<std::optional<std::string>> capture_snapshot(Connection& conn, std::string_view account,
                                                                  const Op& op);
[[nodiscard]] Result<UnreadByThread> capture_unread_by_thread(Connection& conn, std::string_view account,
                                                              const std::vector<std::string>& thread_ids);
[[nodiscard]] Result<void> apply_locally_inner(Connection& conn, std::string_view account, const Op& op,
                                               bool adjust_label_counters);
[[nodiscard]] Result<void> apply_modify(Connection& conn, std::string_view account, std::string_view thread_id,
                                        const std::vector<std::string>& add, const std::vector<std::string>& remove);
[[nodiscard]] Result<void> update_rebased_unread_delta(Transaction& tx, const QueueRow& row, const Op& whole,
                                                       const Op& restricted, const UnreadDelta& delta);
[[nodiscard]] Result<bool> restore_operation(Transaction& tx, const QueueRow& row, const Op& op);
[[nodiscard]] Result<void> restore_snapshot(Transaction& tx, std::string_view account,
                                            const std::vector<LabelMembershipSnapshot>& entries);
[[nodiscard]] Result<void> reapply_later_operations(Transaction& tx, const QueueRow& removed, const Op& removed_op);
[[nodiscard]] Result<void> restore_operation_dimensions(Transaction& tx, const QueueRow& later,
                                                        const std::set<std::string>& later_labels,
                                                        const std::set<std::string>& labels_back,
                                                        const Op& restricted);

std::unexpected<StoreError> invariant(std::string_view text) {
    return std::unexpected(StoreError::invariant(std::string(text)));
}

using core::store::memberships::thread_stored;

// A stored unread delta; unreadable text counts as empty.
UnreadDelta delta_or_empty(std::string_view text) {
    auto d = read_unread_delta(text);
    return d ? std::move(*d) : UnreadDelta{};
}

std::set<std::string> verified_or_empty(std::string_view text) {
    auto v = read_verified_threads(text);
    if (!v) return {};
    return {v->begin(), v->end()};
}

// Whether the delta is true for every thread of the operation: each is
// verified, or has no entry and no stored thread. A thread the store does
// not hold contributes nothing, before the operation or after it, so no
// entry is its true delta; counting it unverified would leave a row whose
// thread was deleted (Gmail never sends it again) untrusted for good, and
// with it the labels' counts unknown to every refresh.
[[nodiscard]] Result<bool> delta_true_for_every_thread(Connection& conn, std::string_view account, const Op& whole,
                                                       const std::set<std::string>& verified,
                                                       const UnreadDelta& delta) {
    for (const auto& t : whole.thread_ids()) {
        if (verified.contains(t)) continue;
        if (delta.contains(t) || QY_TRY(thread_stored(conn, account, t))) return false;
    }
    return true;
}

bool undoable_snapshot_row(const QueueRow& row) {
    return row.dispatch_state == sq::kPending && !row.may_have_remote_effect && row.undo_payload.has_value();
}

// The pending-only rewrite of a snapshot; exactly one row must change.
[[nodiscard]] Result<void> write_pending_snapshot(Connection& conn, std::int64_t id, const LocalSnapshot& snapshot,
                                                  std::string_view race_text) {
    const auto text = QY_TRY(snapshot.to_json());
    const auto n = QY_TRY(sq::set_pending_undo_payload(conn, id, text));
    if (n != 1) return invariant(race_text);
    return {};
}

// An open row after the one taken back, read once.
struct LaterRow {
    const QueueRow* row;
    std::expected<Op, core::json::Error> op;
    std::set<std::string> labels;
};

// Re-applying later[i] measures its unread change over the current state.
// That state may still hold what the rows after it did to its threads: their
// UNREAD changes (unless UNREAD was put back to its state before the row),
// and, when the row itself changes UNREAD (its delta then spans every label
// of the messages), any label not put back. The measure is then not the
// row's own effect.
bool measured_after_later_rows(const std::vector<LaterRow>& later, std::size_t i, const Op& restricted,
                               const std::set<std::string>& as_of_row) {
    const std::set<std::string> threads(restricted.thread_ids().begin(), restricted.thread_ids().end());
    const bool spans_all_labels = affected_labels(restricted).contains("UNREAD");
    for (std::size_t j = i + 1; j < later.size(); ++j) {
        const auto& next = later[j];
        if (next.op && next.op->is_send()) continue;  // a send changed nothing locally
        if (next.op && std::none_of(next.op->thread_ids().begin(), next.op->thread_ids().end(),
                                    [&](const std::string& t) { return threads.contains(t); }))
            continue;
        if (!next.op) return true;  // unknown effect
        if (next.labels.contains("UNREAD") && !as_of_row.contains("UNREAD")) return true;
        if (spans_all_labels && std::any_of(next.labels.begin(), next.labels.end(),
                                            [&](const std::string& l) { return !as_of_row.contains(l); }))
            return true;
    }
    return false;
}

// Threads the next incremental sync fetches from Gmail whatever its
// history says (they join the history scope's owed ids).
[[nodiscard]] Result<void> refetch_next_sync(Connection& conn, std::string_view account,
                                             const std::vector<std::string>& thread_ids) {
    return core::store::sync_retry::stage_new_ids_in_transaction(conn, account, "history", thread_ids);
}

// Undo and discard share every step but the eligibility test.
[[nodiscard]] Result<bool> take_back(Connection& conn, std::int64_t op_id, std::optional<std::int64_t> undo_now_ms) {
    auto tx = QY_TRY(Transaction::immediate(conn));
    const auto row = QY_TRY(sq::get(conn, op_id));
    if (!row) return false;
    const bool untouched = row->dispatch_state == sq::kPending && !row->may_have_remote_effect;
    if (undo_now_ms) {
        if (!untouched || row->attempts > 0 || !row->undo_until || *undo_now_ms >= *row->undo_until) return false;
    } else if (!untouched) {
        // A row that has ended, and a send whose outcome is unknown, can
        // always be discarded: the send's message goes back to its draft.
        const bool ended = row->dispatch_state == sq::kFailed ||
                           (row->dispatch_state == sq::kUnknown && row->kind == "send_mail");
        if (!ended) return false;
        QY_TRY_VOID(core::store::delete_kv(conn, sq::unknown_since_key(op_id)));
        const auto op = Op::from_json(row->payload);
        const auto* send = op ? std::get_if<SendMail>(&op->value) : nullptr;
        if (!op || (!send && row->may_have_remote_effect) || (send && !send->draft_local_id)) {
            // Gmail may hold part of it (or nothing can be read back): the
            // row goes, and the next sync fetches its threads again, so the
            // store shows what Gmail holds.
            if (op && !send) QY_TRY_VOID(refetch_next_sync(conn, row->account_id, op->thread_ids()));
            if (!QY_TRY(sq::delete_in_state(conn, op_id, row->dispatch_state))) return false;
            QY_TRY_VOID(tx.commit());
            return true;
        }
        if (!QY_TRY(restore_operation(tx, *row, *op))) return false;
        if (!QY_TRY(sq::delete_in_state(conn, op_id, row->dispatch_state))) return false;
        QY_TRY_VOID(reapply_later_operations(tx, *row, *op));
        // The change taken back locally is confirmed by fetching its threads.
        if (!send) QY_TRY_VOID(refetch_next_sync(conn, row->account_id, op->thread_ids()));
        QY_TRY_VOID(tx.commit());
        return true;
    }

    const auto op = QY_TRY(Op::from_json(row->payload));
    if (!QY_TRY(restore_operation(tx, *row, op))) return false;
    // Guarded by the state: a row the outbox claimed meanwhile stays, and
    // the restore above is rolled back with the transaction.
    if (!QY_TRY(sq::delete_pending(conn, op_id))) return false;
    QY_TRY_VOID(reapply_later_operations(tx, *row, op));
    // A discarded label change is confirmed the same way (an undo, within
    // seconds of the change and before any dispatch, needs no fetch).
    if (!undo_now_ms && !op.is_send()) QY_TRY_VOID(refetch_next_sync(conn, row->account_id, op.thread_ids()));
    QY_TRY_VOID(tx.commit());
    return true;
}

}  // namespace

// ---- Enqueue ----------------------------------------------------------

[[nodiscard]] Result<EnqueueResult> enqueue(Connection& conn, std::string_view account, const Op& op, bool undoable,
                                            std::int64_t now_ms) {
    auto tx = QY_TRY(Transaction::immediate(conn));
    auto result = QY_TRY(enqueue_in_transaction(tx, account, op, undoable, now_ms));
    QY_TRY_VOID(tx.commit());
    return result;
}

namespace {

// `payload` gives the row's text once everything else has read the operation.
template <class Payload>
[[nodiscard]] Result<EnqueueResult> enqueue_row(Transaction& tx, std::string_view account, const Op& op,
                                                bool undoable, std::int64_t now_ms, Payload payload_of) {
    Connection& conn = tx.conn();
    auto snapshot = QY_TRY(capture_snapshot(conn, account, op));
    const auto before = QY_TRY(capture_unread_by_thread(conn, account, op.thread_ids()));
    QY_TRY_VOID(apply_locally_inner(conn, account, op, true));
    const auto after = QY_TRY(capture_unread_by_thread(conn, account, op.thread_ids()));
    const auto delta = unread_delta(before, after);

    const std::optional<std::int64_t> undo_until =
        undoable ? std::optional<std::int64_t>(now_ms + kUndoWindowMs) : std::nullopt;
    // The row is born with its unread delta: one write of the payload,
    // however large the message it carries.
    sq::NewRow row{std::string(account), std::string(op.kind_name()), {}, now_ms, undo_until,
                   dedupe_key(op), std::move(snapshot),
                   sq::NewRow::UnreadDeltaState{QY_TRY(write_unread_delta(delta)), op.thread_ids(), true}};
    row.payload = QY_TRY(payload_of());
    const auto inserted = QY_TRY(sq::insert(conn, row));
    if (inserted.inserted) return EnqueueResult{inserted.id, undo_until, false};
    // The draft's send is already queued: answer that row, untouched.
    const auto existing = QY_TRY(sq::get(conn, inserted.id));
    if (!existing) return std::unexpected(StoreError(core::store::SqliteError::no_rows()));
    const auto deadline = existing->dispatch_state == sq::kPending ? existing->undo_until : std::nullopt;
    return EnqueueResult{existing->id, deadline, true};
}

}  // namespace

[[nodiscard]] Result<EnqueueResult> enqueue_in_transaction(Transaction& tx, std::string_view account, const Op& op,
                                                           bool undoable, std::int64_t now_ms) {
    return enqueue_row(tx, account, op, undoable, now_ms, [&] { return op.to_json(); });
}

[[nodiscard]] Result<EnqueueResult> enqueue_in_transaction(Transaction& tx, std::string_view account, Op&& op,
                                                           bool undoable, std::int64_t now_ms) {
    return enqueue_row(tx, account, op, undoable, now_ms, [&] { return std::move(op).to_json(); });
}

std::set<std::string> affected_labels(const Op& op) {
    if (const auto* m = std::get_if<ModifyThread>(&op.value)) {
        std::set<std::string> out(m->add.begin(), m->add.end());
        out.insert(m->remove.begin(), m->remove.end());
        return out;
    }
    if (op.is_send()) return {};
    return {"INBOX", "TRASH"};
}

namespace {
// The undo snapshot of the operation over its distinct threads and its
// labels, from the current local state (unstored threads: unlabelled, no
// messages); none for a send.
[[nodiscard]] Result<std::optional<LocalSnapshot>> capture_local_snapshot(Connection& conn, std::string_view account,
                                                                          const Op& op) {
    if (op.is_send()) return std::optional<LocalSnapshot>{};
    const auto dims = affected_labels(op);
    const std::set<std::string> threads(op.thread_ids().begin(), op.thread_ids().end());
    LocalSnapshot snapshot;
    snapshot.memberships.reserve(threads.size() * dims.size());
    for (const auto& thread : threads) {
        for (const auto& label : dims) {
            LabelMembershipSnapshot entry{thread, label, false, {}};
            entry.thread_had_label = QY_TRY(mb::thread_has_label(conn, account, thread, label));
            for (auto& m : QY_TRY(mb::message_label_states(conn, account, thread, label)))
                entry.messages.push_back(MessageLabelSnapshot{std::move(m.message_id), m.has_label});
            snapshot.memberships.push_back(std::move(entry));
        }
    }
    return std::optional<LocalSnapshot>(std::move(snapshot));
}

// The same as the snapshot's text.
[[nodiscard]] Result<std::optional<std::string>> capture_snapshot(Connection& conn, std::string_view account,
                                                                  const Op& op) {
    const auto snapshot = QY_TRY(capture_local_snapshot(conn, account, op));
    if (!snapshot) return std::optional<std::string>{};
    return std::optional<std::string>(QY_TRY(snapshot->to_json()));
}

[[nodiscard]] Result<UnreadByThread> capture_unread_by_thread(Connection& conn, std::string_view account,
                                                              const std::vector<std::string>& thread_ids) {
    UnreadByThread out;
    for (const auto& thread : thread_ids) {
        if (out.contains(thread)) continue;  // a repeated id measures the same again
        out.emplace(thread, QY_TRY(labels::unread_contributions(conn, account, thread)));
    }
    return out;
}
}  // namespace

UnreadDelta unread_delta(const UnreadByThread& before, const UnreadByThread& after) {
    static const LabelCounts kNone;
    auto counts = [](const UnreadByThread& m, const std::string& t) -> const LabelCounts& {
        auto it = m.find(t);
        return it == m.end() ? kNone : it->second;
    };
    auto value = [](const LabelCounts& m, const std::string& l) -> std::int64_t {
        auto it = m.find(l);
        return it == m.end() ? 0 : it->second;
    };
    std::set<std::string> threads;
    for (const auto& [t, _] : before) threads.insert(t);
    for (const auto& [t, _] : after) threads.insert(t);
    UnreadDelta out;
    for (const auto& t : threads) {
        const auto& b = counts(before, t);
        const auto& a = counts(after, t);
        std::set<std::string> keys;
        for (const auto& [l, _] : b) keys.insert(l);
        for (const auto& [l, _] : a) keys.insert(l);
        LabelCounts changed;
        for (const auto& l : keys)
            if (const auto d = value(a, l) - value(b, l); d != 0) changed.emplace(l, d);
        if (!changed.empty()) out.emplace(t, std::move(changed));
    }
    return out;
}

namespace {
// Applies the operation to the stored threads and their messages (a send
// changes nothing). With adjust_label_counters, the shown unread counts of
// the labels move by the change of the threads' unread contributions.
[[nodiscard]] Result<void> apply_locally_inner(Connection& conn, std::string_view account, const Op& op,
                                               bool adjust_label_counters) {
    if (op.is_send()) return {};  // a send changes no label, flag or counter
    const auto& threads = op.thread_ids();
    labels::UnreadContributions before;
    if (adjust_label_counters) before = QY_TRY(labels::unread_contributions(conn, account, threads));
    for (const auto& thread : threads) {
        if (const auto* m = std::get_if<ModifyThread>(&op.value)) {
            QY_TRY_VOID(apply_modify(conn, account, thread, m->add, m->remove));
        } else if (std::holds_alternative<TrashThread>(op.value)) {
            QY_TRY_VOID(apply_modify(conn, account, thread, kTrashAdd, kTrashRemove));
        } else {
            QY_TRY_VOID(apply_modify(conn, account, thread, kTrashRemove, kTrashAdd));
        }
    }
    if (adjust_label_counters) {
        const auto after = QY_TRY(labels::unread_contributions(conn, account, threads));
        QY_TRY_VOID(labels::apply_unread_contribution_delta(conn, account, before, after));
    }
    return {};
}

// Adds then removes labels on one stored thread and all its stored
// messages, then rewrites its flags; an unstored thread is left alone.
[[nodiscard]] Result<void> apply_modify(Connection& conn, std::string_view account, std::string_view thread_id,
                                        const std::vector<std::string>& add, const std::vector<std::string>& remove) {
    if (!QY_TRY(thread_stored(conn, account, thread_id))) return {};
    for (const auto& label : add) {
        QY_TRY_VOID(mb::add_thread_label(conn, account, thread_id, label));
        QY_TRY_VOID(mb::add_label_to_thread_messages(conn, account, thread_id, label));
    }
    for (const auto& label : remove) {
        QY_TRY_VOID(mb::remove_thread_label(conn, account, thread_id, label));
        QY_TRY_VOID(mb::remove_label_from_thread_messages(conn, account, thread_id, label));
    }
    return mb::recompute_thread_flags(conn, account, thread_id);
}
}  // namespace

// ---- Rebase -------------------------------------------------------------

[[nodiscard]] Result<std::set<std::string>> threads_of_open_operations(Connection& conn, std::string_view account) {
    std::set<std::string> out;
    for (const auto& row : QY_TRY(sq::list_open(conn, account))) {
        const auto op = Op::from_json(row.payload);
        if (!op) continue;
        out.insert(op->thread_ids().begin(), op->thread_ids().end());
    }
    return out;
}

[[nodiscard]] Result<void> rebase_open_operations(Transaction& tx, std::string_view account,
                                                  std::span<const core::records::types::Thread> threads) {
    std::set<std::string> ids;
    for (const auto& t : threads) ids.insert(t.id);
    return rebase_open_operations(tx, account, ids);
}

[[nodiscard]] Result<void> rebase_open_operations(Transaction& tx, std::string_view account,
                                                  const std::set<std::string>& thread_ids) {
    if (thread_ids.empty()) return {};
    Connection& conn = tx.conn();
    const auto rows = QY_TRY(sq::list_open(conn, account));
    for (const auto& row : rows) {
        const auto op = Op::from_json(row.payload);
        if (!op) {
            LOG_WARN("ignoring malformed queued operation during rebase",
                     {{"op_id", row.id}, {"err", log_kind(op.error())}});
            continue;
        }
        // The operation's own labels: only the thread cut (and the trash
        // conversion) takes effect.
        const auto restricted = op->restricted_to_dimensions(thread_ids, affected_labels(*op));
        if (!restricted) continue;
        // Before the re-application, so the entries hold the fresh server
        // state plus the effect of the older open operations.
        if (undoable_snapshot_row(row)) QY_TRY_VOID(refresh_pending_snapshot(tx, account, row, *restricted));
        const auto before = QY_TRY(capture_unread_by_thread(conn, account, restricted->thread_ids()));
        // The synchronisation step wrote the label counters itself.
        QY_TRY_VOID(apply_locally_inner(conn, account, *restricted, false));
        const auto after = QY_TRY(capture_unread_by_thread(conn, account, restricted->thread_ids()));
        QY_TRY_VOID(update_rebased_unread_delta(tx, row, *op, *restricted, unread_delta(before, after)));
    }
    return {};
}

[[nodiscard]] Result<void> refresh_pending_snapshot(Transaction& tx, std::string_view account, const QueueRow& row,
                                                    const Op& restricted) {
    Connection& conn = tx.conn();
    auto fresh = QY_TRY(capture_local_snapshot(conn, account, restricted));
    if (!fresh) return invariant(kNoFreshSnapshotText);
    if (!row.undo_payload) return invariant(kNoStoredSnapshotText);
    auto stored = QY_TRY(LocalSnapshot::from_json(*row.undo_payload));

    std::set<std::pair<std::string, std::string>> replaced;
    for (const auto& e : fresh->memberships) replaced.emplace(e.thread_id, e.label_id);
    std::erase_if(stored.memberships, [&](const LabelMembershipSnapshot& e) {
        return replaced.contains({e.thread_id, e.label_id});
    });
    for (auto& e : fresh->memberships) stored.memberships.push_back(std::move(e));
    stored.sort();
    return write_pending_snapshot(conn, row.id, stored, kRefreshRaceText);
}

namespace {
// Replaces the row's delta for the restricted operation's threads by
// `delta` (the change just measured for them) and marks them verified.
[[nodiscard]] Result<void> update_rebased_unread_delta(Transaction& tx, const QueueRow& row, const Op& whole,
                                                       const Op& restricted, const UnreadDelta& delta) {
    auto current = delta_or_empty(row.unread_delta);
    // Only the counts the restricted operation can move were measured: all
    // of the thread's labels when it changes UNREAD, else its own labels.
    // Entries of the whole operation's other labels stay (after an undo the
    // restriction may hold fewer labels than the operation).
    const auto measured = affected_labels(restricted);
    const bool all_labels = measured.contains("UNREAD");
    for (const auto& t : restricted.thread_ids()) {
        auto it = current.find(t);
        if (it == current.end()) continue;
        std::erase_if(it->second, [&](const auto& e) { return all_labels || measured.contains(e.first); });
        if (it->second.empty()) current.erase(it);
    }
    for (const auto& [t, counts] : delta)
        for (const auto& [label, d] : counts) current[t][label] = d;

    auto verified = verified_or_empty(row.unread_delta_verified_threads);
    verified.insert(restricted.thread_ids().begin(), restricted.thread_ids().end());
    std::vector<std::string> list;
    for (const auto& t : whole.thread_ids())
        if (verified.contains(t)) list.push_back(t);
    const bool trusted = row.unread_delta_initialized ||
                         QY_TRY(delta_true_for_every_thread(tx.conn(), row.account_id, whole, verified, current));
    const auto delta_json = QY_TRY(write_unread_delta(current));
    return sq::update_unread_delta_state(tx.conn(), row.id, delta_json, list, trusted);
}
}  // namespace

[[nodiscard]] Result<void> invalidate_unread_deltas_for_threads(Transaction& tx, std::string_view account,
                                                                const std::vector<std::string>& thread_ids) {
    const std::set<std::string> ids(thread_ids.begin(), thread_ids.end());
    if (ids.empty()) return {};
    Connection& conn = tx.conn();
    const auto rows = QY_TRY(sq::list_open(conn, account));
    for (const auto& row : rows) {
        if (!row.unread_delta_initialized) continue;
        const auto delta = delta_or_empty(row.unread_delta);
        const auto verified = verified_or_empty(row.unread_delta_verified_threads);
        const bool touched =
            std::any_of(delta.begin(), delta.end(), [&](const auto& e) { return ids.contains(e.first); }) ||
            std::any_of(verified.begin(), verified.end(), [&](const auto& t) { return ids.contains(t); });
        if (touched) QY_TRY_VOID(sq::mark_unread_delta_untrusted(conn, row.id));
    }
    return {};
}

[[nodiscard]] Result<void> prune_deleted_threads_from_open_deltas(Transaction& tx, std::string_view account,
                                                                  const std::vector<std::string>& thread_ids) {
    const std::set<std::string> ids(thread_ids.begin(), thread_ids.end());
    if (ids.empty()) return {};
    Connection& conn = tx.conn();
    const auto rows = QY_TRY(sq::list_open(conn, account));
    for (const auto& row : rows) {
        // An untrusted row is pruned too: the deleted threads' entries are
        // stale for good, and once they are gone the row is trusted again
        // when every other thread is verified or gone as well.
        std::optional<Op> whole;
        if (!row.unread_delta_initialized) {
            auto op = Op::from_json(row.payload);
            if (!op) continue;  // left as it is: its labels stay unknown
            if (std::none_of(op->thread_ids().begin(), op->thread_ids().end(),
                             [&](const std::string& t) { return ids.contains(t); }))
                continue;
            whole = std::move(*op);
        }
        auto delta = read_unread_delta(row.unread_delta);
        if (!delta) {
            LOG_WARN("ignoring malformed unread delta while pruning deleted threads",
                     {{"op_id", row.id}, {"err", log_kind(delta.error())}});
            continue;
        }
        auto verified = verified_or_empty(row.unread_delta_verified_threads);
        const auto removed = std::erase_if(*delta, [&](const auto& e) { return ids.contains(e.first); }) +
                             std::erase_if(verified, [&](const auto& t) { return ids.contains(t); });
        const bool trusted = row.unread_delta_initialized ||
                             QY_TRY(delta_true_for_every_thread(conn, account, *whole, verified, *delta));
        if (removed == 0 && trusted == row.unread_delta_initialized) continue;
        const auto delta_json = QY_TRY(write_unread_delta(*delta));
        QY_TRY_VOID(
            sq::update_unread_delta_state(conn, row.id, delta_json, {verified.begin(), verified.end()}, trusted));
    }
    return {};
}

[[nodiscard]] Result<void> prune_deleted_messages_from_open_snapshots(Transaction& tx, std::string_view account,
                                                                      const std::vector<std::string>& message_ids) {
    const std::set<std::string> ids(message_ids.begin(), message_ids.end());
    if (ids.empty()) return {};
    Connection& conn = tx.conn();
    const auto rows = QY_TRY(sq::list_open(conn, account));
    for (const auto& row : rows) {
        if (!undoable_snapshot_row(row)) continue;
        const auto op = Op::from_json(row.payload);
        if (!op) {
            LOG_WARN("ignoring malformed queued operation while pruning snapshots",
                     {{"op_id", row.id}, {"err", log_kind(op.error())}});
            continue;
        }
        if (op->is_send()) continue;
        auto snapshot = QY_TRY(LocalSnapshot::from_json(*row.undo_payload));
        bool changed = false;
        for (auto& entry : snapshot.memberships) {
            if (std::erase_if(entry.messages, [&](const auto& m) { return ids.contains(m.message_id); }) == 0)
                continue;
            entry.thread_had_label =
                std::any_of(entry.messages.begin(), entry.messages.end(), [](const auto& m) { return m.had_label; });
            changed = true;
        }
        if (changed) QY_TRY_VOID(write_pending_snapshot(conn, row.id, snapshot, kPruneRaceText));
    }
    return {};
}

// ---- Undo and discard ---------------------------------------------------

[[nodiscard]] Result<bool> undo(Connection& conn, std::int64_t op_id, std::int64_t now_ms) {
    return take_back(conn, op_id, now_ms);
}

[[nodiscard]] Result<bool> discard(Connection& conn, std::int64_t op_id) { return take_back(conn, op_id, std::nullopt); }

namespace {
// Puts the local store back for a row being removed: a label operation from
// its snapshot; a send from a draft makes the draft dirty again (false when
// the draft row is gone: the row must then stay); a send without a draft
// changed nothing. True when the row may go.
[[nodiscard]] Result<bool> restore_operation(Transaction& tx, const QueueRow& row, const Op& op) {
    if (const auto* send = std::get_if<SendMail>(&op.value)) {
        // A send changed nothing locally: without a draft there is nothing
        // to restore. With one, the draft becomes dirty again and keeps the
        // message; if its row is gone the queue row is the only copy left.
        if (!send->draft_local_id) return true;
        return core::store::drafts::mark_dirty_again(tx.conn(), row.account_id, *send->draft_local_id);
    }
    if (!row.undo_payload) return invariant(sentence(Sentence::NoUndoSnapshot));
    const auto snapshot = QY_TRY(LocalSnapshot::from_json(*row.undo_payload));
    QY_TRY_VOID(restore_snapshot(tx, row.account_id, snapshot.memberships));
    return true;
}

// Writes the entries back (threads no longer stored are skipped; messages
// that arrived after the capture keep their labels), rewrites the flags of
// the threads and moves the label counters by the change.
[[nodiscard]] Result<void> restore_snapshot(Transaction& tx, std::string_view account,
                                            const std::vector<LabelMembershipSnapshot>& entries) {
    Connection& conn = tx.conn();
    std::set<std::string> threads;
    for (const auto& e : entries) threads.insert(e.thread_id);
    const std::vector<std::string> thread_list(threads.begin(), threads.end());
    const auto before = QY_TRY(labels::unread_contributions(conn, account, thread_list));

    std::map<std::string, bool> stored;  // one existence check per thread
    std::set<std::string> touched;
    for (const auto& e : entries) {
        auto it = stored.find(e.thread_id);
        if (it == stored.end()) it = stored.emplace(e.thread_id, QY_TRY(thread_stored(conn, account, e.thread_id))).first;
        if (!it->second) continue;  // the thread is gone: nothing to put back
        touched.insert(e.thread_id);
        if (e.thread_had_label) {
            QY_TRY_VOID(mb::add_thread_label(conn, account, e.thread_id, e.label_id));
        } else {
            QY_TRY_VOID(mb::remove_thread_label(conn, account, e.thread_id, e.label_id));
        }
        for (const auto& m : e.messages) {
            if (m.had_label) {
                QY_TRY_VOID(mb::add_message_label(conn, account, m.message_id, e.label_id));
            } else {
                QY_TRY_VOID(mb::remove_message_label(conn, account, m.message_id, e.label_id));
            }
        }
    }
    for (const auto& t : touched) QY_TRY_VOID(mb::recompute_thread_flags(conn, account, t));
    const auto after = QY_TRY(labels::unread_contributions(conn, account, thread_list));
    return labels::apply_unread_contribution_delta(conn, account, before, after);
}

// Per thread, the labels rewritten so far: first by the restore, then by
// every later row re-applied with more labels. Each later row is re-applied
// over all of them, so what one row rewrote never hides the effect of a row
// after it.
using Rewritten = std::map<std::string, std::set<std::string>>;

// Threads of a later row that share what was rewritten on them.
struct ThreadGroup {
    std::set<std::string> labels_back;  // rewritten on these threads so far
    std::set<std::string> threads;
};

// The open rows after the removed one, in id order, each read once;
// they point into `rows`.
std::vector<LaterRow> later_rows(const std::vector<QueueRow>& rows, std::int64_t removed_id) {
    std::vector<LaterRow> later;
    for (const auto& row : rows)
        if (row.id > removed_id) later.push_back(LaterRow{&row, Op::from_json(row.payload), {}});
    for (auto& l : later)
        if (l.op) l.labels = affected_labels(*l.op);
    return later;
}

// The row's shared threads, grouped by what was rewritten on them, in the
// order of the row's threads.
std::vector<ThreadGroup> group_by_rewritten(const Op& op, const Rewritten& rewritten) {
    std::vector<ThreadGroup> groups;
    for (const auto& t : op.thread_ids()) {
        auto r = rewritten.find(t);
        if (r == rewritten.end()) continue;
        auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return e.labels_back == r->second; });
        if (g == groups.end()) g = groups.insert(groups.end(), {r->second, {}});
        g->threads.insert(t);
    }
    return groups;
}

// later[i] re-applied on one group of its threads. A pending undoable row
// gets its snapshot refreshed; its delta is measured anew, or, once per row
// (`untrusted`), kept and marked untrusted. `current` is the row as stored,
// read again before any group but the first.
[[nodiscard]] Result<void> reapply_group(Transaction& tx, const std::vector<LaterRow>& later, std::size_t i,
                                         const ThreadGroup& group, bool first_group, QueueRow& current,
                                         bool& untrusted, Rewritten& rewritten) {
    Connection& conn = tx.conn();
    const auto& account = current.account_id;
    const Op& op = *later[i].op;
    const auto& own_labels = later[i].labels;
    // UNREAD changes every label's unread count: the row is then
    // re-applied with all its labels so its delta is measured anew.
    bool unread = group.labels_back.contains("UNREAD") || own_labels.contains("UNREAD");
    const auto restricted = op.restricted_to_dimensions(group.threads, unread ? own_labels : group.labels_back);
    if (!restricted) return {};
    if (!first_group) current = QY_TRY(sq::get(conn, current.id)).value_or(current);
    // Labels now back in their state from just before this row.
    std::set<std::string> as_of_row = group.labels_back;
    if (undoable_snapshot_row(current)) {
        if (unread) {
            QY_TRY_VOID(restore_operation_dimensions(tx, current, own_labels, group.labels_back, *restricted));
            as_of_row.insert(own_labels.begin(), own_labels.end());
        }
        QY_TRY_VOID(refresh_pending_snapshot(tx, account, current, *restricted));
        unread = false;
    }
    const auto before = QY_TRY(capture_unread_by_thread(conn, account, restricted->thread_ids()));
    QY_TRY_VOID(apply_locally_inner(conn, account, *restricted, true));
    const auto after = QY_TRY(capture_unread_by_thread(conn, account, restricted->thread_ids()));
    const auto applied = affected_labels(*restricted);
    for (const auto& t : group.threads) rewritten[t].insert(applied.begin(), applied.end());
    if (untrusted) return {};
    // Its state before it is not known here, or what was measured holds
    // the effect of a row after it: keep the delta, trust it no more.
    if (unread || measured_after_later_rows(later, i, *restricted, as_of_row)) {
        QY_TRY_VOID(sq::mark_unread_delta_untrusted(conn, current.id));
        untrusted = true;
        return {};
    }
    return update_rebased_unread_delta(tx, current, op, *restricted, unread_delta(before, after));
}

// Re-applies the open rows after `removed` that share its threads, in id
// order, over the labels rewritten on those threads so far (the removed
// operation's, then those of every row re-applied with more of its labels;
// all of a row's labels when UNREAD is involved). Pending undoable rows get
// their snapshot refreshed and their delta measured anew; a row whose state
// before it is unknown, or whose measure would include the effect of a row
// after it, keeps its delta but is marked untrusted until the next rebase.
[[nodiscard]] Result<void> reapply_later_operations(Transaction& tx, const QueueRow& removed, const Op& removed_op) {
    const std::set<std::string> threads(removed_op.thread_ids().begin(), removed_op.thread_ids().end());
    if (threads.empty()) return {};  // no later operation can share a thread
    Rewritten rewritten;
    for (const auto& t : threads) rewritten[t] = affected_labels(removed_op);

    const auto rows = QY_TRY(sq::list_open(tx.conn(), removed.account_id));
    const auto later = later_rows(rows, removed.id);
    for (std::size_t i = 0; i < later.size(); ++i) {
        const auto& op = later[i].op;
        if (!op) {
            LOG_WARN("ignoring malformed later queued operation during undo",
                     {{"op_id", later[i].row->id}, {"err", log_kind(op.error())}});
            continue;
        }
        QueueRow current = *later[i].row;
        bool untrusted = false;
        const auto groups = group_by_rewritten(*op, rewritten);
        for (std::size_t gi = 0; gi < groups.size(); ++gi)
            QY_TRY_VOID(reapply_group(tx, later, i, groups[gi], gi == 0, current, untrusted, rewritten));
    }
    return {};
}

// Step of the above for a later pending row when UNREAD is involved: returns
// the row's labels that are not yet back in their earlier state
// (`later_labels` minus `labels_back`) on the restricted threads to their
// state just before the row, from its snapshot.
[[nodiscard]] Result<void> restore_operation_dimensions(Transaction& tx, const QueueRow& later,
                                                        const std::set<std::string>& later_labels,
                                                        const std::set<std::string>& labels_back,
                                                        const Op& restricted) {
    std::set<std::string> extra;
    std::set_difference(later_labels.begin(), later_labels.end(), labels_back.begin(), labels_back.end(),
                        std::inserter(extra, extra.end()));
    if (extra.empty()) return {};
    if (!later.undo_payload) return invariant(kNoStoredSnapshotText);
    const auto snapshot = QY_TRY(LocalSnapshot::from_json(*later.undo_payload));
    const std::set<std::string> threads(restricted.thread_ids().begin(), restricted.thread_ids().end());
    std::vector<LabelMembershipSnapshot> kept;
    for (const auto& e : snapshot.memberships)
        if (threads.contains(e.thread_id) && extra.contains(e.label_id)) kept.push_back(e);
    return restore_snapshot(tx, later.account_id, kept);
}
}  // namespace

bool operations_overlap(const Op& a, const Op& b) {
    const std::set<std::string> b_threads(b.thread_ids().begin(), b.thread_ids().end());
    const bool share_thread = std::any_of(a.thread_ids().begin(), a.thread_ids().end(),
                                          [&](const std::string& t) { return b_threads.contains(t); });
    if (!share_thread) return false;
    const auto la = affected_labels(a);
    const auto lb = affected_labels(b);
    if (la.contains("UNREAD") || lb.contains("UNREAD")) return true;
    return std::any_of(la.begin(), la.end(), [&](const std::string& l) { return lb.contains(l); });
}

}  // namespace core::sync::queue
