// The statements behind a full re-synchronisation's rows; see mailbox_rows.h.
#include "core/store/mailbox_rows.h"

#include "core/result.h"

namespace core::store::mailbox_rows {
namespace {

// Collects column 0 of each row, so the query has to select a text id first and take the account
// as its one parameter. A failing step returns the error and drops the ids gathered so far; an
// account with no rows gives an empty vector.
[[nodiscard]] Result<std::vector<std::string>> ids(Connection& conn, std::string_view sql, std::string_view account) {
    auto st = QY_TRY(conn.prepare(sql));
    QY_TRY_VOID(st.bind_all(account));
    std::vector<std::string> out;
    while (QY_TRY(st.step())) out.push_back(QY_TRY(st.text(0)));
    return out;
}

// Runs each statement once per id, with (account, id).
[[nodiscard]] Result<void> run_per_id(Connection& conn, std::initializer_list<std::string_view> sqls,
                                      std::string_view account, const std::vector<std::string>& ids) {
    // Each statement is prepared once and reused for every id: three statements and 200 ids make 3
    // prepares and 600 runs. A failure part-way leaves the earlier deletions in the caller's
    // transaction, which is the caller's to roll back.
    std::vector<Statement> statements;
    statements.reserve(sqls.size());
    for (const auto sql : sqls) statements.push_back(QY_TRY(conn.prepare(sql)));
    for (const auto& id : ids) {
        for (auto& st : statements) {
            // SQLite refuses new bindings on a statement that was stepped and not reset, so the
            // reset has to come before the bind.
            st.reset();
            QY_TRY_VOID(st.bind_all(account, id));
            QY_TRY(st.run());
        }
    }
    return {};
}

// An inline image is no attachment the reader lists: it sets no paperclip.
constexpr std::string_view kRefreshAttachmentFlags =
    "UPDATE threads SET has_attachment = CASE"
    " WHEN EXISTS (SELECT 1 FROM messages m JOIN attachments a ON a.account_id = m.account_id"
    " AND a.message_id = m.id WHERE m.account_id = threads.account_id AND m.thread_id = threads.id"
    " AND a.is_inline = 0) THEN 1"
    " WHEN has_attachment <> 0 AND EXISTS (SELECT 1 FROM messages m WHERE m.account_id = threads.account_id"
    " AND m.thread_id = threads.id AND m.fetched_full = 0) THEN 1 ELSE 0 END"
    " WHERE account_id = ?1";

}  // namespace

[[nodiscard]] Result<std::vector<std::string>> thread_ids(Connection& conn, std::string_view account) {
    return ids(conn, "SELECT id FROM threads WHERE account_id = ?1 ORDER BY id", account);
}

[[nodiscard]] Result<std::vector<std::string>> message_ids(Connection& conn, std::string_view account) {
    return ids(conn, "SELECT id FROM messages WHERE account_id = ?1 ORDER BY id", account);
}

[[nodiscard]] Result<std::vector<MessageVersion>> message_versions(Connection& conn, std::string_view account) {
    auto st = QY_TRY(conn.prepare("SELECT thread_id, id, history_id FROM messages WHERE account_id = ?1"));
    QY_TRY_VOID(st.bind_all(account));
    std::vector<MessageVersion> out;
    while (QY_TRY(st.step())) {
        MessageVersion v{QY_TRY(st.text(0)), QY_TRY(st.text(1)), std::nullopt};
        // A NULL history_id stays nullopt, so a caller can tell an unknown version from a stored
        // 0.
        if (!st.is_null(2)) v.history_id = QY_TRY(st.int64(2));
        out.push_back(std::move(v));
    }
    return out;
}

[[nodiscard]] Result<void> delete_messages(Connection& conn, std::string_view account,
                                           const std::vector<std::string>& ids) {
    // For each id the attachment and label rows go before the message they refer to, so no step
    // leaves them pointing at a deleted message. An id with no rows deletes nothing and is no
    // error.
    return run_per_id(conn,
                      {"DELETE FROM attachments WHERE account_id = ?1 AND message_id = ?2",
                       "DELETE FROM message_labels WHERE account_id = ?1 AND message_id = ?2",
                       "DELETE FROM messages WHERE account_id = ?1 AND id = ?2"},
                      account, ids);
}

[[nodiscard]] Result<void> delete_threads(Connection& conn, std::string_view account,
                                          const std::vector<std::string>& ids) {
    return run_per_id(conn,
                      {"DELETE FROM thread_labels WHERE account_id = ?1 AND thread_id = ?2",
                       "DELETE FROM threads WHERE account_id = ?1 AND id = ?2"},
                      account, ids);
}

// Each NOT EXISTS compares the account as well as the id, so a message or thread of the same id in
// another account does not keep a row here.
[[nodiscard]] Result<void> delete_orphaned_rows(Connection& conn, std::string_view account) {
    QY_TRY(conn.execute(
        "DELETE FROM attachments WHERE account_id = ?1 AND NOT EXISTS (SELECT 1 FROM messages m"
        " WHERE m.account_id = attachments.account_id AND m.id = attachments.message_id)",
        account));
    QY_TRY(conn.execute(
        "DELETE FROM message_labels WHERE account_id = ?1 AND NOT EXISTS (SELECT 1 FROM messages m"
        " WHERE m.account_id = message_labels.account_id AND m.id = message_labels.message_id)",
        account));
    QY_TRY(conn.execute(
        "DELETE FROM thread_labels WHERE account_id = ?1 AND NOT EXISTS (SELECT 1 FROM threads t"
        " WHERE t.account_id = thread_labels.account_id AND t.id = thread_labels.thread_id)",
        account));
    return {};
}

// The CASE takes its first matching branch. A flagged thread with only inline images stays 1 while
// one of its messages has fetched_full = 0, and drops to 0 once all are fetched. An unflagged
// thread becomes 1 only through a non-inline attachment row.
[[nodiscard]] Result<void> refresh_attachment_flags(Connection& conn, std::string_view account) {
    QY_TRY(conn.execute(kRefreshAttachmentFlags, account));
    return {};
}

[[nodiscard]] Result<void> refresh_attachment_flags(Connection& conn, std::string_view account,
                                                    const std::vector<std::string>& thread_ids) {
    // The shared text ends in its WHERE clause, so the thread condition can be appended to it; a
    // clause added after that WHERE would break this overload.
    auto st = QY_TRY(conn.prepare(std::string(kRefreshAttachmentFlags) + " AND id = ?2"));
    for (const auto& id : thread_ids) {
        st.reset();
        QY_TRY_VOID(st.bind_all(account, id));
        QY_TRY(st.run());
    }
    return {};
}

[[nodiscard]] Result<std::vector<std::string>> kv_keys_with_prefix(Connection& conn, std::string_view prefix) {
    auto st = QY_TRY(conn.prepare("SELECT key FROM kv ORDER BY key"));
    std::vector<std::string> out;
    while (QY_TRY(st.step())) {
        auto key = QY_TRY(st.text(0));
        // The comparison is byte for byte and case-sensitive, and an empty prefix returns every
        // key. The whole table is read each time.
        if (key.starts_with(prefix)) out.push_back(std::move(key));
    }
    return out;
}

}  // namespace core::store::mailbox_rows
