// The "mail.db" schema: the base script of version 1 and the steps that bring
// it to the current version. Every step, the base one included, commits or
// rolls back together with its new user_version.
#include "core/store/migrations.h"

#include <array>
#include <cstdint>
#include <string>

#include "core/result.h"
#include "core/sentences.h"

namespace core::store::migrations {
namespace {

// Version 0 -> 1: the original tables, in dependency order.
constexpr std::string_view kBase = R"sql(
CREATE TABLE accounts (
    id TEXT PRIMARY KEY,
    display_name TEXT,
    history_id INTEGER,
    last_sync_at INTEGER,
    is_active INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE labels (
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    id TEXT NOT NULL,
    name TEXT NOT NULL,
    type TEXT NOT NULL,
    color_bg TEXT,
    color_fg TEXT,
    messages_unread INTEGER DEFAULT 0,
    visible INTEGER NOT NULL DEFAULT 1,
    sort_order INTEGER,
    PRIMARY KEY (account_id, id)
);
CREATE TABLE threads (
    account_id TEXT NOT NULL,
    id TEXT NOT NULL,
    snippet TEXT,
    subject TEXT,
    last_message_at INTEGER NOT NULL,
    message_count INTEGER NOT NULL DEFAULT 0,
    is_unread INTEGER NOT NULL DEFAULT 0,
    is_starred INTEGER NOT NULL DEFAULT 0,
    has_attachment INTEGER NOT NULL DEFAULT 0,
    participants TEXT,
    PRIMARY KEY (account_id, id)
);
CREATE INDEX idx_threads_recent ON threads (account_id, last_message_at DESC);
CREATE TABLE thread_labels (
    account_id TEXT NOT NULL,
    thread_id TEXT NOT NULL,
    label_id TEXT NOT NULL,
    PRIMARY KEY (account_id, thread_id, label_id)
);
CREATE INDEX idx_thread_labels_label ON thread_labels (account_id, label_id);
CREATE TABLE messages (
    account_id TEXT NOT NULL,
    id TEXT NOT NULL,
    thread_id TEXT NOT NULL,
    history_id INTEGER,
    internal_date INTEGER NOT NULL,
    from_name TEXT,
    from_email TEXT,
    to_json TEXT,
    cc_json TEXT,
    bcc_json TEXT,
    subject TEXT,
    snippet TEXT,
    message_id_header TEXT,
    references_header TEXT,
    in_reply_to TEXT,
    body_text TEXT,
    body_html TEXT,
    fetched_full INTEGER NOT NULL DEFAULT 0,
    size_estimate INTEGER,
    PRIMARY KEY (account_id, id)
);
CREATE INDEX idx_messages_thread ON messages (account_id, thread_id, internal_date);
CREATE TABLE message_labels (
    account_id TEXT NOT NULL,
    message_id TEXT NOT NULL,
    label_id TEXT NOT NULL,
    PRIMARY KEY (account_id, message_id, label_id)
);
CREATE TABLE attachments (
    account_id TEXT NOT NULL,
    message_id TEXT NOT NULL,
    attachment_id TEXT NOT NULL,
    filename TEXT,
    mime_type TEXT,
    size INTEGER,
    content_id TEXT,
    is_inline INTEGER NOT NULL DEFAULT 0,
    local_path TEXT,
    PRIMARY KEY (account_id, message_id, attachment_id)
);
CREATE TABLE op_queue (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    account_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    payload TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    undo_until INTEGER
);
CREATE TABLE drafts (
    account_id TEXT NOT NULL,
    local_id TEXT NOT NULL,
    remote_draft_id TEXT,
    thread_id TEXT,
    in_reply_to_message_id TEXT,
    mode TEXT NOT NULL,
    to_json TEXT,
    cc_json TEXT,
    bcc_json TEXT,
    subject TEXT,
    body_html TEXT,
    attachments_json TEXT,
    updated_at INTEGER NOT NULL,
    dirty INTEGER NOT NULL DEFAULT 1,
    PRIMARY KEY (account_id, local_id)
);
CREATE VIRTUAL TABLE messages_fts USING fts5(
    subject, from_name, from_email, body_text,
    content='messages', content_rowid='rowid', tokenize='trigram'
);
CREATE TRIGGER messages_ai AFTER INSERT ON messages BEGIN
    INSERT INTO messages_fts (rowid, subject, from_name, from_email, body_text)
    VALUES (new.rowid, new.subject, new.from_name, new.from_email, new.body_text);
END;
CREATE TRIGGER messages_ad AFTER DELETE ON messages BEGIN
    INSERT INTO messages_fts (messages_fts, rowid, subject, from_name, from_email, body_text)
    VALUES ('delete', old.rowid, old.subject, old.from_name, old.from_email, old.body_text);
END;
CREATE TRIGGER messages_au AFTER UPDATE ON messages BEGIN
    INSERT INTO messages_fts (messages_fts, rowid, subject, from_name, from_email, body_text)
    VALUES ('delete', old.rowid, old.subject, old.from_name, old.from_email, old.body_text);
    INSERT INTO messages_fts (rowid, subject, from_name, from_email, body_text)
    VALUES (new.rowid, new.subject, new.from_name, new.from_email, new.body_text);
END;
CREATE TABLE kv (
    key TEXT PRIMARY KEY,
    value TEXT
);
)sql";

// 1 -> 2: dispatch state and de-duplication of sends. A send queued by the
// older program may already have gone out, so it is parked for checking
// instead of being sent again (its last_error, "{}", the ParkedBySchemaUpdate
// sentence); nested CASEs keep json_type away from text that is not JSON.
constexpr std::string_view kStep2 = R"sql(
ALTER TABLE op_queue ADD COLUMN dispatch_state TEXT NOT NULL DEFAULT 'pending';
ALTER TABLE op_queue ADD COLUMN dedupe_key TEXT;
ALTER TABLE op_queue ADD COLUMN remote_id TEXT;
ALTER TABLE op_queue ADD COLUMN next_attempt_at INTEGER NOT NULL DEFAULT 0;
UPDATE op_queue
SET dispatch_state = 'unknown',
    last_error = {},
    dedupe_key = CASE WHEN json_valid(payload) THEN
        CASE WHEN json_type(payload, '$.draft_local_id') = 'text'
             THEN 'send:' || json_extract(payload, '$.draft_local_id') END
    END
WHERE kind = 'send_mail';
DELETE FROM op_queue
WHERE kind = 'send_mail' AND dedupe_key IS NOT NULL
  AND id > (SELECT MIN(o.id) FROM op_queue AS o
            WHERE o.kind = 'send_mail' AND o.account_id = op_queue.account_id
              AND o.dedupe_key = op_queue.dedupe_key);
CREATE UNIQUE INDEX idx_op_queue_dedupe ON op_queue (account_id, dedupe_key) WHERE dedupe_key IS NOT NULL;
CREATE INDEX idx_op_queue_due ON op_queue (dispatch_state, next_attempt_at, created_at);
)sql";

// 2 -> 3: undo snapshots; label changes queued before may already be on Gmail.
constexpr std::string_view kStep3 = R"sql(
ALTER TABLE op_queue ADD COLUMN undo_payload TEXT;
ALTER TABLE op_queue ADD COLUMN may_have_remote_effect INTEGER NOT NULL DEFAULT 0;
UPDATE op_queue SET undo_until = NULL, may_have_remote_effect = 1 WHERE kind <> 'send_mail';
UPDATE op_queue SET payload = '{}', last_error = NULL, undo_until = NULL
WHERE kind = 'send_mail' AND dispatch_state = 'reconciled';
)sql";

