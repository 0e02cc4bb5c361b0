// Single statements on the mail rows that individual synchronisation steps
// need (the draft upload, forwarding, the thread view, body eviction), kept
// here rather than in the widely included store headers. Each runs on the
// caller's connection, inside whatever transaction the caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/mail_db.h"

namespace core::store::sync_rows {

// Clears the draft's thread id where it still names `thread_id` (a later
// save that named it again keeps it).
[[nodiscard]] Result<void> clear_draft_thread(Connection& conn, std::string_view account, std::string_view local_id,
                                              std::string_view thread_id);

// The message's fetched_full flag; a message not stored is the no-row error.
[[nodiscard]] Result<bool> message_fetched_full(Connection& conn, std::string_view account,
                                                std::string_view message_id);

// The subject of the thread's row, the empty text for a NULL one; none
// without a row.
[[nodiscard]] Result<std::optional<std::string>> thread_subject(Connection& conn, std::string_view account,
                                                                std::string_view thread_id);

// Clears body_html, body_text and fetched_full of every fully fetched
// message with an internal date before `cutoff_ms`, over all accounts,
// except messages of threads labelled INBOX or STARRED. Answers the number
// of rows cleared.
[[nodiscard]] Result<std::int64_t> clear_bodies_before(Connection& conn, std::int64_t cutoff_ms);

}  // namespace core::store::sync_rows
