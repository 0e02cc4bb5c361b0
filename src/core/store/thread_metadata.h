// Storing Gmail thread metadata, and recomputing a thread's counts, flags and
// labels after local deletions and label changes.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/records/types.h"
#include "core/store/mail_db.h"

namespace core::store::threads {

// Stores the thread row, its labels and its messages' metadata rows and
// labels from a Gmail thread record, inside the caller's write transaction.
// Bodies and fetched_full of messages already stored are kept.
[[nodiscard]] Result<void> upsert_thread_from_metadata_in_transaction(Transaction& tx, std::string_view account,
                                                        const core::records::types::Thread& thread);

// Rewrites the thread's counts, date, flags and labels from its stored
// messages; removes the thread when none is left (and returns false).
[[nodiscard]] Result<bool> recompute_thread(Connection& conn, std::string_view account, std::string_view thread_id);

// Deletes one message with its attachment and label rows; returns the
// message's thread id (none when it was not stored). The caller recomputes.
[[nodiscard]] Result<std::optional<std::string>> delete_message(Connection& conn, std::string_view account,
                                                  std::string_view message_id);

// Adds then removes message label rows; returns the message's thread id
// (none when it was not stored). The caller recomputes.
[[nodiscard]] Result<std::optional<std::string>> apply_message_labels(Connection& conn, std::string_view account,
                                                        std::string_view message_id,
                                                        std::span<const std::string> add,
                                                        std::span<const std::string> remove);

}  // namespace core::store::threads