constexpr std::string_view kStep4 = R"sql(
ALTER TABLE drafts ADD COLUMN references_header TEXT;
)sql";

constexpr std::string_view kStep5 = R"sql(
CREATE TABLE sync_retry_threads (
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    scope TEXT NOT NULL,
    thread_id TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    first_staged_at INTEGER NOT NULL,
    last_attempt_at INTEGER NOT NULL,
    PRIMARY KEY (account_id, scope, thread_id)
);
CREATE INDEX idx_sync_retry_threads_scope ON sync_retry_threads (account_id, scope, last_attempt_at);
)sql";

// 5 -> 6: a "full" message without any body is fetched again.
constexpr std::string_view kStep6 = R"sql(
UPDATE messages SET fetched_full = 0
WHERE fetched_full = 1 AND body_text IS NULL AND body_html IS NULL;
)sql";

// 6 -> 7: Gmail's own unread count is kept apart from the shown one.
constexpr std::string_view kStep7 = R"sql(
ALTER TABLE labels ADD COLUMN remote_messages_unread INTEGER NOT NULL DEFAULT 0;
UPDATE labels SET messages_unread = COALESCE(messages_unread, 0);
UPDATE labels SET remote_messages_unread = messages_unread;
ALTER TABLE op_queue ADD COLUMN unread_delta TEXT NOT NULL DEFAULT '{}';
ALTER TABLE op_queue ADD COLUMN unread_delta_verified_threads TEXT NOT NULL DEFAULT '[]';
ALTER TABLE op_queue ADD COLUMN unread_delta_initialized INTEGER NOT NULL DEFAULT 0;
)sql";

