// op_queue statements. Every reader maps the 17 columns by position.
#include "core/store/queue.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/sentences.h"
#include "core/store/sync_retry.h"

namespace core::store::queue {
namespace {

// The order here fixes the indexes in map_row: next_attempt_at is the twelfth name, so it is read
// at index 11. Move, add or drop a name only together with map_row.
constexpr std::string_view kColumns =
    "id, account_id, kind, payload, created_at, attempts, last_error, undo_until, dispatch_state, dedupe_key, "
    "remote_id, next_attempt_at, undo_payload, may_have_remote_effect, unread_delta, "
    "unread_delta_verified_threads, unread_delta_initialized";

// The condition is pasted into the SQL as it stands, so callers pass fixed text with placeholders
// and bind the values. ORDER BY and LIMIT travel in the same text, after the condition.
std::string select_where(std::string_view where) {
    std::string sql = "SELECT ";
    sql += kColumns;
    sql += " FROM op_queue WHERE ";
    sql += where;
    return sql;
}

[[nodiscard]] Result<QueueRow> map_row(const Statement& st) {
    QueueRow r;
    r.id = QY_TRY(st.int64(0));
    r.account_id = QY_TRY(st.text(1));
    r.kind = QY_TRY(st.text(2));
    r.payload = QY_TRY(st.text(3));
    r.created_at = QY_TRY(st.int64(4));
    r.attempts = QY_TRY(st.int64(5));
    // Columns that may be NULL go through the opt_ readers, where NULL becomes an empty optional.
    // The other columns end the mapping with an error when their read fails.
    r.last_error = st.opt_text(6);
    r.undo_until = st.opt_int(7);
    r.dispatch_state = QY_TRY(st.text(8));
    r.dedupe_key = st.opt_text(9);
    r.remote_id = st.opt_text(10);
    r.next_attempt_at = QY_TRY(st.int64(11));
    r.undo_payload = st.opt_text(12);
    r.may_have_remote_effect = QY_TRY(st.int64(13)) != 0;
    r.unread_delta = QY_TRY(st.text(14));
    r.unread_delta_verified_threads = QY_TRY(st.text(15));
    r.unread_delta_initialized = QY_TRY(st.int64(16)) != 0;
    return r;
}

// Runs the statement to its end. A failing step or row ends the whole read with that error, and
// the rows gathered so far are dropped.
[[nodiscard]] Result<std::vector<QueueRow>> collect(Statement& st) {
    std::vector<QueueRow> out;
    while (QY_TRY(st.step())) out.push_back(QY_TRY(map_row(st)));
    return out;
}

// The payload's "thread_ids" when it is an array of texts, else "[]".
std::string thread_ids_json(std::string_view payload) {
    auto j = core::json::parse(payload);
    if (!j || !j->is_object()) return "[]";
    auto it = j->find("thread_ids");
    if (it == j->end() || !it->is_array()) return "[]";
    // One element that is not a text rejects the whole array: ["a", 1] gives "[]", not ["a"].
    // Callers can therefore take every element of the result as a text.
    for (const auto& v : *it)
        if (!v.is_string()) return "[]";
    return core::json::dump(*it);
}

}  // namespace

// Adds a pending row with no attempts, or finds the row that already holds its dedupe key. ?4 is
// used twice, so next_attempt_at starts as created_at and only the undo window can hold back a row
// created now.
[[nodiscard]] Result<Inserted> insert(Connection& conn, const NewRow& row) {
    auto st = QY_TRY(conn.prepare(
        "INSERT OR IGNORE INTO op_queue (account_id, kind, payload, created_at, attempts, undo_until, "
        "dispatch_state, dedupe_key, next_attempt_at, undo_payload, may_have_remote_effect, unread_delta, "
        "unread_delta_verified_threads, unread_delta_initialized) "
        "VALUES (?1, ?2, ?3, ?4, 0, ?5, 'pending', ?6, ?4, ?7, 0, ?8, ?9, ?10)"));
    // The payload is bound without a copy: it outlives the statement's run.
    QY_TRY_VOID(st.bind_all(row.account_id, row.kind));
    QY_TRY_VOID(st.bind_static(3, row.payload));
    QY_TRY_VOID(st.bind(4, row.created_at));
    QY_TRY_VOID(st.bind(5, row.undo_until));
    QY_TRY_VOID(st.bind(6, row.dedupe_key));
    QY_TRY_VOID(st.bind(7, row.undo_payload));
    if (row.unread_delta) {
        QY_TRY_VOID(st.bind(8, row.unread_delta->delta_json));
        QY_TRY_VOID(st.bind(9, core::json::dump(core::json::Json(row.unread_delta->verified_threads))));
        QY_TRY_VOID(st.bind(10, row.unread_delta->initialized));
    } else {
        // The columns' defaults.
        QY_TRY_VOID(st.bind(8, std::string_view("{}")));
        QY_TRY_VOID(st.bind(9, std::string_view("[]")));
        QY_TRY_VOID(st.bind(10, false));
    }
    // The row id is read only when a row was really added: after an ignored insert,
    // last_insert_rowid still names an earlier insert on this connection.
    if (QY_TRY(st.run()) == 1) return Inserted{conn.last_insert_rowid(), true};
    if (!row.dedupe_key) {
        // Only the dedupe index can make the insert a no-op.
        return std::unexpected(StoreError(SqliteError{19, 19, "op_queue insert ignored without a dedupe key"}));
    }
    // The existing row is left as it is, whatever its state, and the new payload is discarded. The
    // caller gets the old id with inserted false.
    auto sel = QY_TRY(conn.prepare("SELECT id FROM op_queue WHERE account_id = ?1 AND dedupe_key = ?2"));
    QY_TRY_VOID(sel.bind_all(row.account_id, *row.dedupe_key));
    QY_TRY_VOID(sel.one());
    return Inserted{QY_TRY(sel.int64(0)), false};
}

// An unknown id gives an empty optional, not an error.
[[nodiscard]] Result<std::optional<QueueRow>> get(Connection& conn, std::int64_t id) {
    auto st = QY_TRY(conn.prepare(select_where("id = ?1")));
    QY_TRY_VOID(st.bind(1, id));
    if (!QY_TRY(st.step())) return std::optional<QueueRow>{};
    return std::optional<QueueRow>(QY_TRY(map_row(st)));
}

// One bound time serves both tests, and both include the exact moment: a row with undo_until 5000
// is held back at 4999 and listed at 5000. Ascending id puts the oldest operation first.
[[nodiscard]] Result<std::vector<QueueRow>> list_due(Connection& conn, std::int64_t now_ms) {
    auto st = QY_TRY(conn.prepare(
        select_where("dispatch_state = 'pending' AND next_attempt_at <= ?1 "
                     "AND (undo_until IS NULL OR undo_until <= ?1) ORDER BY id ASC")));
    QY_TRY_VOID(st.bind(1, now_ms));
    return collect(st);
}

// The condition names the closed states, so a state added later counts as open until it is listed
// here. The same list stands in list_open_sharing_threads and must change with it.
[[nodiscard]] Result<std::vector<QueueRow>> list_open(Connection& conn, std::string_view account) {
    auto st = QY_TRY(conn.prepare(
        select_where("account_id = ?1 AND dispatch_state NOT IN ('sent', 'reconciled', 'failed') ORDER BY id ASC")));
    QY_TRY_VOID(st.bind(1, account));
    return collect(st);
}

[[nodiscard]] Result<std::vector<QueueRow>> list_open_sharing_threads(Connection& conn, std::string_view account,
                                                                      std::int64_t before_id,
                                                                      const std::vector<std::string>& thread_ids) {
    // Needed for the text search below: an empty list would count as plain and build the condition
    // "()", which is not valid SQL.
    if (thread_ids.empty()) return std::vector<QueueRow>{};
    // No JSON writer escapes letters, digits, '-' or '_', so a payload that
    // names an id made of them holds it quoted, and a plain text search
    // finds every candidate (and perhaps more, which the caller's parse
    // drops). Any other id is looked up by SQLite's JSON reader.
    const auto written_as_is = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    };
    // A single id outside the plain set sends the whole list to the JSON route: "a1" with "b/2"
    // does, because a JSON writer may put a backslash before the slash and a text search would
    // then miss it.
    const bool plain = std::all_of(thread_ids.begin(), thread_ids.end(), [&](const std::string& id) {
        return std::all_of(id.begin(), id.end(), written_as_is);
    });
    // Both routes start with this text, so ?1 and ?2 are taken and their own parameters begin at
    // ?3. The comparison is strict, which leaves out the row with before_id itself.
    constexpr std::string_view kOpenOlder =
        "account_id = ?1 AND dispatch_state NOT IN ('sent', 'reconciled', 'failed') AND id < ?2 AND ";
    if (!plain) {
        // json_each raises an error on malformed JSON, so json_valid keeps such payloads out. The
        // ids travel as one JSON array in ?3, which keeps the SQL the same for any number of them.
        // A payload without "thread_ids" yields no elements and does not match.
        auto st = QY_TRY(conn.prepare(select_where(
            std::string(kOpenOlder) +
            "json_valid(payload) AND EXISTS (SELECT 1 FROM json_each(payload, '$.thread_ids') AS t "
            "WHERE t.value IN (SELECT value FROM json_each(?3))) ORDER BY id ASC")));
        QY_TRY_VOID(st.bind_all(account, before_id, core::json::dump(core::json::Json(thread_ids))));
        return collect(st);
    }
    std::string where(kOpenOlder);
    where += "(";
    // Builds one test for each id. Two ids give "(instr(payload, ?3) > 0 OR instr(payload, ?4) >
    // 0)"; the brackets keep the OR from escaping the account, state and age conditions.
    for (std::size_t i = 0; i < thread_ids.size(); ++i) {
        if (i > 0) where += " OR ";
        where += "instr(payload, ?" + std::to_string(i + 3) + ") > 0";
    }
    where += ") ORDER BY id ASC";
    auto st = QY_TRY(conn.prepare(select_where(where)));
    QY_TRY_VOID(st.bind_all(account, before_id));
    // The numbering must follow the loop above. The added quotes stop id 12 from matching inside
    // "123".
    for (std::size_t i = 0; i < thread_ids.size(); ++i)
        QY_TRY_VOID(st.bind(static_cast<int>(i + 3), '"' + thread_ids[i] + '"'));
    return collect(st);
}

