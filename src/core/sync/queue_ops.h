// The local operation queue: enqueue with local apply (undo snapshot, unread
// delta, queue row in one transaction), rebase of the open operations over
// fresh server state inside a synchronisation step's transaction, and undo
// and discard. Everything runs on the caller's connection; nothing here
// takes a lock or waits on anything but SQLite's busy timeout.
//
// Entry points and who calls them:
//   enqueue                    thread action commands (own transaction)
//   enqueue_in_transaction     compose_send (inside its own transaction)
//   rebase_open_operations     initial/label paging, incremental and full
//                              sync, remote search: after writing threads
//   prune_deleted_*, invalidate_unread_deltas_for_threads
//                              incremental and full sync, before the rebase
//   undo / discard             op_undo / op_discard commands
//   operations_overlap         the outbox, against older open rows
// Functions taking a Transaction& must run inside the caller's open write
// transaction and never commit or roll back; on an error the caller
// abandons the transaction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/types.h"
#include "core/store/mail_db.h"
#include "core/store/queue.h"
#include "core/records/queue.h"

namespace core::sync::queue {

// The queued operation's records, which the operations here work on.
using core::records::queue::ModifyThread;
using core::records::queue::TrashThread;
using core::records::queue::UntrashThread;
using core::records::queue::SendMail;
using core::records::queue::Op;
using core::records::queue::MessageLabelSnapshot;
using core::records::queue::LabelMembershipSnapshot;
using core::records::queue::LocalSnapshot;
using core::records::queue::LabelCounts;
using core::records::queue::UnreadDelta;
using core::records::queue::EnqueueResult;
using core::records::queue::read_unread_delta;
using core::records::queue::write_unread_delta;
using core::records::queue::read_verified_threads;
using core::records::queue::write_verified_threads_for_testing;
using core::records::queue::dedupe_key;
using core::records::queue::send_dedupe_key;
using core::records::queue::kSendDedupePrefix;

using core::store::Connection;
using core::store::Result;
using core::store::Transaction;
using core::store::queue::QueueRow;

// An undoable operation can be taken back for this long after enqueue.
inline constexpr std::int64_t kUndoWindowMs = 5000;

// Thread id -> that thread's unread contribution (label id -> number of its
// stored messages carrying the label and UNREAD).
using UnreadByThread = std::map<std::string, LabelCounts>;

// ---- Enqueue ----------------------------------------------------------

// Applies the operation locally and queues it, in one "BEGIN IMMEDIATE"
// transaction of its own; on any error nothing remains. `undo_until` is
// now_ms + kUndoWindowMs when undoable. A send of a draft that is already
// queued answers that row (deduplicated, its deadline while still pending).
[[nodiscard]] Result<EnqueueResult> enqueue(Connection& conn, std::string_view account, const Op& op, bool undoable,
                                            std::int64_t now_ms);
// The same inside the caller's write transaction (begun "BEGIN IMMEDIATE");
// after an error the caller must roll back (statements that ran stay in the
// transaction).
[[nodiscard]] Result<EnqueueResult> enqueue_in_transaction(Transaction& tx, std::string_view account, const Op& op,
                                                           bool undoable, std::int64_t now_ms);
// The same, taking a send's message into the row's payload instead of
// copying it (the operation is left without its message).
[[nodiscard]] Result<EnqueueResult> enqueue_in_transaction(Transaction& tx, std::string_view account, Op&& op,
                                                           bool undoable, std::int64_t now_ms);

// after - before per thread and label; zero entries and empty threads left out.
UnreadDelta unread_delta(const UnreadByThread& before, const UnreadByThread& after);

// ---- Rebase -------------------------------------------------------------

// Invariant texts (StoreError::Invariant).
inline constexpr std::string_view kNoFreshSnapshotText = "label operation is missing an undo snapshot";
inline constexpr std::string_view kNoStoredSnapshotText = "pending label operation is missing an undo snapshot";
inline constexpr std::string_view kRefreshRaceText = "pending operation changed while refreshing its undo snapshot";
inline constexpr std::string_view kPruneRaceText = "pending operation changed while pruning deleted messages";

// Re-applies every open operation of the account, in id order, to the given
// threads just written by the caller (only their ids are used), without
// touching the label counters; refreshes the undo snapshot of rows that can
// still be undone and keeps each row's unread delta true for those threads.
// No thread: returns before any statement. A row whose payload does not read
// is skipped with a warning.
[[nodiscard]] Result<void> rebase_open_operations(Transaction& tx, std::string_view account,
                                                  std::span<const core::records::types::Thread> threads);
// Same, by thread id.
[[nodiscard]] Result<void> rebase_open_operations(Transaction& tx, std::string_view account,
                                                  const std::set<std::string>& thread_ids);

// The threads the account's open operations name (a payload that does not
// read names none): those a rebase would apply an operation to.
[[nodiscard]] Result<std::set<std::string>> threads_of_open_operations(Connection& conn, std::string_view account);

// Marks untrusted every trusted open delta that names one of the threads.
[[nodiscard]] Result<void> invalidate_unread_deltas_for_threads(Transaction& tx, std::string_view account,
                                                                const std::vector<std::string>& thread_ids);
// Drops deleted threads from trusted open deltas and verified lists.
[[nodiscard]] Result<void> prune_deleted_threads_from_open_deltas(Transaction& tx, std::string_view account,
                                                                  const std::vector<std::string>& thread_ids);
// Drops deleted messages from the snapshots of undoable pending rows.
[[nodiscard]] Result<void> prune_deleted_messages_from_open_snapshots(Transaction& tx, std::string_view account,
                                                                      const std::vector<std::string>& message_ids);

// ---- Undo and discard ---------------------------------------------------


// Takes back a pending row within its undo window (attempts 0, no remote
// effect, now_ms < undo_until): puts the store back, deletes the row and
// re-applies the later open operations, in one "BEGIN IMMEDIATE"
// transaction. False (nothing changed) when there is no such row, it is not
// eligible, or it cannot be restored safely (a send whose draft is gone).
[[nodiscard]] Result<bool> undo(Connection& conn, std::int64_t op_id, std::int64_t now_ms);
// The same for any pending row without remote effect, whatever its attempts
// and deadline.
[[nodiscard]] Result<bool> discard(Connection& conn, std::int64_t op_id);

// Whether two operations share a thread and a label, or share a thread and
// either involves UNREAD.
bool operations_overlap(const Op& a, const Op& b);

}  // namespace core::sync::queue