constexpr std::string_view kStep8 = R"sql(
ALTER TABLE drafts ADD COLUMN generation INTEGER NOT NULL DEFAULT 0;
)sql";

constexpr std::string_view kStep9 = R"sql(
CREATE TABLE staged_attachments (
    handle TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    draft_id TEXT NOT NULL,
    filename TEXT NOT NULL,
    mime TEXT NOT NULL,
    size INTEGER NOT NULL CHECK (size >= 0 AND size <= 26214400)
);
)sql";

constexpr std::string_view kStep10 = R"sql(
ALTER TABLE messages ADD COLUMN reply_to_json TEXT;
)sql";

constexpr std::string_view kStep11 = R"sql(
CREATE TABLE draft_creates (
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    local_id TEXT NOT NULL,
    generation INTEGER NOT NULL,
    PRIMARY KEY (account_id, local_id)
);
)sql";

// 11 -> 12: each thread's time beside each of its senders, so that a sender's
// threads can be read newest first without reading the thread list: one row
// per (thread, sender address) pair of a stored thread, kept by triggers in
// the statement that writes a message or a thread's time. Its index also
// lists the account's addresses, which the index of senders on messages
// did: that one goes, and writes cost what they cost before.
// The columns are declared in the key's order: SQLite 3.40's quick_check
// misreads a WITHOUT ROWID table whose key columns come in another order and
// reports NULLs in it, which the start-up check takes for a damaged file.
constexpr std::string_view kStep12 = R"sql(
DROP INDEX IF EXISTS idx_messages_sender;
CREATE TABLE sender_threads (
    account_id TEXT NOT NULL,
    thread_id TEXT NOT NULL,
    from_email TEXT NOT NULL,
    last_message_at INTEGER NOT NULL,
    PRIMARY KEY (account_id, thread_id, from_email)
) WITHOUT ROWID;
CREATE INDEX idx_sender_threads_recent ON sender_threads (account_id, from_email, last_message_at DESC, thread_id);
CREATE TRIGGER sender_threads_message_ai AFTER INSERT ON messages WHEN new.from_email IS NOT NULL BEGIN
    INSERT OR IGNORE INTO sender_threads (account_id, from_email, last_message_at, thread_id)
    SELECT t.account_id, new.from_email, t.last_message_at, t.id FROM threads t
    WHERE t.account_id = new.account_id AND t.id = new.thread_id;
END;
CREATE TRIGGER sender_threads_message_ad AFTER DELETE ON messages WHEN old.from_email IS NOT NULL BEGIN
    DELETE FROM sender_threads WHERE account_id = old.account_id AND thread_id = old.thread_id
        AND from_email = old.from_email AND NOT EXISTS (SELECT 1 FROM messages m WHERE m.account_id = old.account_id
        AND m.thread_id = old.thread_id AND m.from_email = old.from_email);
END;
CREATE TRIGGER sender_threads_message_au AFTER UPDATE OF account_id, thread_id, from_email ON messages
WHEN old.account_id IS NOT new.account_id OR old.thread_id IS NOT new.thread_id OR old.from_email IS NOT new.from_email
BEGIN
    DELETE FROM sender_threads WHERE account_id = old.account_id AND thread_id = old.thread_id
        AND from_email = old.from_email AND NOT EXISTS (SELECT 1 FROM messages m WHERE m.account_id = old.account_id
        AND m.thread_id = old.thread_id AND m.from_email = old.from_email);
    INSERT OR IGNORE INTO sender_threads (account_id, from_email, last_message_at, thread_id)
    SELECT t.account_id, new.from_email, t.last_message_at, t.id FROM threads t
    WHERE new.from_email IS NOT NULL AND t.account_id = new.account_id AND t.id = new.thread_id;
