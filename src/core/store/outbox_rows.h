// The outbox's moves of one op_queue row between dispatch states (the rows
// themselves and their reading are core/store/queue.h). Every function runs
// one statement on the caller's connection, inside whatever transaction it
// holds, and never begins, commits or rolls back one. The counts returned
// are the rows changed (0 or 1).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/store/mail_db.h"

namespace core::store::outbox_rows {

// 'pending' to 'dispatching', its error cleared; a label operation from
// then on may have changed Gmail (undo and discard close) and its unread
// delta is no longer verified. Only while still pending.
[[nodiscard]] Result<std::int64_t> claim_pending(Connection& conn, std::int64_t id);
// 'sent' with Gmail's id and no error, whatever its state.
[[nodiscard]] Result<std::int64_t> set_sent(Connection& conn, std::int64_t id, std::string_view remote_id);
// 'reconciled' and stripped: payload '{}', no error, undo closed.
[[nodiscard]] Result<void> set_reconciled(Connection& conn, std::int64_t id);
// A send whose outcome is not known: 'unknown', one attempt more, the text,
// next checked at `next_at`.
[[nodiscard]] Result<void> set_unknown(Connection& conn, std::int64_t id, std::string_view error_text,
                                       std::int64_t next_at);
// An 'unknown' row ended as not delivered: 'failed' with the text, due at
// once. Only while still unknown.
[[nodiscard]] Result<std::int64_t> unknown_to_failed(Connection& conn, std::int64_t id, std::string_view error_text);
// The next look at a row at `at`, only while it is still 'unknown' (a row
// the user settled meanwhile is left alone), or still 'sent'.
[[nodiscard]] Result<void> postpone_unknown(Connection& conn, std::int64_t id, std::int64_t at);
[[nodiscard]] Result<void> postpone_sent(Connection& conn, std::int64_t id, std::int64_t at);
// The row gone, whatever its state.
[[nodiscard]] Result<void> remove(Connection& conn, std::int64_t id);

}  // namespace core::store::outbox_rows
