// The sync_retry_threads table. Each write runs in its own short immediate
// transaction (a deferred one could fail on a stale WAL snapshot), but for
// the one named as running in the caller's.
#include "core/store/sync_retry.h"

#include <algorithm>
#include <set>

namespace core::store::sync_retry {

// All ids are staged in one transaction, so an error on one commits none of them. Attempts,
// last_error and first_staged_at of an id already in the scope are untouched, so staging before
// each fetch does not reset its failure count.
[[nodiscard]] Result<void> stage_ids(Connection& conn, std::string_view account, std::string_view scope,
                       const std::vector<std::string>& thread_ids, std::int64_t now_ms) {
    auto tx = QY_TRY(Transaction::immediate(conn));
    for (const auto& id : thread_ids) {
        // Both times of a new row come from ?4. An id staged at 1000 and again at 5000 ends with
        // first_staged_at 1000 and last_attempt_at 5000.
        QY_TRY_VOID(conn.execute(
            "INSERT INTO sync_retry_threads "
            "(account_id, scope, thread_id, attempts, last_error, first_staged_at, last_attempt_at) "
            "VALUES (?1, ?2, ?3, 0, NULL, ?4, ?4) "
            "ON CONFLICT(account_id, scope, thread_id) DO UPDATE SET last_attempt_at = excluded.last_attempt_at",
            account, scope, id, now_ms));
    }
    return tx.commit();
}

// Works as a set difference: the new listing is loaded into a temporary table, rows missing from
// it are deleted, and ids without a row are added. With A and B staged and B and C listed, A goes,
// B keeps its row and C starts at 0 attempts. An empty listing empties the scope.
[[nodiscard]] Result<void> replace_scope_ids(Connection& conn, std::string_view account, std::string_view scope,
                               const std::vector<std::string>& thread_ids, std::int64_t now_ms) {
    auto tx = QY_TRY(Transaction::immediate(conn));
    // The listing goes through a keyed table of the connection's own, so a
    // repeated id fails the whole replacement.
    QY_TRY_VOID(conn.exec("CREATE TEMP TABLE IF NOT EXISTS sync_retry_listing (thread_id TEXT PRIMARY KEY)"));
    // The temporary table lasts as long as the connection, so it is emptied first; an id left over
    // from an earlier listing would be staged as if it were listed now.
    QY_TRY_VOID(conn.exec("DELETE FROM temp.sync_retry_listing"));
    {
        auto st = QY_TRY(conn.prepare("INSERT INTO temp.sync_retry_listing (thread_id) VALUES (?1)"));
        for (const auto& id : thread_ids) {
            // SQLite does not accept new bindings on a statement that has been stepped until it is
            // reset.
            st.reset();
            QY_TRY_VOID(st.bind(1, id));
            QY_TRY_VOID(st.run());
        }
    }
    // Ids that stay listed keep their counts: a thread that fails at every
    // full fetch reaches the give-up count instead of starting over.
    QY_TRY_VOID(conn.execute(
        "DELETE FROM sync_retry_threads WHERE account_id = ?1 AND scope = ?2 "
        "AND thread_id NOT IN (SELECT thread_id FROM temp.sync_retry_listing)",
        account, scope));
    // WHERE true is there for the parser: after a SELECT with no WHERE, SQLite would take ON for a
    // join condition and not for the conflict clause. DO NOTHING leaves last_attempt_at of staying
    // ids alone too, unlike stage_ids.
    QY_TRY_VOID(conn.execute(
        "INSERT INTO sync_retry_threads "
        "(account_id, scope, thread_id, attempts, last_error, first_staged_at, last_attempt_at) "
        "SELECT ?1, ?2, thread_id, 0, NULL, ?3, ?3 FROM temp.sync_retry_listing WHERE true "
        "ON CONFLICT(account_id, scope, thread_id) DO NOTHING",
        account, scope, now_ms));
    QY_TRY_VOID(conn.exec("DELETE FROM temp.sync_retry_listing"));
    return tx.commit();
}

// An id need not have been staged before: its first failure inserts a row with attempts 1, and
// later ones add to it. An id repeated in the list is counted once for each occurrence.
// first_staged_at is kept, so a failure does not change the thread's place in list_ids.
[[nodiscard]] Result<void> record_failures(Connection& conn, std::string_view account, std::string_view scope,
                             const std::vector<std::string>& thread_ids, std::string_view error,
                             std::int64_t now_ms) {
    auto tx = QY_TRY(Transaction::immediate(conn));
    for (const auto& id : thread_ids) {
        QY_TRY_VOID(conn.execute(
            "INSERT INTO sync_retry_threads "
            "(account_id, scope, thread_id, attempts, last_error, first_staged_at, last_attempt_at) "
            "VALUES (?1, ?2, ?3, 1, ?4, ?5, ?5) "
            "ON CONFLICT(account_id, scope, thread_id) DO UPDATE SET "
            "attempts = attempts + 1, last_error = excluded.last_error, last_attempt_at = excluded.last_attempt_at",
            account, scope, id, error, now_ms));
    }
    return tx.commit();
}

// An id without a row in the scope gets no entry in the map, which keeps "not staged" apart from
// "staged with 0 attempts".
[[nodiscard]] Result<std::map<std::string, std::int64_t>> attempts_of(Connection& conn, std::string_view account,
                                                                     std::string_view scope,
                                                                     const std::vector<std::string>& thread_ids) {
    std::map<std::string, std::int64_t> out;
    auto st = QY_TRY(conn.prepare(
        "SELECT attempts FROM sync_retry_threads WHERE account_id = ?1 AND scope = ?2 AND thread_id = ?3"));
    for (const auto& id : thread_ids) {
        st.reset();
        QY_TRY_VOID(st.bind_all(account, scope, id));
        if (QY_TRY(st.step())) out[id] = QY_TRY(st.int64(0));
    }
    return out;
}

// Rows from stage_new_ids_in_transaction carry staging time 0 and so come ahead of those staged
// with a real clock time.
[[nodiscard]] Result<std::vector<std::string>> list_ids(Connection& conn, std::string_view account, std::string_view scope) {
    auto st = QY_TRY(conn.prepare(
        "SELECT thread_id FROM sync_retry_threads WHERE account_id = ?1 AND scope = ?2 "
        "ORDER BY first_staged_at, thread_id"));
    QY_TRY_VOID(st.bind_all(account, scope));
    std::vector<std::string> out;
    while (QY_TRY(st.step())) out.push_back(QY_TRY(st.text(0)));
    return out;
}

[[nodiscard]] Result<void> clear_scope(Connection& conn, std::string_view account, std::string_view scope) {
    QY_TRY_VOID(conn.execute("DELETE FROM sync_retry_threads WHERE account_id = ?1 AND scope = ?2", account, scope));
    return {};
}

// The given-up rows are spared because their counts and times drive the schedule in due_given_up;
// deleting them would restart the growing waits.
[[nodiscard]] Result<void> clear_account(Connection& conn, std::string_view account) {
    QY_TRY_VOID(conn.execute("DELETE FROM sync_retry_threads WHERE account_id = ?1 AND scope <> ?2", account,
                             kGivenUpScope));
    return {};
}

// Through record_failures the attempts column in this scope counts how often the thread was given
// up, and last_attempt_at is the moment its next wait starts. Giving up a second time raises the
// count to 2 and doubles the wait.
[[nodiscard]] Result<void> record_given_up(Connection& conn, std::string_view account,
                                           const std::vector<std::string>& thread_ids, std::string_view error,
                                           std::int64_t now_ms) {
    return record_failures(conn, account, kGivenUpScope, thread_ids, error, now_ms);
}

[[nodiscard]] Result<void> forget_given_up(Connection& conn, std::string_view account,
                                           const std::vector<std::string>& thread_ids) {
    // Mostly none are: one read of the (small) memory, then only its ids.
    const auto remembered = QY_TRY(list_ids(conn, account, kGivenUpScope));
    // Returning here avoids taking the write lock when there is nothing to forget.
    if (remembered.empty()) return {};
    const std::set<std::string> wanted(thread_ids.begin(), thread_ids.end());
    auto tx = QY_TRY(Transaction::immediate(conn));
    // The list was read before the transaction began. A row deleted since then does no harm, as
    // its DELETE matches nothing.
    for (const auto& id : remembered)
        if (wanted.contains(id))
            QY_TRY_VOID(conn.execute(
                "DELETE FROM sync_retry_threads WHERE account_id = ?1 AND scope = ?2 AND thread_id = ?3", account,
                kGivenUpScope, id));
    return tx.commit();
}

// Opens no transaction of its own, so the rows stand or fall with the caller's other writes. The
// EXISTS test makes the insert select no row when the account is gone.
[[nodiscard]] Result<void> owe_in_transaction(Connection& conn, std::string_view account, std::string_view scope,
                                              const std::map<std::string, std::int64_t>& attempts,
                                              std::int64_t now_ms) {
    // With 3 attempts stored and 2 given the row stays at 3; with 5 given it rises to 5.
    // last_error of an existing row is not changed.
    for (const auto& [id, n] : attempts)
        QY_TRY_VOID(conn.execute(
            "INSERT INTO sync_retry_threads "
            "(account_id, scope, thread_id, attempts, last_error, first_staged_at, last_attempt_at) "
            "SELECT ?1, ?2, ?3, ?4, NULL, ?5, ?5 WHERE EXISTS (SELECT 1 FROM accounts WHERE id = ?1) "
            "ON CONFLICT(account_id, scope, thread_id) DO UPDATE SET "
            "attempts = max(attempts, excluded.attempts), last_attempt_at = excluded.last_attempt_at",
            account, scope, id, n, now_ms));
    return {};
}

// Ids without a row are passed over silently, since a DELETE that matches nothing is no error.
[[nodiscard]] Result<void> forget_ids_in_transaction(Connection& conn, std::string_view account,
                                                     std::string_view scope,
                                                     const std::vector<std::string>& thread_ids) {
    auto st = QY_TRY(
        conn.prepare("DELETE FROM sync_retry_threads WHERE account_id = ?1 AND scope = ?2 AND thread_id = ?3"));
    for (const auto& id : thread_ids) {
        st.reset();
        QY_TRY_VOID(st.bind_all(account, scope, id));
        QY_TRY_VOID(st.run());
    }
    return {};
}

// Each result carries its scope, so the list can go straight to forget_rows_in_transaction even
// when it spans several scopes.
[[nodiscard]] Result<std::vector<Owed>> owed_rows(Connection& conn, std::string_view account) {
    auto st = QY_TRY(conn.prepare(
        "SELECT scope, thread_id, attempts FROM sync_retry_threads WHERE account_id = ?1 AND scope <> ?2 "
        "ORDER BY scope, thread_id"));
    QY_TRY_VOID(st.bind_all(account, kGivenUpScope));
    std::vector<Owed> out;
    while (QY_TRY(st.step())) out.push_back({QY_TRY(st.text(0)), QY_TRY(st.text(1)), QY_TRY(st.int64(2))});
    return out;
}

// Rows are matched by scope and thread id alone; the attempts value in each entry is not compared,
// so a row whose count has changed since it was read is deleted as well.
[[nodiscard]] Result<void> forget_rows_in_transaction(Connection& conn, std::string_view account,
                                                      const std::vector<Owed>& rows) {
    auto st = QY_TRY(
        conn.prepare("DELETE FROM sync_retry_threads WHERE account_id = ?1 AND scope = ?2 AND thread_id = ?3"));
    for (const auto& r : rows) {
        st.reset();
        QY_TRY_VOID(st.bind_all(account, r.scope, r.thread_id));
        QY_TRY_VOID(st.run());
    }
    return {};
}

[[nodiscard]] Result<std::vector<std::string>> due_given_up(Connection& conn, std::string_view account,
                                                            std::int64_t now_ms) {
    auto st = QY_TRY(conn.prepare(
        "SELECT thread_id, attempts, last_attempt_at FROM sync_retry_threads WHERE account_id = ?1 AND scope = ?2 "
        "ORDER BY last_attempt_at, thread_id"));
    QY_TRY_VOID(st.bind_all(account, kGivenUpScope));
    std::vector<std::string> out;
    while (QY_TRY(st.step())) {
        // A stored count below 1 is treated as 1, which keeps the shift below from being negative.
        const std::int64_t times = std::max<std::int64_t>(QY_TRY(st.int64(1)), 1);
        std::int64_t wait = kGivenUpRetryMaxMs;
        // The wait doubles from 5 minutes: counts 1 to 4 give 5, 10, 20 and 40 minutes, and count
        // 5 would give 80 but is capped at 60. The test against 10 bounds the shift so that a
        // large count cannot overflow it; such counts keep the maximum set above.
        if (times - 1 < 10) wait = std::min(kGivenUpRetryMaxMs, kGivenUpRetryFirstMs << (times - 1));
        // The exact moment counts as due: a thread given up once at time 0 is returned from now_ms
        // 300000 on.
        if (QY_TRY(st.int64(2)) + wait <= now_ms) out.push_back(QY_TRY(st.text(0)));
    }
    return out;
}

// Only the ids are known here, not a time, so both times are stored as 0. OR IGNORE leaves an
// existing row wholly unchanged, including last_attempt_at, which stage_ids would move.
[[nodiscard]] Result<void> stage_new_ids_in_transaction(Connection& conn, std::string_view account,
                                                        std::string_view scope,
                                                        const std::vector<std::string>& thread_ids) {
    for (const auto& t : thread_ids)
        QY_TRY_VOID(conn.execute(
            "INSERT OR IGNORE INTO sync_retry_threads "
            "(account_id, scope, thread_id, attempts, last_error, first_staged_at, last_attempt_at) "
            "SELECT ?1, ?2, ?3, 0, NULL, 0, 0 WHERE EXISTS (SELECT 1 FROM accounts WHERE id = ?1)",
            account, scope, t));
    return {};
}

}  // namespace core::store::sync_retry