// Unlike list_due, this does not look at undo_until, so a pending row inside its undo window is
// listed too.
[[nodiscard]] Result<std::vector<QueueRow>> list_by_state(Connection& conn, std::string_view state,
                                            std::optional<std::int64_t> due_ms) {
    auto st = QY_TRY(conn.prepare(
        due_ms ? select_where("dispatch_state = ?1 AND next_attempt_at <= ?2 ORDER BY id ASC")
               : select_where("dispatch_state = ?1 ORDER BY id ASC")));
    QY_TRY_VOID(st.bind(1, state));
    // Without a due time the SQL has no ?2, and SQLite rejects a bind to a parameter that does not
    // exist.
    if (due_ms) QY_TRY_VOID(st.bind(2, *due_ms));
    return collect(st);
}

// The state test and the delete are one statement, so no other connection can claim the row
// between them. False means either that the id is unknown or that the row has left 'pending'.
[[nodiscard]] Result<bool> delete_pending(Connection& conn, std::int64_t id) {
    return QY_TRY(conn.execute("DELETE FROM op_queue WHERE id = ?1 AND dispatch_state = 'pending'", id)) == 1;
}

[[nodiscard]] Result<bool> delete_in_state(Connection& conn, std::int64_t id, std::string_view state) {
    return QY_TRY(conn.execute("DELETE FROM op_queue WHERE id = ?1 AND dispatch_state = ?2", id, state)) == 1;
}

