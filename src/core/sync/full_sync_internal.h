// The steps of a full re-synchronisation that its tests and benchmarks reach
// directly: the one write transaction and the cursor reset.
#pragma once

#include "core/sync/full_sync.h"

namespace core::sync::initial {

// The write transaction of a full re-synchronisation on one connection:
// the kept threads stored, the stale records deleted, attachment flags
// recomputed, open operations pruned and re-applied, labels replaced, every
// cursor fully paged, the history id stored and every retry row of the
// account dropped; all or nothing.
[[nodiscard]] core::store::Result<void> write_full_sync(core::store::Connection& conn, std::string_view account,
                                                        const std::vector<core::records::types::Thread>& kept,
                                                        const std::vector<core::records::types::Label>& labels,
                                                        std::int64_t history_id, std::int64_t now_ms);

// Deletes every cursor of the account, then marks the given labels, "ALL"
// and "INBOX" fully paged.
[[nodiscard]] core::store::Result<void> reset_account_cursors(core::store::Transaction& tx, std::string_view account,
                                                              const std::vector<std::string>& label_ids);

}  // namespace core::sync::initial
