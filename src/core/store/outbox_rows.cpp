// The statements behind the outbox's state moves; see outbox_rows.h.
#include "core/store/outbox_rows.h"

#include "core/result.h"

namespace core::store::outbox_rows {

// The state test sits in the UPDATE itself, so of two callers claiming one row the first gets 1
// and the second 0; only a result of 1 entitles the caller to dispatch. A 'send_mail' row keeps
// both CASE columns as they were.
[[nodiscard]] Result<std::int64_t> claim_pending(Connection& conn, std::int64_t id) {
    return conn.execute(
        "UPDATE op_queue SET dispatch_state = 'dispatching', last_error = NULL, "
        "may_have_remote_effect = CASE WHEN kind = 'send_mail' THEN may_have_remote_effect ELSE 1 END, "
        "unread_delta_verified_threads = CASE WHEN kind = 'send_mail' THEN unread_delta_verified_threads "
        "ELSE '[]' END "
        "WHERE id = ?1 AND dispatch_state = 'pending'",
        id);
}

// With no state test, 0 means that the row is gone.
[[nodiscard]] Result<std::int64_t> set_sent(Connection& conn, std::int64_t id, std::string_view remote_id) {
    return conn.execute("UPDATE op_queue SET dispatch_state = 'sent', remote_id = ?2, last_error = NULL WHERE id = ?1",
                        id, remote_id);
}

[[nodiscard]] Result<void> set_reconciled(Connection& conn, std::int64_t id) {
    // The payload column is NOT NULL, hence '{}'. The dedupe_key stays, so the unique index still
    // refuses a second row with that key for the account.
    QY_TRY_VOID(conn.execute(
        "UPDATE op_queue SET dispatch_state = 'reconciled', payload = '{}', last_error = NULL, "
        "undo_until = NULL, undo_payload = NULL WHERE id = ?1",
        id));
    return {};
}

[[nodiscard]] Result<void> set_unknown(Connection& conn, std::int64_t id, std::string_view error_text,
                                       std::int64_t next_at) {
    // The count is raised from the stored value, 2 becoming 3, so no earlier read can go stale.
    QY_TRY_VOID(conn.execute(
        "UPDATE op_queue SET dispatch_state = 'unknown', attempts = attempts + 1, "
        "last_error = ?2, next_attempt_at = ?3 WHERE id = ?1",
        id, error_text, next_at));
    return {};
}

[[nodiscard]] Result<std::int64_t> unknown_to_failed(Connection& conn, std::int64_t id, std::string_view error_text) {
    return conn.execute(
        "UPDATE op_queue SET dispatch_state = 'failed', last_error = ?2, next_attempt_at = 0 "
        "WHERE id = ?1 AND dispatch_state = 'unknown'",
        id, error_text);
}

// The row count is dropped: success does not tell whether the row was still 'unknown'.
[[nodiscard]] Result<void> postpone_unknown(Connection& conn, std::int64_t id, std::int64_t at) {
    QY_TRY_VOID(
        conn.execute("UPDATE op_queue SET next_attempt_at = ?2 WHERE id = ?1 AND dispatch_state = 'unknown'", id, at));
    return {};
}

[[nodiscard]] Result<void> postpone_sent(Connection& conn, std::int64_t id, std::int64_t at) {
    QY_TRY_VOID(
        conn.execute("UPDATE op_queue SET next_attempt_at = ?2 WHERE id = ?1 AND dispatch_state = 'sent'", id, at));
    return {};
}

// Deleting also frees the row's dedupe_key. Ids are AUTOINCREMENT and not reused, so a late call
// with an old id cannot hit a newer operation.
[[nodiscard]] Result<void> remove(Connection& conn, std::int64_t id) {
    QY_TRY_VOID(conn.execute("DELETE FROM op_queue WHERE id = ?1", id));
    return {};
}

}  // namespace core::store::outbox_rows