// Counts a row in any state, so a sent or failed row still occupies its key, just as it does for
// insert.
[[nodiscard]] Result<bool> has_dedupe_key(Connection& conn, std::string_view account, std::string_view dedupe_key) {
    auto st = QY_TRY(conn.prepare("SELECT 1 FROM op_queue WHERE account_id = ?1 AND dedupe_key = ?2 LIMIT 1"));
    QY_TRY_VOID(st.bind_all(account, dedupe_key));
    return st.step();
}

[[nodiscard]] Result<bool> delete_failed(Connection& conn, std::string_view account, std::string_view dedupe_key) {
    // The id is looked up first because the key-value entry is named after it. The inner block
    // ends the SELECT before the deletes run.
    std::optional<std::int64_t> id;
    {
        auto st = QY_TRY(conn.prepare(
            "SELECT id FROM op_queue WHERE account_id = ?1 AND dedupe_key = ?2 AND dispatch_state = 'failed'"));
        QY_TRY_VOID(st.bind_all(account, dedupe_key));
        if (QY_TRY(st.step())) id = QY_TRY(st.int64(0));
    }
    if (!id) return false;
    QY_TRY(conn.execute("DELETE FROM op_queue WHERE id = ?1 AND dispatch_state = 'failed'", *id));
    QY_TRY_VOID(delete_kv(conn, unknown_since_key(*id)));
    return true;
}

