// Single statements of the synchronisation steps.
#include "core/store/sync_rows.h"

#include "core/result.h"

namespace core::store::sync_rows {

Result<void> clear_draft_thread(Connection& conn, std::string_view account, std::string_view local_id,
                                std::string_view thread_id) {
    // The old thread id is part of the condition, so check and change are one statement. If the
    // draft names another thread by now, no row matches and the call still succeeds.
    QY_TRY_VOID(conn.execute(
        "UPDATE drafts SET thread_id = NULL WHERE account_id = ?1 AND local_id = ?2 AND thread_id = ?3", account,
        local_id, thread_id));
    return {};
}

Result<bool> message_fetched_full(Connection& conn, std::string_view account, std::string_view message_id) {
    auto row = QY_TRY(conn.prepare("SELECT fetched_full FROM messages WHERE account_id = ?1 AND id = ?2"));
    QY_TRY_VOID(row.bind_all(account, message_id));
    QY_TRY_VOID(row.one());
    return QY_TRY(row.int64(0)) != 0;
}

Result<std::optional<std::string>> thread_subject(Connection& conn, std::string_view account,
                                                  std::string_view thread_id) {
    auto row = QY_TRY(conn.prepare("SELECT subject FROM threads WHERE account_id = ?1 AND id = ?2"));
    QY_TRY_VOID(row.bind_all(account, thread_id));
    // No row gives none, so callers can tell a missing thread from one with an empty subject.
    if (!QY_TRY(row.step())) return std::nullopt;
    return row.text_or(0);
}

// Resetting fetched_full along with the bodies makes message_fetched_full answer false for these
// messages. Labels are looked up per thread, so one INBOX or STARRED label on a thread spares all
// its messages. A message dated exactly at the cutoff is kept, because the comparison is strict.
Result<std::int64_t> clear_bodies_before(Connection& conn, std::int64_t cutoff_ms) {
    return conn.execute(
        "UPDATE messages SET body_html = NULL, body_text = NULL, fetched_full = 0 "
        "WHERE fetched_full = 1 AND internal_date < ?1 AND id NOT IN ("
        "SELECT m.id FROM messages m JOIN thread_labels tl ON tl.account_id = m.account_id "
        "AND tl.thread_id = m.thread_id WHERE tl.label_id IN ('INBOX', 'STARRED'))",
        cutoff_ms);
}

}  // namespace core::store::sync_rows