END;
CREATE TRIGGER sender_threads_thread_ai AFTER INSERT ON threads BEGIN
    INSERT OR IGNORE INTO sender_threads (account_id, from_email, last_message_at, thread_id)
    SELECT new.account_id, m.from_email, new.last_message_at, new.id FROM messages m
    WHERE m.account_id = new.account_id AND m.thread_id = new.id AND m.from_email IS NOT NULL;
END;
CREATE TRIGGER sender_threads_thread_time AFTER UPDATE OF last_message_at ON threads
WHEN old.last_message_at IS NOT new.last_message_at AND old.account_id IS new.account_id AND old.id IS new.id BEGIN
    UPDATE sender_threads SET last_message_at = new.last_message_at
    WHERE account_id = new.account_id AND thread_id = new.id;
END;
CREATE TRIGGER sender_threads_thread_key AFTER UPDATE OF account_id, id ON threads
WHEN old.account_id IS NOT new.account_id OR old.id IS NOT new.id BEGIN
    DELETE FROM sender_threads WHERE account_id = old.account_id AND thread_id = old.id;
    INSERT OR IGNORE INTO sender_threads (account_id, from_email, last_message_at, thread_id)
    SELECT new.account_id, m.from_email, new.last_message_at, new.id FROM messages m
    WHERE m.account_id = new.account_id AND m.thread_id = new.id AND m.from_email IS NOT NULL;
END;
CREATE TRIGGER sender_threads_thread_ad AFTER DELETE ON threads BEGIN
    DELETE FROM sender_threads WHERE account_id = old.account_id AND thread_id = old.id;
END;
INSERT OR IGNORE INTO sender_threads (account_id, from_email, last_message_at, thread_id)
SELECT m.account_id, m.from_email, t.last_message_at, t.id FROM messages m
JOIN threads t ON t.account_id = m.account_id AND t.id = m.thread_id WHERE m.from_email IS NOT NULL;
)sql";

// kSteps[v] brings version v to v + 1.
constexpr std::array<std::string_view, kCurrentVersion> kSteps = {
    kBase, kStep2, kStep3, kStep4, kStep5, kStep6, kStep7, kStep8, kStep9, kStep10, kStep11, kStep12,
};

[[nodiscard]] std::expected<int, StoreError> read_version(Connection& conn) {
    auto st = QY_TRY(conn.prepare("PRAGMA user_version"));
    QY_TRY_VOID(st.one());
    return static_cast<int>(static_cast<std::int32_t>(QY_TRY(st.int64(0))));
}

// Read paths only: every database at the current version gets them, however
// it got there, so no version step is needed. Thread pages walk newest first
// with the id tie-break in the index; sparse labels find and sort their
// threads from small indexes instead of the rows; "all mail" checks a thread's messages
// without reading them; search finds the first and last message row of an
// account, the stretch of the full-text indexes its matches can lie in, and
// tests a thread's messages from a sender without reading the others.
constexpr std::string_view kReadIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_threads_recent_id ON threads (account_id, last_message_at DESC, id);
CREATE INDEX IF NOT EXISTS idx_threads_id_recent ON threads (account_id, id, last_message_at);
CREATE INDEX IF NOT EXISTS idx_thread_labels_label_thread ON thread_labels (account_id, label_id, thread_id);
CREATE INDEX IF NOT EXISTS idx_messages_thread_id ON messages (account_id, thread_id, id);
CREATE INDEX IF NOT EXISTS idx_messages_account ON messages (account_id);
CREATE INDEX IF NOT EXISTS idx_messages_thread_sender ON messages (account_id, thread_id, from_email);
)sql";

// Read path of one- and two-character searches: every character and every
// pair of adjacent characters of the four searched columns (short_terms.h),
// kept in step with messages by triggers like the trigram table (an update
// that leaves the four columns as they were leaves the index alone, since
// every synchronisation rewrites the rows it refreshes). Search asks
// only whether a message holds a token, so neither positions nor column
// sizes are stored. Like the read indexes it is part of every database at the
// current version; a database that lacks it gets it filled from the messages.
constexpr std::string_view kShortTerms = R"sql(
CREATE VIRTUAL TABLE messages_short USING fts5(
    subject, from_name, from_email, body_text,
    content='messages', content_rowid='rowid', tokenize='quillory_short', detail='none', columnsize=0
);
CREATE TRIGGER messages_short_ai AFTER INSERT ON messages BEGIN
    INSERT INTO messages_short (rowid, subject, from_name, from_email, body_text)
    VALUES (new.rowid, new.subject, new.from_name, new.from_email, new.body_text);