// Zero lies before any current time, so the next_attempt_at test passes at once. Attempts are
// kept, so a further failure continues the back-off where it stood, and undo_until still holds
// back a pending row in list_due.
[[nodiscard]] Result<std::int64_t> wake_retryable(Connection& conn) {
    return conn.execute("UPDATE op_queue SET next_attempt_at = 0 WHERE dispatch_state IN ('pending', 'unknown')");
}

// A send cut off in mid-dispatch may already have gone out. As 'pending' it would be picked up by
// list_due and transmitted again, so it becomes 'unknown'; other kinds are simply tried again.
// Both are due from now_ms, with their attempts unchanged.
[[nodiscard]] Result<std::int64_t> recover_dispatching(Connection& conn, std::int64_t now_ms) {
    return conn.execute(
        "UPDATE op_queue SET next_attempt_at = ?1, "
        "dispatch_state = CASE WHEN kind = 'send_mail' THEN 'unknown' ELSE 'pending' END, "
        "last_error = CASE WHEN kind = 'send_mail' THEN ?2 ELSE ?3 END "
        "WHERE dispatch_state = 'dispatching'",
        now_ms, sentence(Sentence::QueueRecoveredSend), sentence(Sentence::QueueRecoveredOther));
}

[[nodiscard]] Result<std::int64_t> set_pending_undo_payload(Connection& conn, std::int64_t id,
                                                            std::string_view undo_payload) {
    return conn.execute("UPDATE op_queue SET undo_payload = ?1 WHERE id = ?2 AND dispatch_state = 'pending'",
                        undo_payload, id);
}

// The cleared flag also steers fail(): it refills the verified list from the payload only while
// the flag is set, so a later failed dispatch does not bring the trust back.
[[nodiscard]] Result<void> mark_unread_delta_untrusted(Connection& conn, std::int64_t id) {
    QY_TRY_VOID(conn.execute(
        "UPDATE op_queue SET unread_delta_initialized = 0, unread_delta_verified_threads = '[]' WHERE id = ?1", id));
    return {};
}

// Replaces the delta, its verified threads and the flag in one statement, so a reader does not see
// a new delta with an old list. The row's state is not checked, and an unknown id is no error.
[[nodiscard]] Result<void> update_unread_delta_state(Connection& conn, std::int64_t id, std::string_view unread_delta_json,
                                       const std::vector<std::string>& verified_threads, bool initialized) {
    const std::string verified = core::json::dump(core::json::Json(verified_threads));
    QY_TRY_VOID(conn.execute(
        "UPDATE op_queue SET unread_delta = ?2, unread_delta_verified_threads = ?3, "
        "unread_delta_initialized = ?4 WHERE id = ?1",
        id, unread_delta_json, verified, initialized));
    return {};
}

// Row 42 gives "outbox:unknown-since:42". delete_failed rebuilds the key from the id, so a changed
// format would leave entries stored under the old one behind.
std::string unknown_since_key(std::int64_t op_id) { return "outbox:unknown-since:" + std::to_string(op_id); }

namespace {
// Delay before the next attempt after `earlier` failures: 1 s * 2^earlier
// up to 256 s, 300 s after the tenth, then 10, 20, 40 minutes and hourly.
std::int64_t retry_delay_ms(std::int64_t earlier) {
    // The lower bound of 0 matters because shifting by a negative count is undefined. The first
    // failure has earlier 0 and waits 1000 ms; earlier 8 gives 256,000 ms, the last doubling.
    if (earlier < 9) return 1000 * (std::int64_t{1} << std::max<std::int64_t>(earlier, 0));
    if (earlier == 9) return 300'000;
    if (earlier == 10) return 600'000;
    if (earlier == 11) return 1'200'000;
    if (earlier == 12) return 2'400'000;
    return 3'600'000;
}
}  // namespace

