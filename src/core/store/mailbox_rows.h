// The rows a mailbox's full re-synchronisation reads and prunes: the stored
// thread and message ids, the deletion of messages and threads with their
// attachment and label rows, orphaned rows, the threads' attachment flags and
// the key-value keys of a prefix. Every function runs on the caller's
// connection inside the transaction it holds, and never begins, commits or
// rolls back one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/mail_db.h"

namespace core::store::mailbox_rows {

// The account's thread ids, and its message ids, in id order.
[[nodiscard]] Result<std::vector<std::string>> thread_ids(Connection& conn, std::string_view account);
[[nodiscard]] Result<std::vector<std::string>> message_ids(Connection& conn, std::string_view account);

// One stored message: its thread, its id and its history id (none when the
// store has none).
struct MessageVersion {
    std::string thread_id;
    std::string id;
    std::optional<std::int64_t> history_id;
};
// Every stored message of the account, in no particular order.
[[nodiscard]] Result<std::vector<MessageVersion>> message_versions(Connection& conn, std::string_view account);

// Deletes the messages with their attachment and label rows.
[[nodiscard]] Result<void> delete_messages(Connection& conn, std::string_view account,
                                           const std::vector<std::string>& ids);
// Deletes the thread rows with their thread-level label rows (their
// messages are the caller's to delete).
[[nodiscard]] Result<void> delete_threads(Connection& conn, std::string_view account,
                                          const std::vector<std::string>& ids);
// Deletes the account's attachment and message label rows whose message is
// gone and its thread label rows whose thread is gone.
[[nodiscard]] Result<void> delete_orphaned_rows(Connection& conn, std::string_view account);

// has_attachment of every thread of the account: set when a message has an
// attachment row, kept while it is set and some message is known from its
// metadata alone (attachment rows exist only for fully fetched messages),
// clear otherwise.
[[nodiscard]] Result<void> refresh_attachment_flags(Connection& conn, std::string_view account);
// The same for the given threads only.
[[nodiscard]] Result<void> refresh_attachment_flags(Connection& conn, std::string_view account,
                                                    const std::vector<std::string>& thread_ids);

// The key-value keys that start with `prefix`, in key order (compared in
// code: in LIKE or GLOB the "_" or "*" of an address would match others).
[[nodiscard]] Result<std::vector<std::string>> kv_keys_with_prefix(Connection& conn, std::string_view prefix);

}  // namespace core::store::mailbox_rows
