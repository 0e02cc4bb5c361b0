// The steps of the queue that its tests reach directly: the labels an
// operation can change and the refresh of a pending row's undo snapshot.
#pragma once

#include "core/sync/queue_ops.h"

namespace core::sync::queue {

// The labels an operation can change: add ∪ remove; {INBOX, TRASH} for
// trash and untrash; nothing for a send.
std::set<std::string> affected_labels(const Op& op);

// Re-captures the row's snapshot entries for the restricted operation's
// (thread, label) pairs, keeping the others; pending rows only.
[[nodiscard]] Result<void> refresh_pending_snapshot(Transaction& tx, std::string_view account, const QueueRow& row,
                                                    const Op& restricted);

}  // namespace core::sync::queue
