// The statements behind label memberships; see memberships.h.
#include "core/store/memberships.h"

#include "core/result.h"

namespace core::store::memberships {
namespace {

// Expects a query of the form SELECT EXISTS (...), which yields exactly one row holding 0 or 1, so
// "not found" is a false result and an error means the query itself failed. The arguments bind to
// ?1, ?2 and so on in the order given.
template <class... A>
[[nodiscard]] Result<bool> exists(Connection& conn, std::string_view sql, const A&... args) {
    auto st = QY_TRY(conn.prepare(sql));
    QY_TRY_VOID(st.bind_all(args...));
    QY_TRY_VOID(st.one());
    return QY_TRY(st.int64(0)) != 0;
}

}  // namespace

[[nodiscard]] Result<bool> thread_stored(Connection& conn, std::string_view account, std::string_view thread_id) {
    return exists(conn, "SELECT EXISTS (SELECT 1 FROM threads WHERE account_id = ?1 AND id = ?2)", account, thread_id);
}

[[nodiscard]] Result<bool> thread_has_label(Connection& conn, std::string_view account, std::string_view thread_id,
                                            std::string_view label_id) {
    return exists(conn,
                  "SELECT EXISTS (SELECT 1 FROM thread_labels WHERE account_id = ?1 AND thread_id = ?2 "
                  "AND label_id = ?3)",
                  account, thread_id, label_id);
}

// Starts from messages and tests the label in a subquery, so messages without the label are listed
// too, with has_label false. A thread with no stored messages gives an empty vector. The numbered
// parameters let ?3 stand first in the text while the bind order stays account, thread, label.
[[nodiscard]] Result<std::vector<MessageLabelState>> message_label_states(Connection& conn, std::string_view account,
                                                                          std::string_view thread_id,
                                                                          std::string_view label_id) {
    auto st = QY_TRY(conn.prepare(
        "SELECT m.id, EXISTS (SELECT 1 FROM message_labels ml WHERE ml.account_id = m.account_id "
        "AND ml.message_id = m.id AND ml.label_id = ?3) FROM messages m "
        "WHERE m.account_id = ?1 AND m.thread_id = ?2 ORDER BY m.id"));
    QY_TRY_VOID(st.bind_all(account, thread_id, label_id));
    std::vector<MessageLabelState> out;
    while (QY_TRY(st.step())) out.push_back(MessageLabelState{QY_TRY(st.text(0)), QY_TRY(st.int64(1)) != 0});
    return out;
}

// OR IGNORE turns a uniqueness conflict into a no-op, but SQLite still reports a foreign key
// failure. The thread's is_unread and is_starred are not touched: after adding or removing UNREAD
// or STARRED, recompute_thread_flags has to run to bring them into line.
[[nodiscard]] Result<void> add_thread_label(Connection& conn, std::string_view account, std::string_view thread_id,
                                            std::string_view label_id) {
    QY_TRY_VOID(conn.execute("INSERT OR IGNORE INTO thread_labels (account_id, thread_id, label_id) VALUES (?1, ?2, ?3)",
                             account, thread_id, label_id));
    return {};
}

[[nodiscard]] Result<void> remove_thread_label(Connection& conn, std::string_view account, std::string_view thread_id,
                                               std::string_view label_id) {
    QY_TRY_VOID(conn.execute("DELETE FROM thread_labels WHERE account_id = ?1 AND thread_id = ?2 AND label_id = ?3",
                             account, thread_id, label_id));
    return {};
}

// Takes the message ids from messages, so one statement covers the thread: with three messages,
// one already labelled, it adds two rows. A thread with no stored messages adds none and still
// succeeds. The thread's own label row is left to add_thread_label.
[[nodiscard]] Result<void> add_label_to_thread_messages(Connection& conn, std::string_view account,
                                                        std::string_view thread_id, std::string_view label_id) {
    QY_TRY_VOID(conn.execute(
        "INSERT OR IGNORE INTO message_labels (account_id, message_id, label_id) "
        "SELECT account_id, id, ?3 FROM messages WHERE account_id = ?1 AND thread_id = ?2",
        account, thread_id, label_id));
    return {};
}

// The thread is resolved to message ids through messages, so this has to run before those message
// rows are deleted; afterwards the subquery finds nothing and the label rows stay.
[[nodiscard]] Result<void> remove_label_from_thread_messages(Connection& conn, std::string_view account,
                                                             std::string_view thread_id, std::string_view label_id) {
    QY_TRY_VOID(conn.execute(
        "DELETE FROM message_labels WHERE account_id = ?1 AND label_id = ?3 AND message_id IN "
        "(SELECT id FROM messages WHERE account_id = ?1 AND thread_id = ?2)",
        account, thread_id, label_id));
    return {};
}

// Selecting from messages instead of inserting plain values is what keeps a label row from being
// created for a message that is not stored.
[[nodiscard]] Result<void> add_message_label(Connection& conn, std::string_view account, std::string_view message_id,
                                             std::string_view label_id) {
    QY_TRY_VOID(conn.execute(
        "INSERT OR IGNORE INTO message_labels (account_id, message_id, label_id) "
        "SELECT account_id, id, ?3 FROM messages WHERE account_id = ?1 AND id = ?2",
        account, message_id, label_id));
    return {};
}

// Deletes by key without looking at messages, so it also clears a row whose message is gone. The
// thread-level row stays, even when this was the last message carrying the label.
[[nodiscard]] Result<void> remove_message_label(Connection& conn, std::string_view account,
                                                std::string_view message_id, std::string_view label_id) {
    QY_TRY_VOID(conn.execute("DELETE FROM message_labels WHERE account_id = ?1 AND message_id = ?2 AND label_id = ?3",
                             account, message_id, label_id));
    return {};
}

// Both flags are set in one UPDATE from the thread's label rows as they are now, so it has to
// follow the label changes. A thread with INBOX and UNREAD rows gets is_unread = 1 and is_starred
// = 0; a thread not stored updates nothing.
[[nodiscard]] Result<void> recompute_thread_flags(Connection& conn, std::string_view account,
                                                  std::string_view thread_id) {
    QY_TRY_VOID(conn.execute(
        "UPDATE threads SET "
        "is_unread = EXISTS (SELECT 1 FROM thread_labels WHERE account_id = ?1 AND thread_id = ?2 "
        "AND label_id = 'UNREAD'), "
        "is_starred = EXISTS (SELECT 1 FROM thread_labels WHERE account_id = ?1 AND thread_id = ?2 "
        "AND label_id = 'STARRED') "
        "WHERE account_id = ?1 AND id = ?2",
        account, thread_id));
    return {};
}

}  // namespace core::store::memberships