// Reads the row, works out its delay and verified list, writes both with the new state, and for a
// final failure of anything but a send also stages its threads. It all happens in one transaction,
// opened here, so the caller must not already be in one on this connection.
[[nodiscard]] Result<std::int64_t> fail(Connection& conn, std::int64_t id, std::string_view error_text, std::int64_t now_ms,
                          bool may_have_remote_effect, Failure how) {
    // Read and write in one write transaction: an undo that marks the row's
    // delta untrusted in between would otherwise leave it untrusted with a
    // full verified list.
    auto tx = QY_TRY(Transaction::immediate(conn));
    // Stays empty unless the failure surely had no remote effect and the delta was initialised;
    // only then do the payload's threads count as verified.
    std::string verified = "[]";
    std::int64_t earlier = 0;
    std::string account, kind, payload;
    {
        auto st = QY_TRY(conn.prepare(
            "SELECT payload, unread_delta_initialized, attempts, account_id, kind FROM op_queue WHERE id = ?1"));
        QY_TRY_VOID(st.bind(1, id));
        QY_TRY_VOID(st.one());
        payload = QY_TRY(st.text(0));
        const bool initialized = QY_TRY(st.int64(1)) != 0;
        // The count before this failure sets the delay; the update below raises it afterwards.
        earlier = QY_TRY(st.int64(2));
        account = QY_TRY(st.text(3));
        kind = QY_TRY(st.text(4));
        // After a dispatch that may have reached Gmail the local delta is no
        // longer known to match, so nothing stays verified.
        if (!may_have_remote_effect && initialized) verified = thread_ids_json(payload);
    }
    std::int64_t attempts = 0;
    {
        auto st = QY_TRY(conn.prepare(
            "UPDATE op_queue SET attempts = attempts + ?7, last_error = ?2, dispatch_state = ?6, "
            "may_have_remote_effect = ?3, unread_delta_verified_threads = ?4, next_attempt_at = ?5 "
            "WHERE id = ?1 RETURNING attempts"));
        // The longer wait wins: with 3 earlier failures the back-off is 8000 ms, and at_least_ms
        // of 60,000 makes it 60,000. An uncounted failure leaves attempts at 3, so the next one
        // starts from 8000 ms again. A final failure gets a time as well, but list_due passes over
        // it because it takes only pending rows.
        const std::int64_t delay = std::max(retry_delay_ms(earlier), how.at_least_ms);
        // The values are bound by parameter number, not by their place in the SQL: ?7, the step of
        // 0 or 1, appears first there but is bound last.
        QY_TRY_VOID(st.bind_all(id, error_text, may_have_remote_effect, verified, now_ms + delay,
                                how.final ? kFailed : kPending, std::int64_t{how.counted ? 1 : 0}));
        QY_TRY_VOID(st.one());
        attempts = QY_TRY(st.int64(0));
        QY_TRY_VOID(st.run());  // finish the statement so the update is complete
    }
    // A label change that ends no longer stands in the store: its threads
    // are fetched again at the next synchronisation, so they show what
    // Gmail holds (the failed row is not laid over them).
    if (how.final && kind != "send_mail") {
        std::vector<std::string> threads;
        // thread_ids_json returns only arrays of texts, so get<std::string>() meets no other type.
        // A payload without usable ids leaves the list empty.
        if (auto ids = core::json::parse(thread_ids_json(payload)))
            for (const auto& v : *ids) threads.push_back(v.get<std::string>());
        QY_TRY_VOID(sync_retry::stage_new_ids_in_transaction(conn, account, "history", threads));
    }
    // The row's new state and the staged threads take effect together here; an error above returns
    // before this point.
    QY_TRY_VOID(tx.commit());
    return attempts;
}

// With attempts back at 0, the next counted failure waits 1 s again. A 'dispatching' row is left
// out because its attempt is still under way. undo_until is not touched, so a pending row in its
// undo window still waits for that to pass.
[[nodiscard]] Result<void> retry_now(Connection& conn, std::int64_t id) {
    QY_TRY_VOID(conn.execute(
        "UPDATE op_queue SET attempts = 0, last_error = NULL, next_attempt_at = 0, "
        "dispatch_state = CASE WHEN dispatch_state = 'failed' THEN 'pending' ELSE dispatch_state END "
        "WHERE id = ?1 AND dispatch_state IN ('pending', 'unknown', 'failed')",
        id));
    return {};
}

// The attempts threshold applies to pending rows alone: one with 4 attempts is passed over and one
// with 5 is reported, while unknown and failed rows qualify at any count. retry_now clears
// last_error, which takes a row out of this answer until it fails again.
[[nodiscard]] Result<std::optional<QueueRow>> newest_reported_failure(Connection& conn, std::string_view account) {
    auto st = QY_TRY(conn.prepare(
        select_where("account_id = ?1 AND last_error IS NOT NULL AND dispatch_state IN ('pending', 'unknown', 'failed') "
                     "AND (attempts >= ?2 OR dispatch_state <> 'pending') ORDER BY id DESC LIMIT 1")));
    QY_TRY_VOID(st.bind_all(account, kReportedAttempts));
    if (!QY_TRY(st.step())) return std::optional<QueueRow>{};
    return std::optional<QueueRow>(QY_TRY(map_row(st)));
}

}  // namespace core::store::queue