END;
CREATE TRIGGER messages_short_ad AFTER DELETE ON messages BEGIN
    INSERT INTO messages_short (messages_short, rowid, subject, from_name, from_email, body_text)
    VALUES ('delete', old.rowid, old.subject, old.from_name, old.from_email, old.body_text);
END;
CREATE TRIGGER messages_short_au AFTER UPDATE OF subject, from_name, from_email, body_text ON messages
WHEN old.subject IS NOT new.subject OR old.from_name IS NOT new.from_name OR old.from_email IS NOT new.from_email
    OR old.body_text IS NOT new.body_text BEGIN
    INSERT INTO messages_short (messages_short, rowid, subject, from_name, from_email, body_text)
    VALUES ('delete', old.rowid, old.subject, old.from_name, old.from_email, old.body_text);
    INSERT INTO messages_short (rowid, subject, from_name, from_email, body_text)
    VALUES (new.rowid, new.subject, new.from_name, new.from_email, new.body_text);
END;
INSERT INTO messages_short (messages_short) VALUES ('rebuild');
)sql";

constexpr std::string_view kShortTermsObjects =
    "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
    "('messages_short', 'messages_short_ai', 'messages_short_ad', 'messages_short_au')";

// Creates the short-term index with its triggers and fills it, all or
// nothing; a partial one (a trigger gone) is built again.
[[nodiscard]] std::expected<void, StoreError> ensure_short_terms(Connection& conn) {
    auto present = [&]() -> std::expected<std::int64_t, StoreError> {
        auto st = QY_TRY(conn.prepare(kShortTermsObjects));
        QY_TRY_VOID(st.one());
        return st.int64(0);
    };
    if (QY_TRY(present()) == 4) return {};
    auto tx = QY_TRY(Transaction::immediate(conn));
    if (QY_TRY(present()) == 4) return {};  // another process built it meanwhile
    QY_TRY_VOID(conn.exec("DROP TRIGGER IF EXISTS messages_short_ai; DROP TRIGGER IF EXISTS messages_short_ad;"
                          " DROP TRIGGER IF EXISTS messages_short_au; DROP TABLE IF EXISTS messages_short;"));
    QY_TRY_VOID(conn.exec(kShortTerms));
    return tx.commit();
}

// The SQL of kSteps[v], with the sentence of step 2 quoted into its hole.
std::string step_sql(std::size_t v) {
    std::string sql(kSteps[v]);
    if (v != 1) return sql;
    std::string quoted = "'";
    for (char c : sentence(Sentence::ParkedBySchemaUpdate)) {
        quoted += c;
        if (c == '\'') quoted += c;  // a quote inside an SQL literal is doubled
    }
    quoted += "'";
    sql.replace(sql.find("{}"), 2, quoted);
    return sql;
}

}  // namespace

[[nodiscard]] std::expected<void, StoreError> migrate(Connection& conn) {
    int version = QY_TRY(read_version(conn));
    while (version < kCurrentVersion) {
        auto tx = QY_TRY(Transaction::immediate(conn));
        // Read again under the write lock: another process may have moved on.
        version = QY_TRY(read_version(conn));
        if (version >= kCurrentVersion) break;  // nothing written; rolled back
        const int from = version < 0 ? 0 : version;
        QY_TRY_VOID(conn.exec(step_sql(static_cast<std::size_t>(from))));
        QY_TRY_VOID(conn.exec("PRAGMA user_version = " + std::to_string(from + 1)));
        QY_TRY_VOID(tx.commit());
        version = from + 1;
    }
    // A newer program owns a newer schema; leave it as it is.
    if (version == kCurrentVersion) {
        QY_TRY_VOID(conn.exec(kReadIndexes));
        QY_TRY_VOID(ensure_short_terms(conn));
    }
    return {};
}

}  // namespace core::store::migrations
