// Schema of "mail.db": a new file, every older version migrated with its data
// fix-ups, failed steps, newer databases and the full-text triggers, all on
// real database files. Older databases are built here from a description of
// each table's columns and the version that added them, with plain CREATE
// statements, so the expected schema does not come from the code under test.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/store/accounts.h"
#include "core/store/migrations.h"
#include "core/store/mail_db.h"
#include "core/store/mail_db_internal.h"
#include "support/lock_watch.h"
#include "support/temp_dir.h"

namespace core::store {
namespace {

using namespace std::chrono_literals;

// ---- The schema, version by version ----------------------------------------

struct Column {
    // The full column definition, starting with the bare column name: contents() cuts the name out
    // at the first space, so a quoted name with a space in it would break that.
    const char* def;
    // First version that has the column. A column added later belongs at the end of its table's
    // list, because ALTER TABLE appends and describe() compares column positions too.
    int since = 1;
};

// One table with the version that introduced it. table_sql() turns it into the CREATE statement
// for a requested version by leaving out the columns that came later.
struct Table {
    const char* name;
    int since;
    std::vector<Column> columns;
    // Tested through its first character, so an absent constraint has to be an empty string and
    // not a null pointer. The same holds for options.
    const char* constraints;  // trailing table constraints, or ""
    const char* options = "";  // after the closing parenthesis ("WITHOUT ROWID"), or ""
};

// Built on the first call and shared afterwards. A new schema version is described by adding
// entries with its number. Existing entries have to stay as they are, because the fixtures for
// older versions are made from them: drafts at version 4 has references_header but not generation,
// which came with version 8.
const std::vector<Table>& tables() {
    static const std::vector<Table> t = {
        {"accounts",
         1,
         {{"id TEXT PRIMARY KEY"},
          {"display_name TEXT"},
          {"history_id INTEGER"},
          {"last_sync_at INTEGER"},
          {"is_active INTEGER NOT NULL DEFAULT 0"}},
         ""},
        {"labels",
         1,
         {{"account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE"},
          {"id TEXT NOT NULL"},
          {"name TEXT NOT NULL"},
          {"type TEXT NOT NULL"},
          {"color_bg TEXT"},
          {"color_fg TEXT"},
          {"messages_unread INTEGER DEFAULT 0"},
          {"visible INTEGER NOT NULL DEFAULT 1"},
          {"sort_order INTEGER"},
          {"remote_messages_unread INTEGER NOT NULL DEFAULT 0", 7}},
         "PRIMARY KEY (account_id, id)"},
        {"threads",
         1,
         {{"account_id TEXT NOT NULL"},
          {"id TEXT NOT NULL"},
          {"snippet TEXT"},
          {"subject TEXT"},
          {"last_message_at INTEGER NOT NULL"},
          {"message_count INTEGER NOT NULL DEFAULT 0"},
          {"is_unread INTEGER NOT NULL DEFAULT 0"},
          {"is_starred INTEGER NOT NULL DEFAULT 0"},
          {"has_attachment INTEGER NOT NULL DEFAULT 0"},
          {"participants TEXT"}},
         "PRIMARY KEY (account_id, id)"},
        {"thread_labels",
         1,
         {{"account_id TEXT NOT NULL"}, {"thread_id TEXT NOT NULL"}, {"label_id TEXT NOT NULL"}},
         "PRIMARY KEY (account_id, thread_id, label_id)"},
        {"messages",
         1,
         {{"account_id TEXT NOT NULL"},
          {"id TEXT NOT NULL"},
          {"thread_id TEXT NOT NULL"},
          {"history_id INTEGER"},
          {"internal_date INTEGER NOT NULL"},
          {"from_name TEXT"},
          {"from_email TEXT"},
          {"to_json TEXT"},
          {"cc_json TEXT"},
          {"bcc_json TEXT"},
          {"subject TEXT"},
          {"snippet TEXT"},
          {"message_id_header TEXT"},
          {"references_header TEXT"},
          {"in_reply_to TEXT"},
          {"body_text TEXT"},
          {"body_html TEXT"},
          {"fetched_full INTEGER NOT NULL DEFAULT 0"},
          {"size_estimate INTEGER"},
          {"reply_to_json TEXT", 10}},
         "PRIMARY KEY (account_id, id)"},
        {"message_labels",
         1,
         {{"account_id TEXT NOT NULL"}, {"message_id TEXT NOT NULL"}, {"label_id TEXT NOT NULL"}},
         "PRIMARY KEY (account_id, message_id, label_id)"},
        {"attachments",
         1,
         {{"account_id TEXT NOT NULL"},
          {"message_id TEXT NOT NULL"},
          {"attachment_id TEXT NOT NULL"},
          {"filename TEXT"},
          {"mime_type TEXT"},
          {"size INTEGER"},
          {"content_id TEXT"},
          {"is_inline INTEGER NOT NULL DEFAULT 0"},
          {"local_path TEXT"}},
         "PRIMARY KEY (account_id, message_id, attachment_id)"},
        {"op_queue",
         1,
         {{"id INTEGER PRIMARY KEY AUTOINCREMENT"},
          {"account_id TEXT NOT NULL"},
          {"kind TEXT NOT NULL"},
          {"payload TEXT NOT NULL"},
          {"created_at INTEGER NOT NULL"},
          {"attempts INTEGER NOT NULL DEFAULT 0"},
          {"last_error TEXT"},
          {"undo_until INTEGER"},
          {"dispatch_state TEXT NOT NULL DEFAULT 'pending'", 2},
          {"dedupe_key TEXT", 2},
          {"remote_id TEXT", 2},
          {"next_attempt_at INTEGER NOT NULL DEFAULT 0", 2},
          {"undo_payload TEXT", 3},
          {"may_have_remote_effect INTEGER NOT NULL DEFAULT 0", 3},
          {"unread_delta TEXT NOT NULL DEFAULT '{}'", 7},
          {"unread_delta_verified_threads TEXT NOT NULL DEFAULT '[]'", 7},
          {"unread_delta_initialized INTEGER NOT NULL DEFAULT 0", 7}},
         ""},
        {"drafts",
         1,
         {{"account_id TEXT NOT NULL"},
          {"local_id TEXT NOT NULL"},
          {"remote_draft_id TEXT"},
          {"thread_id TEXT"},
          {"in_reply_to_message_id TEXT"},
          {"mode TEXT NOT NULL"},
          {"to_json TEXT"},
          {"cc_json TEXT"},
          {"bcc_json TEXT"},
          {"subject TEXT"},
          {"body_html TEXT"},
          {"attachments_json TEXT"},
          {"updated_at INTEGER NOT NULL"},
          {"dirty INTEGER NOT NULL DEFAULT 1"},
          {"references_header TEXT", 4},
          {"generation INTEGER NOT NULL DEFAULT 0", 8}},
         "PRIMARY KEY (account_id, local_id)"},
        {"kv", 1, {{"key TEXT PRIMARY KEY"}, {"value TEXT"}}, ""},
        {"sync_retry_threads",
         5,
         {{"account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE"},
          {"scope TEXT NOT NULL"},
          {"thread_id TEXT NOT NULL"},
          {"attempts INTEGER NOT NULL DEFAULT 0"},
          {"last_error TEXT"},
          {"first_staged_at INTEGER NOT NULL"},
          {"last_attempt_at INTEGER NOT NULL"}},
         "PRIMARY KEY (account_id, scope, thread_id)"},
        {"staged_attachments",
         9,
         {{"handle TEXT PRIMARY KEY"},
          {"account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE"},
          {"draft_id TEXT NOT NULL"},
          {"filename TEXT NOT NULL"},
          {"mime TEXT NOT NULL"},
          {"size INTEGER NOT NULL CHECK (size >= 0 AND size <= 26214400)"}},
         ""},
        {"draft_creates",
         11,
         {{"account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE"},
          {"local_id TEXT NOT NULL"},
          {"generation INTEGER NOT NULL"}},
         "PRIMARY KEY (account_id, local_id)"},
        {"sender_threads",
         12,
         {{"account_id TEXT NOT NULL"},
          {"thread_id TEXT NOT NULL"},
          {"from_email TEXT NOT NULL"},
          {"last_message_at INTEGER NOT NULL"}},
         "PRIMARY KEY (account_id, thread_id, from_email)",
         "WITHOUT ROWID"},
    };
    return t;
}

// An index, virtual table or trigger that exists for versions from since up to but not including
// until. The index idx_messages_sender runs from 11 to 12, so it is found in version 11 fixtures
// and has to be gone after the step to 12.
struct Extra {
    const char* sql;
    int since;
    int until = 1000;  // the first version without it
};

// Indexes, the full-text table and its triggers.
const std::vector<Extra>& extras() {
    // These statements are compared with what SQLite stored for the code under test, after
    // normalize() evens out white space and letter case. Any other difference in wording, even one
    // that means the same, shows up as a schema difference.
    static const std::vector<Extra> e = {
        {"CREATE INDEX idx_threads_recent ON threads (account_id, last_message_at DESC)", 1},
        {"CREATE INDEX idx_thread_labels_label ON thread_labels (account_id, label_id)", 1},
        {"CREATE INDEX idx_messages_thread ON messages (account_id, thread_id, internal_date)", 1},
        {"CREATE UNIQUE INDEX idx_op_queue_dedupe ON op_queue (account_id, dedupe_key) WHERE dedupe_key IS NOT NULL",
         2},
        {"CREATE INDEX idx_op_queue_due ON op_queue (dispatch_state, next_attempt_at, created_at)", 2},
        {"CREATE INDEX idx_sync_retry_threads_scope ON sync_retry_threads (account_id, scope, last_attempt_at)", 5},
        // Read-path indexes every open adds at the current version.
        {"CREATE INDEX idx_threads_recent_id ON threads (account_id, last_message_at DESC, id)", 11},
        {"CREATE INDEX idx_threads_id_recent ON threads (account_id, id, last_message_at)", 11},
        {"CREATE INDEX idx_thread_labels_label_thread ON thread_labels (account_id, label_id, thread_id)", 11},
        {"CREATE INDEX idx_messages_thread_id ON messages (account_id, thread_id, id)", 11},
        {"CREATE INDEX idx_messages_account ON messages (account_id)", 11},
        {"CREATE INDEX idx_messages_sender ON messages (account_id, from_email, thread_id)", 11, 12},
        {"CREATE INDEX idx_messages_thread_sender ON messages (account_id, thread_id, from_email)", 11},
        // Each thread's time beside each of its senders, kept by triggers.
        {"CREATE INDEX idx_sender_threads_recent ON sender_threads (account_id, from_email, last_message_at DESC, "
         "thread_id)",
         12},
        {"CREATE TRIGGER sender_threads_message_ai AFTER INSERT ON messages WHEN new.from_email IS NOT NULL BEGIN "
         "INSERT OR IGNORE INTO sender_threads (account_id, from_email, last_message_at, thread_id) "
         "SELECT t.account_id, new.from_email, t.last_message_at, t.id FROM threads t "
         "WHERE t.account_id = new.account_id AND t.id = new.thread_id; END",
         12},
        {"CREATE TRIGGER sender_threads_message_ad AFTER DELETE ON messages WHEN old.from_email IS NOT NULL BEGIN "
         "DELETE FROM sender_threads WHERE account_id = old.account_id AND thread_id = old.thread_id "
         "AND from_email = old.from_email AND NOT EXISTS (SELECT 1 FROM messages m WHERE m.account_id = old.account_id "
         "AND m.thread_id = old.thread_id AND m.from_email = old.from_email); END",
         12},
        {"CREATE TRIGGER sender_threads_message_au AFTER UPDATE OF account_id, thread_id, from_email ON messages "
         "WHEN old.account_id IS NOT new.account_id OR old.thread_id IS NOT new.thread_id OR old.from_email IS NOT "
         "new.from_email BEGIN "
         "DELETE FROM sender_threads WHERE account_id = old.account_id AND thread_id = old.thread_id "
         "AND from_email = old.from_email AND NOT EXISTS (SELECT 1 FROM messages m WHERE m.account_id = old.account_id "
         "AND m.thread_id = old.thread_id AND m.from_email = old.from_email); "
         "INSERT OR IGNORE INTO sender_threads (account_id, from_email, last_message_at, thread_id) "
         "SELECT t.account_id, new.from_email, t.last_message_at, t.id FROM threads t "
         "WHERE new.from_email IS NOT NULL AND t.account_id = new.account_id AND t.id = new.thread_id; END",
         12},
        {"CREATE TRIGGER sender_threads_thread_ai AFTER INSERT ON threads BEGIN "
         "INSERT OR IGNORE INTO sender_threads (account_id, from_email, last_message_at, thread_id) "
         "SELECT new.account_id, m.from_email, new.last_message_at, new.id FROM messages m "
         "WHERE m.account_id = new.account_id AND m.thread_id = new.id AND m.from_email IS NOT NULL; END",
         12},
        {"CREATE TRIGGER sender_threads_thread_time AFTER UPDATE OF last_message_at ON threads "
         "WHEN old.last_message_at IS NOT new.last_message_at AND old.account_id IS new.account_id AND old.id IS "
         "new.id BEGIN UPDATE sender_threads SET last_message_at = new.last_message_at "
         "WHERE account_id = new.account_id AND thread_id = new.id; END",
         12},
        {"CREATE TRIGGER sender_threads_thread_key AFTER UPDATE OF account_id, id ON threads "
         "WHEN old.account_id IS NOT new.account_id OR old.id IS NOT new.id BEGIN "
         "DELETE FROM sender_threads WHERE account_id = old.account_id AND thread_id = old.id; "
         "INSERT OR IGNORE INTO sender_threads (account_id, from_email, last_message_at, thread_id) "
         "SELECT new.account_id, m.from_email, new.last_message_at, new.id FROM messages m "
         "WHERE m.account_id = new.account_id AND m.thread_id = new.id AND m.from_email IS NOT NULL; END",
         12},
        {"CREATE TRIGGER sender_threads_thread_ad AFTER DELETE ON threads BEGIN "
         "DELETE FROM sender_threads WHERE account_id = old.account_id AND thread_id = old.id; END",
         12},
        // The short-term index every open adds at the current version.
        {"CREATE VIRTUAL TABLE messages_short USING fts5 (subject, from_name, from_email, body_text, "
         "content='messages', content_rowid='rowid', tokenize='quillory_short', detail='none', columnsize=0)",
         11},
        {"CREATE TRIGGER messages_short_ai AFTER INSERT ON messages BEGIN "
         "INSERT INTO messages_short (rowid, subject, from_name, from_email, body_text) "
         "VALUES (new.rowid, new.subject, new.from_name, new.from_email, new.body_text); END",
         11},
        {"CREATE TRIGGER messages_short_ad AFTER DELETE ON messages BEGIN "
         "INSERT INTO messages_short (messages_short, rowid, subject, from_name, from_email, body_text) "
         "VALUES ('delete', old.rowid, old.subject, old.from_name, old.from_email, old.body_text); END",
         11},
        {"CREATE TRIGGER messages_short_au AFTER UPDATE OF subject, from_name, from_email, body_text ON messages "
         "WHEN old.subject IS NOT new.subject OR old.from_name IS NOT new.from_name OR old.from_email IS NOT "
         "new.from_email OR old.body_text IS NOT new.body_text BEGIN INSERT INTO messages_short (messages_short, rowid, subject, from_name, from_email, body_text) "
         "VALUES ('delete', old.rowid, old.subject, old.from_name, old.from_email, old.body_text); "
         "INSERT INTO messages_short (rowid, subject, from_name, from_email, body_text) "
         "VALUES (new.rowid, new.subject, new.from_name, new.from_email, new.body_text); END",
         11},
        {"CREATE VIRTUAL TABLE messages_fts USING fts5 (subject, from_name, from_email, body_text, "
         "content='messages', content_rowid='rowid', tokenize='trigram')",
         1},
        {"CREATE TRIGGER messages_ai AFTER INSERT ON messages BEGIN "
         "INSERT INTO messages_fts (rowid, subject, from_name, from_email, body_text) "
         "VALUES (new.rowid, new.subject, new.from_name, new.from_email, new.body_text); END",
         1},
        {"CREATE TRIGGER messages_ad AFTER DELETE ON messages BEGIN "
         "INSERT INTO messages_fts (messages_fts, rowid, subject, from_name, from_email, body_text) "
         "VALUES ('delete', old.rowid, old.subject, old.from_name, old.from_email, old.body_text); END",
         1},
        {"CREATE TRIGGER messages_au AFTER UPDATE ON messages BEGIN "
         "INSERT INTO messages_fts (messages_fts, rowid, subject, from_name, from_email, body_text) "
         "VALUES ('delete', old.rowid, old.subject, old.from_name, old.from_email, old.body_text); "
         "INSERT INTO messages_fts (rowid, subject, from_name, from_email, body_text) "
         "VALUES (new.rowid, new.subject, new.from_name, new.from_email, new.body_text); END",
         1},
    };
    return e;
}

// Joins the definitions of the columns known at that version. For labels at version 6 this leaves
// out remote_messages_unread, since its number is 7. Table constraints follow the columns, and
// options such as WITHOUT ROWID go after the closing parenthesis.
std::string table_sql(const Table& t, int version) {
    std::string sql = "CREATE TABLE " + std::string(t.name) + " (";
    bool first = true;
    for (const auto& c : t.columns) {
        if (c.since > version) continue;
        if (!first) sql += ", ";
        sql += c.def;
        first = false;
    }
    if (*t.constraints) sql += ", " + std::string(t.constraints);
    sql += ")";
    if (*t.options) sql += " " + std::string(t.options);
    return sql + ";\n";
}

// Looks a table up by name, for tests that need one table and not the whole schema. An unknown
// name records a failure and yields empty SQL, so the caller still runs on.
std::string table_sql(std::string_view name, int version) {
    for (const auto& t : tables())
        if (t.name == name) return table_sql(t, version);
    ADD_FAILURE() << name;
    return {};
}

// The whole schema as a program of that version left it, without its version.
std::string schema_at(int version) {
    // Tables come first because indexes and triggers can be created only on tables that already
    // exist.
    std::string sql;
    for (const auto& t : tables())
        if (t.since <= version) sql += table_sql(t, version);
    for (const auto& x : extras()) {
        // Both ends matter: at version 11 idx_messages_sender is included, and at 12 it is skipped
        // because its until equals the version.
        if (x.since > version || x.until <= version) continue;
        sql += x.sql;
        sql += ";\n";
    }
    return sql;
}

// ---- Looking at a database ----------------------------------------------------

// Lower case, one space for any run of white space, none around ( ) , ;.
std::string normalize(std::string_view sql) {
    // A run of white space sets a flag, and the next character decides whether one space is
    // written for it. "CREATE TABLE t (a  TEXT , b)" becomes "create table t(a text,b)". A space
    // after a closing parenthesis stays, so "(a) WHERE" becomes "(a) where". Quoted text is folded
    // to lower case too, as quotes are not tracked.
    std::string out;
    bool space = false;
    for (char ch : sql) {
        // The character functions are undefined for negative values, which the bytes of non-ASCII
        // text are where char is signed.
        auto c = static_cast<unsigned char>(ch);
        if (std::isspace(c)) {
            space = true;
            continue;
        }
        bool punct = c == '(' || c == ')' || c == ',' || c == ';';
        if (space && !out.empty() && !punct && out.back() != '(' && out.back() != ',' && out.back() != ';') out += ' ';
        space = false;
        out += static_cast<char>(std::tolower(c));
    }
    return out;
}

// Writes one value so that its type stays visible: the integer 1 gives 1, the text gives '1', and
// NULL is bare while the text NULL is quoted. Other types are read as text and quoted. Expected
// rows in the tests are spelled in this form.
std::string cell(sqlite3_stmt* st, int col) {
    switch (sqlite3_column_type(st, col)) {
        case SQLITE_NULL:
            return "NULL";
        case SQLITE_INTEGER:
            return std::to_string(sqlite3_column_int64(st, col));
        default:
            return "'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, col))) + "'";
    }
}

// Every row of a query, cells joined by "|".
std::vector<std::string> rows(Connection& conn, const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    // Compiles just the first statement of the text, so callers pass one query at a time. Bad SQL
    // records a failure with SQLite's message and gives an empty list.
    if (sqlite3_prepare_v2(conn.raw(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(conn.raw());
        return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::string r;
        // A row of an integer, a text and a NULL comes out as 1|'a@x'|NULL.
        for (int i = 0; i < sqlite3_column_count(st); ++i) r += (i ? "|" : "") + cell(st, i);
        out.push_back(r);
    }
    sqlite3_finalize(st);
    return out;
}

// For queries that should give one row. Any other count comes back as text such as "<0 rows>", so
// the comparison in the caller fails with a message that says what happened.
std::string one(Connection& conn, const std::string& sql) {
    auto r = rows(conn, sql);
    return r.size() == 1 ? r[0] : "<" + std::to_string(r.size()) + " rows>";
}

// The version is kept in the database header, so this works on a file without any tables and gives
// 0 for a fresh one.
int version_of(Connection& conn) { return std::stoi(one(conn, "PRAGMA user_version")); }

// Each schema object with its normalized SQL, and for tables their columns
// and foreign keys as SQLite understands them.
std::map<std::string, std::string> describe(Connection& conn) {
    std::map<std::string, std::string> out;
    // Indexes that SQLite makes by itself for keys have no SQL text. Their cell reads NULL, so
    // they are compared by name and table alone.
    for (const auto& r : rows(conn, "SELECT type, name, tbl_name, sql FROM sqlite_master")) {
        // Finds just the first three separators, so a "|" inside the SQL text remains part of it.
        auto a = r.find('|'), b = r.find('|', a + 1), c = r.find('|', b + 1);
        std::string type = r.substr(0, a), name = r.substr(a + 1, b - a - 1);
        std::string d = type + " on " + r.substr(b + 1, c - b - 1) + ": " + normalize(r.substr(c + 1));
        if (type == "'table'") {
            std::string n = name.substr(1, name.size() - 2);
            // The column list includes position, type, NOT NULL, default and key part, so a column
            // appended in the wrong place is reported even when the set of names is right.
            for (const auto& col : rows(conn, "SELECT * FROM pragma_table_xinfo('" + n + "')")) d += "\n  " + col;
            for (const auto& fk : rows(conn, "SELECT * FROM pragma_foreign_key_list('" + n + "')")) d += "\n  fk " + fk;
        }
        out[name] = d;
    }
    return out;
}

// Returns an empty string for equal schemas. Tests compare it with "" so that a failure prints the
// objects that are missing, different or unexpected instead of two whole schemas.
std::string diff(const std::map<std::string, std::string>& want, const std::map<std::string, std::string>& got) {
    std::string out;
    for (const auto& [k, v] : want)
        if (!got.contains(k)) out += "missing " + k + "\n";
        else if (got.at(k) != v) out += "differs " + k + "\n want: " + v + "\n  got: " + got.at(k) + "\n";
    for (const auto& [k, v] : got)
        if (!want.contains(k)) out += "unexpected " + k + ": " + v + "\n";
    return out;
}

// The version-12 schema built from the description above.
std::map<std::string, std::string> expected_current() {
    // Runs in memory and never calls the migration code, so the expectation rests on the
    // description alone. The connection has to be set up first, or creating messages_short would
    // fail on its custom tokenizer.
    auto conn = Connection::open(":memory:").value();
    EXPECT_TRUE(init_connection(conn));  // the short-term tokenizer
    EXPECT_TRUE(conn.exec(schema_at(12)));
    return describe(conn);
}

// Opens the file without migrating it, unlike open_pool(). Tests use it to prepare a database and
// to look at it before and after. It still runs the connection setup, so the tokenizer is there
// for schemas with the short-term index.
Connection open_raw(const std::filesystem::path& p) {
    auto c = Connection::open(p.string());
    EXPECT_TRUE(c) << c.error().text();
    EXPECT_TRUE(init_connection(*c));
    return std::move(*c);
}

// A database as a program of `version` left it.
void make_fixture(const std::filesystem::path& p, int version, const std::string& extra_sql = "") {
    auto c = open_raw(p);
    ASSERT_TRUE(c.exec(schema_at(version))) << version;
    // The extra SQL runs after the version is set and can therefore change it, which the test for
    // newer databases uses to reach 13. The connection closes on return, so the test then works on
    // a finished file.
    ASSERT_TRUE(c.exec("PRAGMA user_version = " + std::to_string(version)));
    if (!extra_sql.empty()) {
        ASSERT_TRUE(c.exec(extra_sql)) << extra_sql;
    }
}

// Rows every version can hold, none of them touched by a fix-up. Later
// tables get rows once they exist.
std::string seed_rows(int version) {
    // Columns are named wherever a table grew later, so the same text fits version 1 and version
    // 12. The values avoid the fix-ups: the full message has a body, and there are no op_queue
    // rows. The only messages belong to a@x, while b@x is an account with nothing else.
    std::string s = R"sql(
INSERT INTO accounts (id, display_name, history_id, last_sync_at, is_active) VALUES ('a@x', NULL, 77, 1000, 1);
INSERT INTO accounts (id, is_active) VALUES ('b@x', 0);
INSERT INTO labels (account_id, id, name, type, messages_unread, visible, sort_order)
  VALUES ('a@x', 'INBOX', 'Inbox', 'system', 3, 1, 0);
INSERT INTO threads (account_id, id, snippet, subject, last_message_at, message_count, is_unread, participants)
  VALUES ('a@x', 't1', 'hi', 'Greetings', 500, 1, 1, '[]');
INSERT INTO thread_labels VALUES ('a@x', 't1', 'INBOX');
INSERT INTO messages (account_id, id, thread_id, internal_date, from_name, from_email, subject, body_text,
                      body_html, fetched_full)
  VALUES ('a@x', 'm1', 't1', 500, '山田', 'yamada@x', 'Greetings', 'quarterly report', '<p>q</p>', 1);
INSERT INTO message_labels VALUES ('a@x', 'm1', 'INBOX');
INSERT INTO attachments (account_id, message_id, attachment_id, filename, mime_type, size, is_inline)
  VALUES ('a@x', 'm1', 'att1', 'a.pdf', 'application/pdf', 10, 0);
INSERT INTO drafts (account_id, local_id, mode, subject, updated_at, dirty) VALUES ('a@x', 'd1', 'new', 'S', 9, 1);
INSERT INTO kv VALUES ('theme', 'dark');
)sql";
    // The table came with version 5, so inserting into an older fixture would fail. The next
    // condition does the same for version 9.
    if (version >= 5)
        s += "INSERT INTO sync_retry_threads (account_id, scope, thread_id, first_staged_at, last_attempt_at) "
             "VALUES ('a@x', 'history', 't9', 1, 2);\n";
    if (version >= 9)
        s += "INSERT INTO staged_attachments VALUES ('h1', 'a@x', 'd1', 'f.txt', 'text/plain', 5);\n";
    return s;
}

// The contents of every table of a version, in the columns that version had.
std::map<std::string, std::vector<std::string>> contents(Connection& conn, int version) {
    // Called with the old version before and after a migration, it leaves out the tables and
    // columns added on the way. The two maps are then equal exactly when the old data came through
    // unchanged.
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& t : tables()) {
        if (t.since > version) continue;
        std::string cols;
        for (const auto& c : t.columns) {
            if (c.since > version) continue;
            // Takes the column name from its definition: "size INTEGER" gives "size".
            std::string def = c.def;
            cols += (cols.empty() ? "" : ", ") + def.substr(0, def.find(' '));
        }
        const std::string order = *t.options ? cols : "rowid";  // a table without rowid by its columns
        out[t.name] = rows(conn, "SELECT " + cols + " FROM " + t.name + " ORDER BY " + order);
    }
    return out;
}

// Runs the migration steps on a connection of its own, without the rest of open_pool(), and closes
// it on return. An error comes back to the test as a value.
Result<void> migrate_file(const std::filesystem::path& p) {
    auto c = open_raw(p);
    return migrations::migrate(c);
}

// Passes when the external-content index agrees with the messages table.
void expect_fts_in_step(Connection& conn) {
    // This insert is an FTS5 command and adds no row. With the rank value 1 it also compares the
    // index with the messages table it takes its text from, and the statement fails when they
    // disagree.
    EXPECT_TRUE(conn.exec("INSERT INTO messages_fts (messages_fts, rank) VALUES ('integrity-check', 1)"));
}

// The term is wrapped in double quotes to make it a phrase, so characters such as the @ in
// "sato@x" are not read as query syntax. The trigram index cannot match fewer than three
// characters. It knows only row numbers, hence the join to get the ids.
std::vector<std::string> search(Connection& conn, const std::string& term) {
    return rows(conn,
                "SELECT m.id FROM messages_fts JOIN messages AS m ON m.rowid = messages_fts.rowid "
                "WHERE messages_fts MATCH '\"" +
                    term + "\"' ORDER BY m.id");
}

using Rows = std::vector<std::string>;

// ---- A new database -----------------------------------------------------------

TEST(Migrations, NewDatabaseStandsAtCurrentSchema) {
    test::TempDir dir;
    auto pool = open_pool(dir / "mail.db");
    ASSERT_TRUE(pool) << pool.error().text();
    auto conn = pool->get().value();
    EXPECT_EQ(version_of(*conn), 12);
    auto got = describe(*conn);
    EXPECT_EQ(diff(expected_current(), got), "");
    // The set of objects, spelled out once so a change to the description
    // above cannot silently drop one.
    std::vector<std::string> names;
    // The map hands the names over in byte order, so the list below has to be sorted the same way.
    for (const auto& [k, v] : got) names.push_back(k.substr(1, k.size() - 2));
    const std::vector<std::string> want = {
        "accounts", "attachments", "draft_creates", "drafts", "idx_messages_account",
        "idx_messages_thread", "idx_messages_thread_id", "idx_messages_thread_sender",
        "idx_op_queue_dedupe", "idx_op_queue_due", "idx_sender_threads_recent", "idx_sync_retry_threads_scope", "idx_thread_labels_label",
        "idx_thread_labels_label_thread", "idx_threads_id_recent", "idx_threads_recent", "idx_threads_recent_id", "kv",
        "labels", "message_labels", "messages", "messages_ad", "messages_ai", "messages_au", "messages_fts",
        "messages_fts_config", "messages_fts_data", "messages_fts_docsize", "messages_fts_idx", "messages_short",
        "messages_short_ad", "messages_short_ai", "messages_short_au", "messages_short_config", "messages_short_data",
        "messages_short_idx", "op_queue", "sender_threads", "sender_threads_message_ad", "sender_threads_message_ai",
        "sender_threads_message_au", "sender_threads_thread_ad", "sender_threads_thread_ai",
        "sender_threads_thread_key", "sender_threads_thread_time",
        "sqlite_autoindex_accounts_1", "sqlite_autoindex_attachments_1", "sqlite_autoindex_draft_creates_1",
        "sqlite_autoindex_drafts_1", "sqlite_autoindex_kv_1", "sqlite_autoindex_labels_1",
        "sqlite_autoindex_message_labels_1", "sqlite_autoindex_messages_1", "sqlite_autoindex_staged_attachments_1",
        "sqlite_autoindex_sync_retry_threads_1", "sqlite_autoindex_thread_labels_1", "sqlite_autoindex_threads_1",
        "sqlite_sequence", "staged_attachments", "sync_retry_threads", "thread_labels", "threads"};
    // Some names come from SQLite itself: the messages_fts_ and messages_short_ tables hold the
    // index data, and the short one has no docsize table because of columnsize=0. A table WITHOUT
    // ROWID is its own key index, so sender_threads has no autoindex. The AUTOINCREMENT in
    // op_queue brings sqlite_sequence.
    EXPECT_EQ(names, want);
    // Asks SQLite how it understood the index, beside the comparison of its text. The column name
    // in the second query is quoted because UNIQUE is a keyword.
    EXPECT_EQ(one(*conn, "SELECT partial FROM pragma_index_list('op_queue') WHERE name = 'idx_op_queue_dedupe'"), "1");
    EXPECT_EQ(one(*conn, "SELECT \"unique\" FROM pragma_index_list('op_queue') WHERE name = 'idx_op_queue_dedupe'"),
              "1");
}

TEST(Migrations, VersionZeroOrBelowGetsTheWholeSchema) {
    // The version field is signed, so a negative number can be stored. It is treated like 0, as a
    // database that has nothing yet.
    for (int start : {0, -3}) {
        test::TempDir dir;
        {
            auto c = open_raw(dir / "mail.db");
            ASSERT_TRUE(c.exec("PRAGMA user_version = " + std::to_string(start)));
        }
        ASSERT_TRUE(migrate_file(dir / "mail.db"));
        auto c = open_raw(dir / "mail.db");
        EXPECT_EQ(version_of(c), 12) << start;
        EXPECT_EQ(diff(expected_current(), describe(c)), "") << start;
    }
}

// ---- Every older version ------------------------------------------------------

TEST(Migrations, EveryOlderVersionReachesTheCurrentSchemaKeepingItsRows) {
    // Computed once, since the target is the same whichever version the file starts from.
    const auto want = expected_current();
    // Each round starts in a new directory and runs the whole chain from v to 12. Version 1 passes
    // through eleven steps and version 11 through one, so a step that works only after a
    // particular earlier one is noticed.
    for (int v = 1; v <= 11; ++v) {
        SCOPED_TRACE("from version " + std::to_string(v));
        test::TempDir dir;
        auto path = dir / "mail.db";
        make_fixture(path, v, seed_rows(v));
        std::map<std::string, std::vector<std::string>> before;
        {
            auto c = open_raw(path);
            before = contents(c, v);
        }
        auto pool = open_pool(path);
        ASSERT_TRUE(pool) << pool.error().text();
        auto c = pool->get().value();
        EXPECT_EQ(version_of(*c), 12);
        EXPECT_EQ(diff(want, describe(*c)), "");
        EXPECT_EQ(contents(*c, v), before);
        // Columns added on the way take their defaults.
        // (From version 7 on the seed row itself left Gmail's count at its default.)
        EXPECT_EQ(one(*c, "SELECT messages_unread, remote_messages_unread FROM labels"), v < 7 ? "3|3" : "3|0");
        EXPECT_EQ(one(*c, "SELECT references_header, generation FROM drafts"), "NULL|0");
        EXPECT_EQ(one(*c, "SELECT reply_to_json, fetched_full FROM messages"), "NULL|1");
        EXPECT_EQ(search(*c, "quarterly"), Rows{"'m1'"});
        expect_fts_in_step(*c);
    }
}

TEST(Migrations, SendsQueuedBeforeVersionTwoAreParkedAndDeduplicated) {
    test::TempDir dir;
    auto path = dir / "mail.db";
    // Rows 1, 2 and 11 are sends of the same draft in one account, so one of them may stay. Row 3
    // names the same draft in another account and does not collide. Rows 4 to 8 are payloads
    // without a usable draft id: no JSON, a number, a missing field and an array. Row 9 is not a
    // send.
    make_fixture(path, 1, R"sql(
INSERT INTO op_queue (id, account_id, kind, payload, created_at, attempts, last_error, undo_until) VALUES
 (1, 'a@x', 'send_mail', '{"kind":"send_mail","thread_ids":[],"raw":"r","draft_local_id":"d1","message_id":"<1@x>"}', 10, 2, 'timeout', NULL),
 (2, 'a@x', 'send_mail', '{"kind":"send_mail","draft_local_id":"d1"}', 11, 0, NULL, NULL),
 (3, 'b@x', 'send_mail', '{"kind":"send_mail","draft_local_id":"d1"}', 12, 0, NULL, NULL),
 (4, 'a@x', 'send_mail', 'not json', 13, 0, NULL, NULL),
 (5, 'a@x', 'send_mail', 'not json', 14, 0, NULL, NULL),
 (6, 'a@x', 'send_mail', '{"kind":"send_mail","draft_local_id":7}', 15, 0, NULL, NULL),
 (7, 'a@x', 'send_mail', '{"kind":"send_mail"}', 16, 0, NULL, NULL),
 (8, 'a@x', 'send_mail', '["draft_local_id"]', 17, 0, NULL, NULL),
 (9, 'a@x', 'modify_thread', '{"kind":"modify_thread","thread_ids":["t1"],"add":[],"remove":["UNREAD"]}', 18, 1, 'x', 999),
 (10, 'a@x', 'send_mail', '{"kind":"send_mail","draft_local_id":"d2"}', 19, 0, NULL, 5),
 (11, 'a@x', 'send_mail', '{"kind":"send_mail","draft_local_id":"d1"}', 20, 0, NULL, NULL);
)sql");
    ASSERT_TRUE(migrate_file(path));
    auto c = open_raw(path);
    const std::string parked = "'unknown'|'更新前に送信処理が中断された可能性があるため、再送せず確認が必要です。'";
    // Each remaining send is parked as unknown with the fixed message, even where an error such as
    // 'timeout' was stored, and keeps its attempts and undo time. Its key is "send:" plus the
    // draft id, or NULL where no id could be read, so rows 4 to 8 are kept side by side. Row 9
    // stays pending but loses its undo time and is marked as possibly done remotely, which is the
    // fix-up of version 3.
    EXPECT_EQ(rows(c, "SELECT id, account_id, dispatch_state, last_error, dedupe_key, attempts, undo_until, "
                      "may_have_remote_effect, next_attempt_at FROM op_queue ORDER BY id"),
              (Rows{
                  "1|'a@x'|" + parked + "|'send:d1'|2|NULL|0|0",
                  "3|'b@x'|" + parked + "|'send:d1'|0|NULL|0|0",
                  "4|'a@x'|" + parked + "|NULL|0|NULL|0|0",
                  "5|'a@x'|" + parked + "|NULL|0|NULL|0|0",
                  "6|'a@x'|" + parked + "|NULL|0|NULL|0|0",
                  "7|'a@x'|" + parked + "|NULL|0|NULL|0|0",
                  "8|'a@x'|" + parked + "|NULL|0|NULL|0|0",
                  "9|'a@x'|'pending'|'x'|NULL|1|NULL|1|0",
                  "10|'a@x'|" + parked + "|'send:d2'|0|5|0|0",
              }));
    // The kept send keeps its payload: only reconciled sends lose it.
    EXPECT_EQ(one(c, "SELECT json_extract(payload, '$.raw') FROM op_queue WHERE id = 1"), "'r'");
    // The new unique index now guards the key.
    EXPECT_FALSE(c.exec("INSERT INTO op_queue (account_id, kind, payload, created_at, dedupe_key) "
                        "VALUES ('a@x', 'send_mail', '{}', 1, 'send:d1')"));
}

TEST(Migrations, VersionTwoRowsGetUndoAndRemoteEffectFixUps) {
    test::TempDir dir;
    auto path = dir / "mail.db";
    // Covers the three thread operations and two sends in different states, because the step from
    // 2 to 3 treats them by kind and, for sends, by state.
    make_fixture(path, 2, R"sql(
INSERT INTO op_queue (id, account_id, kind, payload, created_at, last_error, undo_until, dispatch_state, dedupe_key) VALUES
 (1, 'a@x', 'modify_thread', '{"kind":"modify_thread"}', 1, NULL, 100, 'pending', NULL),
 (2, 'a@x', 'trash_thread', '{"kind":"trash_thread"}', 2, 'e', NULL, 'failed', NULL),
 (3, 'a@x', 'untrash_thread', '{"kind":"untrash_thread"}', 3, NULL, 300, 'pending', NULL),
 (4, 'a@x', 'send_mail', '{"kind":"send_mail","raw":"big"}', 4, 'old error', 400, 'reconciled', 'send:d1'),
 (5, 'a@x', 'send_mail', '{"kind":"send_mail","raw":"big"}', 5, 'still', 500, 'pending', 'send:d2');
)sql");
    ASSERT_TRUE(migrate_file(path));
    auto c = open_raw(path);
    // Thread operations lose their undo time and are marked as possibly done remotely, whether
    // pending or failed. The reconciled send gives up payload, error and undo time. The pending
    // send keeps all three, since its payload is still needed to send it.
    EXPECT_EQ(rows(c, "SELECT id, payload, last_error, undo_until, may_have_remote_effect, undo_payload, "
                      "dispatch_state FROM op_queue ORDER BY id"),
              (Rows{
                  "1|'{\"kind\":\"modify_thread\"}'|NULL|NULL|1|NULL|'pending'",
                  "2|'{\"kind\":\"trash_thread\"}'|'e'|NULL|1|NULL|'failed'",
                  "3|'{\"kind\":\"untrash_thread\"}'|NULL|NULL|1|NULL|'pending'",
                  "4|'{}'|NULL|NULL|0|NULL|'reconciled'",
                  "5|'{\"kind\":\"send_mail\",\"raw\":\"big\"}'|'still'|500|0|NULL|'pending'",
              }));
    // Columns that version 7 adds take their defaults. The 0 marks the unread delta as not yet
    // worked out for this row.
    EXPECT_EQ(rows(c, "SELECT unread_delta, unread_delta_verified_threads, unread_delta_initialized FROM op_queue "
                      "WHERE id = 1"),
              Rows{"'{}'|'[]'|0"});
}

TEST(Migrations, VersionFiveMessagesWithoutBodiesAreFetchedAgain) {
    test::TempDir dir;
    auto path = dir / "mail.db";
    // Each message has a different mix of bodies. Only 'none' is marked full while both bodies are
    // NULL, so it alone must change.
    make_fixture(path, 5, R"sql(
INSERT INTO messages (account_id, id, thread_id, internal_date, subject, body_text, body_html, fetched_full) VALUES
 ('a@x', 'none', 't', 1, 'nobody here', NULL, NULL, 1),
 ('a@x', 'text', 't', 2, 'plain words', 'hello', NULL, 1),
 ('a@x', 'html', 't', 3, 'html words', NULL, '<b>x</b>', 1),
 ('a@x', 'empty', 't', 4, 'empty words', '', NULL, 1),
 ('a@x', 'meta', 't', 5, 'meta only', NULL, NULL, 0);
)sql");
    ASSERT_TRUE(migrate_file(path));
    auto c = open_raw(path);
    // An empty string counts as a body, so 'empty' stays full. One present body is enough, and
    // 'meta' was not full to begin with.
    EXPECT_EQ(rows(c, "SELECT id, fetched_full FROM messages ORDER BY internal_date"),
              (Rows{"'none'|0", "'text'|1", "'html'|1", "'empty'|1", "'meta'|0"}));
    // The rewrite went through the update trigger.
    EXPECT_EQ(search(c, "nobody"), Rows{"'none'"});
    expect_fts_in_step(c);
}

TEST(Migrations, VersionSixLabelsGetBothUnreadCounts) {
    test::TempDir dir;
    auto path = dir / "mail.db";
    // The four labels cover a NULL count, a positive one, a zero and the column's default.
    make_fixture(path, 6, R"sql(
INSERT INTO accounts (id) VALUES ('a@x');
INSERT INTO labels (account_id, id, name, type, messages_unread) VALUES
 ('a@x', 'L0', 'null', 'user', NULL), ('a@x', 'L1', 'five', 'user', 5), ('a@x', 'L2', 'zero', 'user', 0);
INSERT INTO labels (account_id, id, name, type) VALUES ('a@x', 'L3', 'default', 'user');
)sql");
    ASSERT_TRUE(migrate_file(path));
    auto c = open_raw(path);
    // The stored count goes into both columns, 5 giving 5 and 5. NULL becomes 0 in both, so the
    // old column is corrected along with the new one.
    EXPECT_EQ(rows(c, "SELECT id, messages_unread, remote_messages_unread FROM labels ORDER BY id"),
              (Rows{"'L0'|0|0", "'L1'|5|5", "'L2'|0|0", "'L3'|0|0"}));
}

// ---- Failures -------------------------------------------------------------------

TEST(Migrations, FailedStepKeepsItsVersionAndData) {
    // Each step commits by itself, so a failure takes back the failing step and leaves the earlier
    // ones in place. The cases put an obstacle at the first statement of a later step, in the
    // middle of a step and at its end.
    struct Case {
        const char* name;
        int start;
        std::string obstacle;  // SQL run on the fixture after the seed rows
        // The version expected after the failure. It is above start when earlier steps went
        // through: starting at 3, the step to 4 is kept and the file stays at 4.
        int stays_at;
        const char* error;
    };
    const Case cases[] = {
        // 3 -> 4 commits, then 4 -> 5 finds its table already there.
        {"table in the way", 3, "CREATE TABLE sync_retry_threads (x); INSERT INTO sync_retry_threads VALUES (1);", 4,
         "already exists"},
        // 6 -> 7 alters and updates labels, then fails on op_queue: all of it undone.
        {"column in the way", 6,
         "ALTER TABLE op_queue ADD COLUMN unread_delta TEXT; UPDATE labels SET messages_unread = NULL;", 6,
         "duplicate column name"},
        // 1 -> 2 fails on its last statement, after the fix-up.
        {"index in the way", 1,
         "CREATE INDEX idx_op_queue_due ON kv (value);"
         "INSERT INTO op_queue (account_id, kind, payload, created_at) VALUES ('a@x', 'send_mail', 'x', 1);",
         1, "already exists"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        test::TempDir dir;
        auto path = dir / "mail.db";
        // The obstacle runs after the seed rows, so its UPDATE also hits the seeded label. Setting
        // that count to NULL gives the version 7 fix-up something to change, and the rollback
        // something to restore.
        make_fixture(path, tc.start, seed_rows(tc.start) + tc.obstacle);
        std::map<std::string, std::vector<std::string>> before;
        std::map<std::string, std::string> schema_before;
        {
            auto c = open_raw(path);
            // Read with the starting version, here and after the failure. A column added by a step
            // that was kept is then outside the comparison.
            before = contents(c, tc.start);
            schema_before = describe(c);
        }
        auto r = migrate_file(path);
        ASSERT_FALSE(r);
        ASSERT_EQ(r.error().kind(), StoreError::Kind::Sqlite);
        EXPECT_NE(r.error().text().find(tc.error), std::string::npos) << r.error().text();
        auto c = open_raw(path);
        EXPECT_EQ(version_of(c), tc.stays_at);
        EXPECT_EQ(contents(c, tc.start), before);
        // The first case has gained the column of version 4, so its schema rightly differs from
        // the one before. In the others no step was kept and the schema must be identical.
        if (tc.stays_at == tc.start) {
            EXPECT_EQ(diff(schema_before, describe(c)), "");
        }
    }
}

TEST(Migrations, FailedStepFailsOpenPool) {
    test::TempDir dir;
    auto path = dir / "mail.db";
    // Version 8 is one short of the one that creates staged_attachments, so the first step already
    // meets the obstacle.
    make_fixture(path, 8, "CREATE TABLE staged_attachments (x);");
    auto pool = open_pool(path);
    // The error reaches the caller in place of a pool, so no connection is handed out to a
    // half-migrated file.
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().kind(), StoreError::Kind::Sqlite);
    auto c = open_raw(path);
    EXPECT_EQ(version_of(c), 8);
}

TEST(Migrations, FailedBaseScriptLeavesNothingBehind) {
    test::TempDir dir;
    auto path = dir / "mail.db";
    {
        // The base script creates kv last, so it fails after every other table.
        auto c = open_raw(path);
        // The file stays at version 0, so it is treated as new and the base script runs against
        // the table already there.
        ASSERT_TRUE(c.exec("CREATE TABLE kv (k, v); INSERT INTO kv VALUES ('mine', 1);"));
    }
    auto r = migrate_file(path);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("already exists"), std::string::npos) << r.error().text();
    {
        auto c = open_raw(path);
        // No version, table or index of the script remains and the foreign table keeps its row.
        // Without one transaction around the script, each later start would fail on the tables
        // left from the first.
        EXPECT_EQ(version_of(c), 0);
        EXPECT_EQ(rows(c, "SELECT name FROM sqlite_master"), Rows{"'kv'"});
        EXPECT_EQ(rows(c, "SELECT * FROM kv"), Rows{"'mine'|1"});
        ASSERT_TRUE(c.exec("DROP TABLE kv"));
    }
    // With the obstacle gone the next start succeeds instead of failing for ever.
    auto pool = open_pool(path);
    ASSERT_TRUE(pool) << pool.error().text();
    auto c = pool->get().value();
    EXPECT_EQ(version_of(*c), 12);
    EXPECT_EQ(diff(expected_current(), describe(*c)), "");
}

// ---- Current and newer databases ---------------------------------------------

TEST(Migrations, NewerDatabaseIsLeftAsItIs) {
    test::TempDir dir;
    auto path = dir / "mail.db";
    // The later table and version 13 come in through the extra SQL, after the fixture has been
    // built as version 12.
    make_fixture(path, 12, seed_rows(12) + "CREATE TABLE later_feature (x); INSERT INTO later_feature VALUES (1);"
                                           "PRAGMA user_version = 13;");
    std::map<std::string, std::string> schema_before;
    std::map<std::string, std::vector<std::string>> before;
    {
        auto c = open_raw(path);
        schema_before = describe(c);
        before = contents(c, 12);
    }
    auto pool = open_pool(path);
    // A newer file opens without an error. It gets neither a downgrade nor the repairs that a file
    // at version 12 receives, as the unchanged schema below shows.
    ASSERT_TRUE(pool) << pool.error().text();
    auto c = pool->get().value();
    EXPECT_EQ(version_of(*c), 13);
    EXPECT_EQ(diff(schema_before, describe(*c)), "");
    EXPECT_EQ(contents(*c, 12), before);
    EXPECT_EQ(rows(*c, "SELECT x FROM later_feature"), Rows{"1"});
}

TEST(Migrations, OpeningCurrentDatabaseAgainChangesNothing) {
    test::TempDir dir;
    auto path = dir / "mail.db";
    std::map<std::string, std::string> schema_first;
    std::map<std::string, std::vector<std::string>> first;
    {
        auto pool = open_pool(path);
        ASSERT_TRUE(pool) << pool.error().text();
        auto c = pool->get().value();
        // Seeded through a pool connection, so the triggers fill the indexes as they do in use.
        ASSERT_TRUE(c->exec(seed_rows(12)));
        schema_first = describe(*c);
        first = contents(*c, 12);
    }
    for (int i = 0; i < 2; ++i) {
        // The pool from the previous round has closed by now, so this is a real second start on
        // the same file.
        auto pool = open_pool(path);
        ASSERT_TRUE(pool) << pool.error().text();
        auto c = pool->get().value();
        EXPECT_EQ(version_of(*c), 12);
        EXPECT_EQ(diff(schema_first, describe(*c)), "");
        EXPECT_EQ(contents(*c, 12), first);
        // Counts the rows changed on this connection since it was opened. Zero means that opening
        // rewrote no data here, not even with the same values.
        EXPECT_EQ(one(*c, "SELECT total_changes()"), "0");
    }
}

TEST(Migrations, CurrentDatabaseWithoutTheReadIndexesGetsThem) {
    test::TempDir dir;
    auto path = dir / "mail.db";
    // The version stays at 12, so no step will run. The indexes can come back only from the check
    // made on each open of a current file.
    make_fixture(path, 12,
                 seed_rows(12) +
                     "DROP INDEX idx_threads_recent_id; DROP INDEX idx_threads_id_recent;"
                     " DROP INDEX idx_thread_labels_label_thread; DROP INDEX idx_messages_thread_id;"
                     " DROP INDEX idx_messages_account; DROP INDEX idx_messages_thread_sender;");
    std::map<std::string, std::vector<std::string>> before;
    {
        auto c = open_raw(path);
        // Makes sure the indexes are really gone before the open. Otherwise the test would pass
        // without showing anything.
        EXPECT_EQ(one(c, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_threads_recent_id', "
                         "'idx_threads_id_recent', 'idx_thread_labels_label_thread', 'idx_messages_thread_id', "
                         "'idx_messages_account', 'idx_messages_thread_sender')"),
                  "0");
        before = contents(c, 12);
    }
    auto pool = open_pool(path);
    ASSERT_TRUE(pool) << pool.error().text();
    auto c = pool->get().value();
    EXPECT_EQ(version_of(*c), 12);
    EXPECT_EQ(diff(expected_current(), describe(*c)), "");
    EXPECT_EQ(contents(*c, 12), before);
}

// A database at the current version without the short-term index, or with
// one of its triggers gone (so the index fell behind), gets it built and
// filled from the messages on open.
TEST(Migrations, CurrentDatabaseGetsTheShortTermIndexFilled) {
    // The first damage removes the index and its triggers. The second drops just the update
    // trigger and then changes the subject, so the table is still there but holds the words of the
    // old subject. Finding out whether the table exists would not be enough for that case.
    const char* const damages[] = {
        "DROP TRIGGER messages_short_ai; DROP TRIGGER messages_short_ad; DROP TRIGGER messages_short_au;"
        " DROP TABLE messages_short;",
        "DROP TRIGGER messages_short_au; UPDATE messages SET subject = '定例' WHERE id = 'm1';",
    };
    for (const char* damage : damages) {
        SCOPED_TRACE(damage);
        test::TempDir dir;
        auto path = dir / "mail.db";
        make_fixture(path, 12, seed_rows(12) + damage);
        auto pool = open_pool(path);
        ASSERT_TRUE(pool) << pool.error().text();
        auto c = pool->get().value();
        EXPECT_EQ(diff(expected_current(), describe(*c)), "");
        EXPECT_TRUE(c->exec("INSERT INTO messages_short (messages_short, rank) VALUES ('integrity-check', 1)"));
        // Searches the short-term index, which answers for one or two characters where the trigram
        // index finds nothing.
        auto found = [&](const std::string& term) {
            return rows(*c, "SELECT m.id FROM messages_short JOIN messages AS m ON m.rowid = messages_short.rowid "
                            "WHERE messages_short MATCH '\"" + term + "\"' ORDER BY m.id");
        };
        EXPECT_EQ(found("qu"), Rows{"'m1'"});
        EXPECT_EQ(found("山"), Rows{"'m1'"});
        EXPECT_EQ(found("x"), Rows{"'m1'"});  // the sender's address
        // These letters come from "Greetings". The second damage replaced that subject before the
        // open, so a rebuilt index must no longer find them, while an index merely kept would.
        EXPECT_EQ(found("gr"), std::string(damage).find("定例") == std::string::npos ? Rows{"'m1'"} : Rows{});
        // Written from now on through the triggers.
        ASSERT_TRUE(c->exec("UPDATE messages SET body_text = '鰻丼' WHERE id = 'm1'"));
        // The character stands second in the new body, so a hit shows that words are found from
        // the middle too. The old body's "qu" has to be gone, which needs the update trigger to
        // remove the old text before it adds the new.
        EXPECT_EQ(found("丼"), Rows{"'m1'"});
        EXPECT_EQ(found("qu"), Rows{});
        EXPECT_TRUE(c->exec("INSERT INTO messages_short (messages_short, rank) VALUES ('integrity-check', 1)"));
    }
}

TEST(Migrations, StepWaitsForAnotherWriterInsteadOfFailing) {
    test::TempDir dir;
    auto path = dir / "mail.db";
    make_fixture(path, 10, seed_rows(10));
    auto other = open_raw(path);
    // Takes the write lock at once and not at the first write, so the file is locked before the
    // other thread starts.
    auto tx = Transaction::immediate(other).value();
    ASSERT_TRUE(other.exec("INSERT INTO kv VALUES ('written', 'meanwhile')"));
    Result<void> r;
    // Set up before the thread starts, so that a refusal right at the beginning is counted.
    test::LockWatch watch;
    std::thread migrating([&] { r = migrate_file(path); });
    EXPECT_TRUE(watch.wait_for_refusals(1));  // it really waits for the lock
    ASSERT_TRUE(tx.commit());
    // The result is written by the thread and read after this join, so it needs no lock of its
    // own.
    migrating.join();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(version_of(other), 12);
    // The row committed during the wait is still there, so the migration worked on the state after
    // the other writer and not on an older one.
    EXPECT_EQ(one(other, "SELECT value FROM kv WHERE key = 'written'"), "'meanwhile'");
}

TEST(Migrations, StepAlreadyTakenByAnotherProcessIsNotRunTwice) {
    test::TempDir dir;
    auto path = dir / "mail.db";
    make_fixture(path, 10, seed_rows(10));
    // Another process brings the file to 11 while this one waits for the lock.
    auto other = open_raw(path);
    auto tx = Transaction::immediate(other).value();
    // Builds what the step from 10 to 11 creates. The version set on the next line belongs to the
    // same transaction, so both become visible together at the commit.
    ASSERT_TRUE(other.exec(table_sql("draft_creates", 11)));
    ASSERT_TRUE(other.exec("PRAGMA user_version = 11"));
    Result<void> r;
    test::LockWatch watch;
    // This thread can see version 10 until the commit. Once it has the lock it has to read the
    // version again: running the step to 11 on the strength of the old value would fail because
    // draft_creates already exists.
    std::thread migrating([&] { r = migrate_file(path); });
    EXPECT_TRUE(watch.wait_for_refusals(1));  // it really waits for the lock
    ASSERT_TRUE(tx.commit());
    migrating.join();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(version_of(other), 12);
    // Just the step to 12 was left to do, and the read-path indexes that the other side did not
    // create are there as well.
    EXPECT_EQ(diff(expected_current(), describe(other)), "");
}

// ---- Constraints and triggers of the current schema ---------------------------

class CurrentSchema : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes the framework skip the test body, so the tests may use
        // the connection without checking it.
        auto p = open_pool(dir_ / "mail.db");
        ASSERT_TRUE(p) << p.error().text();
        pool_.emplace(std::move(*p));
        conn_.emplace(pool_->get().value());
    }
    // The first dereference reaches into the optional and the second through the pooled handle to
    // the connection.
    Connection& conn() { return **conn_; }

    // The order of these members matters. They are destroyed from the last to the first, so the
    // connection goes back before the pool ends, and the pool closes before the directory is
    // removed.
    test::TempDir dir_;
    std::optional<ConnectionPool> pool_;
    std::optional<PooledConnection> conn_;
};

TEST_F(CurrentSchema, StagedAttachmentSizeIsCapped) {
    ASSERT_TRUE(conn().exec("INSERT INTO accounts (id) VALUES ('a@x')"));
    // The limit is 25 * 1024 * 1024 = 26214400 bytes. The pairs stand on both sides of each bound:
    // 0 and -1, then 26214400 and 26214401.
    const std::pair<std::int64_t, bool> cases[] = {{0, true}, {26214400, true}, {26214401, false}, {-1, false}};
    for (auto [size, ok] : cases) {
        // The handle is made from the size, so each row has its own primary key and a refusal can
        // come only from the size check.
        auto r = conn().execute(
            "INSERT INTO staged_attachments (handle, account_id, draft_id, filename, mime, size) "
            "VALUES (?1, 'a@x', 'd', 'f', 'text/plain', ?2)",
            "h" + std::to_string(size), size);
        EXPECT_EQ(r.has_value(), ok) << size;
        if (!ok) {
            EXPECT_NE(r.error().text().find("CHECK"), std::string::npos) << r.error().text();
        }
    }
}

TEST_F(CurrentSchema, DeletingAnAccountCascadesToItsFourTables) {
    // Adds rows to the seed so that the counts say something: a label of b@x that must survive, a
    // draft_creates row that must go, and an op_queue row in a table without a foreign key.
    ASSERT_TRUE(conn().exec(seed_rows(12) + R"sql(
INSERT INTO draft_creates VALUES ('a@x', 'd1', 3);
INSERT INTO labels (account_id, id, name, type) VALUES ('b@x', 'INBOX', 'Inbox', 'system');
INSERT INTO op_queue (account_id, kind, payload, created_at) VALUES ('a@x', 'trash_thread', '{}', 1);
)sql"));
    // SQLite applies ON DELETE CASCADE only on connections with foreign keys switched on, which by
    // default they are not. The test therefore also covers the setup of pooled connections.
    ASSERT_TRUE(conn().exec("DELETE FROM accounts WHERE id = 'a@x'"));
    // Labels keeps the one row of b@x, and the other three tables that refer to accounts end up
    // empty. The remaining tables have no such reference, so their rows stay until something else
    // deletes them.
    const std::pair<const char*, const char*> counts[] = {
        {"labels", "1"},        {"sync_retry_threads", "0"}, {"staged_attachments", "0"}, {"draft_creates", "0"},
        {"threads", "1"},       {"thread_labels", "1"},      {"messages", "1"},           {"message_labels", "1"},
        {"attachments", "1"},   {"op_queue", "1"},           {"drafts", "1"},             {"kv", "1"},
    };
    for (auto [table, n] : counts)
        EXPECT_EQ(one(conn(), std::string("SELECT count(*) FROM ") + table), n) << table;
}

TEST_F(CurrentSchema, DedupeKeyIsUniquePerAccountWhenSet) {
    const char* insert =
        "INSERT INTO op_queue (account_id, kind, payload, created_at, dedupe_key) VALUES (?1, 'send_mail', '{}', 1, ?2)";
    struct Case {
        const char* account;
        std::optional<std::string> key;
        bool ok;
    };
    // The cases run in order on one database. Two NULL keys may stand side by side because the
    // index covers only rows with a key. "send:d1" is refused the second time for a@x but accepted
    // for b@x.
    const Case cases[] = {
        {"a@x", std::nullopt, true}, {"a@x", std::nullopt, true}, {"a@x", "send:d1", true},
        {"a@x", "send:d1", false},   {"b@x", "send:d1", true},    {"a@x", "send:d2", true},
    };
    for (const auto& c : cases) EXPECT_EQ(conn().execute(insert, c.account, c.key).has_value(), c.ok) << c.account;
}

TEST_F(CurrentSchema, FullTextIndexFollowsMessages) {
    // Returns nothing, which the ASSERT inside needs. A body without a value is stored as NULL.
    auto insert = [&](const char* id, const char* subject, std::optional<std::string> body) {
        ASSERT_TRUE(conn().execute("INSERT INTO messages (account_id, id, thread_id, internal_date, from_name, "
                                   "from_email, subject, body_text) VALUES ('a@x', ?1, 't', 1, '佐藤', 'sato@x', ?2, ?3)",
                                   id, subject, body));
    };
    insert("m1", "請求書のご案内", "monthly invoice attached");
    insert("m2", "Lunch", std::nullopt);
    EXPECT_EQ(search(conn(), "請求書"), Rows{"'m1'"});
    EXPECT_EQ(search(conn(), "invoice"), Rows{"'m1'"});
    EXPECT_EQ(search(conn(), "sato@x"), (Rows{"'m1'", "'m2'"}));
    expect_fts_in_step(conn());

    // An external-content index cannot find out what it held before, so the trigger passes the old
    // values to remove them and then adds the new ones. The old word must vanish, and the
    // untouched subject must still be found.
    ASSERT_TRUE(conn().exec("UPDATE messages SET body_text = 'quarterly figures' WHERE id = 'm1'"));
    EXPECT_EQ(search(conn(), "invoice"), Rows{});
    EXPECT_EQ(search(conn(), "quarterly"), Rows{"'m1'"});
    EXPECT_EQ(search(conn(), "請求書"), Rows{"'m1'"});
    expect_fts_in_step(conn());

    // A column outside the index still rewrites the entry, which stays right.
    ASSERT_TRUE(conn().exec("UPDATE messages SET snippet = 'x', fetched_full = 1 WHERE id = 'm2'"));
    EXPECT_EQ(search(conn(), "Lunch"), Rows{"'m2'"});
    expect_fts_in_step(conn());

    // The sender's address was indexed for both messages, so after the delete it must lead to m2
    // alone.
    ASSERT_TRUE(conn().exec("DELETE FROM messages WHERE id = 'm1'"));
    EXPECT_EQ(search(conn(), "quarterly"), Rows{});
    EXPECT_EQ(search(conn(), "sato@x"), Rows{"'m2'"});
    expect_fts_in_step(conn());
}


// The table of thread times by sender as its definition reads it from the
// messages and threads: one row per stored thread and sender address.
const char* const kSenderThreads =
    "SELECT account_id, from_email, last_message_at, thread_id FROM sender_threads ORDER BY 1, 2, 4";
// Works the rows out from scratch: DISTINCT folds several messages of a sender in a thread into
// one, and the inner join drops messages whose thread is not stored. Both queries sort by account,
// address and thread, so the lists can be compared place by place.
const char* const kSenderThreadsDefined =
    "SELECT DISTINCT m.account_id, m.from_email, t.last_message_at, t.id FROM messages m JOIN threads t ON "
    "t.account_id = m.account_id AND t.id = m.thread_id WHERE m.from_email IS NOT NULL ORDER BY 1, 2, 4";

// Every write the store makes to messages and threads, in the forms it makes
// them (upserts among them), each followed by the table against its
// definition: a message before its thread and after, a second message from
// the same sender, a thread's time moved by an upsert and by a recount, a
// sender changed, a message moved to another thread, the deletes of one of
// two messages from a sender and of the last, a thread deleted, a message
// without a sender, and an account removed.
TEST_F(CurrentSchema, SenderThreadsFollowEveryWriteOfMessagesAndThreads) {
    // The thread exists when this runs, so the conflict branch turns the insert into an update,
    // and the trigger on last_message_at has to move the time from 500 to 900.
    const char* const upsert_thread =
        "INSERT INTO threads (account_id, id, last_message_at) VALUES ('a@x', 't1', 900) ON CONFLICT(account_id, id) "
        "DO UPDATE SET last_message_at = excluded.last_message_at, snippet = 'moved'";
    // Used twice in a row. The first run inserts m2 and adds its sender. The second finds m2 and
    // writes the same values again, and the condition on the update trigger then leaves the table
    // alone.
    const char* const upsert_message =
        "INSERT INTO messages (account_id, id, thread_id, internal_date, from_email) VALUES ('a@x', 'm2', 't1', 800, "
        "'sato@x') ON CONFLICT(account_id, id) DO UPDATE SET thread_id = excluded.thread_id, "
        "from_email = excluded.from_email";
    struct Case {
        const char* step;
        Rows rows;
    };
    // The steps build on each other, so moving or removing one changes what the later ones expect.
    // The first stores a message without its thread and gives no row, and the thread added next
    // brings the row in. Later m5 arrives before m1 is deleted, so yamada keeps a row for t1 until
    // m5 goes as well.
    const Case cases[] = {
        {"INSERT INTO accounts (id) VALUES ('a@x'), ('b@x');"
         "INSERT INTO messages (account_id, id, thread_id, internal_date, from_email) VALUES ('a@x', 'm1', 't1', 500, "
         "'yamada@x')",
         {}},
        {"INSERT INTO threads (account_id, id, last_message_at) VALUES ('a@x', 't1', 500)",
         {"'a@x'|'yamada@x'|500|'t1'"}},
        {"INSERT INTO messages (account_id, id, thread_id, internal_date, from_email) VALUES ('a@x', 'm3', 't1', 400, "
         "'yamada@x'), ('a@x', 'm4', 't1', 450, NULL)",
         {"'a@x'|'yamada@x'|500|'t1'"}},
        {upsert_thread, {"'a@x'|'yamada@x'|900|'t1'"}},
        {upsert_message, {"'a@x'|'sato@x'|900|'t1'", "'a@x'|'yamada@x'|900|'t1'"}},
        {upsert_message, {"'a@x'|'sato@x'|900|'t1'", "'a@x'|'yamada@x'|900|'t1'"}},
        {"UPDATE threads SET last_message_at = 700, is_unread = 1 WHERE id = 't1'",
         {"'a@x'|'sato@x'|700|'t1'", "'a@x'|'yamada@x'|700|'t1'"}},
        {"INSERT INTO threads (account_id, id, last_message_at) VALUES ('a@x', 't2', 100), ('b@x', 't1', 50);"
         "INSERT INTO messages (account_id, id, thread_id, internal_date, from_email) VALUES ('b@x', 'm1', 't1', 50, "
         "'yamada@x')",
         {"'a@x'|'sato@x'|700|'t1'", "'a@x'|'yamada@x'|700|'t1'", "'b@x'|'yamada@x'|50|'t1'"}},
        {"UPDATE messages SET from_email = 'Sato@X' WHERE account_id = 'a@x' AND id = 'm2'",
         {"'a@x'|'Sato@X'|700|'t1'", "'a@x'|'yamada@x'|700|'t1'", "'b@x'|'yamada@x'|50|'t1'"}},
        {"UPDATE messages SET thread_id = 't2' WHERE account_id = 'a@x' AND id = 'm3'",
         {"'a@x'|'Sato@X'|700|'t1'", "'a@x'|'yamada@x'|700|'t1'", "'a@x'|'yamada@x'|100|'t2'",
          "'b@x'|'yamada@x'|50|'t1'"}},
        {"INSERT INTO messages (account_id, id, thread_id, internal_date, from_email) VALUES ('a@x', 'm5', 't1', 600, "
         "'yamada@x'); DELETE FROM messages WHERE account_id = 'a@x' AND id = 'm1'",
         {"'a@x'|'Sato@X'|700|'t1'", "'a@x'|'yamada@x'|700|'t1'", "'a@x'|'yamada@x'|100|'t2'",
          "'b@x'|'yamada@x'|50|'t1'"}},
        {"DELETE FROM messages WHERE account_id = 'a@x' AND id = 'm5'",
         {"'a@x'|'Sato@X'|700|'t1'", "'a@x'|'yamada@x'|100|'t2'", "'b@x'|'yamada@x'|50|'t1'"}},
        {"UPDATE messages SET from_email = NULL WHERE account_id = 'a@x' AND id = 'm2'",
         {"'a@x'|'yamada@x'|100|'t2'", "'b@x'|'yamada@x'|50|'t1'"}},
        {"DELETE FROM threads WHERE account_id = 'a@x' AND id = 't2'", {"'b@x'|'yamada@x'|50|'t1'"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        ASSERT_TRUE(conn().exec(c.step));
        // Checked against the rows written out here and against the definition. The first would
        // catch a mistake shared by the triggers and the query, the second a slip in the expected
        // rows.
        EXPECT_EQ(rows(conn(), kSenderThreads), c.rows);
        EXPECT_EQ(rows(conn(), kSenderThreads), rows(conn(), kSenderThreadsDefined));
        // What the start-up check reads: a file the store wrote is never taken for a damaged one.
        EXPECT_EQ(rows(conn(), "PRAGMA quick_check"), Rows{"'ok'"});
        EXPECT_EQ(rows(conn(), "PRAGMA integrity_check"), Rows{"'ok'"});
    }
    // The one row left belongs to b@x, so removing that account must empty the table.
    ASSERT_TRUE(accounts::remove_account(conn(), "b@x"));
    EXPECT_EQ(rows(conn(), kSenderThreads), Rows{});
}

// A file of the version before gets the table filled from its messages and
// threads in the step that makes it: a thread with two senders, a sender
// with two messages in a thread, a message without a sender, a message
// whose thread is not stored, and another account.
TEST(Migrations, VersionElevenFilesGetTheirSendersThreadsFilled) {
    test::TempDir dir;
    auto path = dir / "mail.db";
    // In t2, sato has two messages and yamada one. The message m5 has no sender, and m6 names a
    // thread that does not exist. The seed adds yamada in t1 at 500.
    make_fixture(path, 11, seed_rows(11) + R"sql(
INSERT INTO threads (account_id, id, last_message_at, participants) VALUES ('a@x', 't2', 900, '[]'), ('b@x', 't1', 70, '[]');
INSERT INTO messages (account_id, id, thread_id, internal_date, from_email) VALUES
  ('a@x', 'm2', 't2', 800, 'sato@x'), ('a@x', 'm3', 't2', 900, 'yamada@x'), ('a@x', 'm4', 't2', 850, 'sato@x'),
  ('a@x', 'm5', 't2', 860, NULL), ('a@x', 'm6', 'gone', 10, 'sato@x'), ('b@x', 'm1', 't1', 70, 'yamada@x');
)sql");
    auto pool = open_pool(path);
    ASSERT_TRUE(pool) << pool.error().text();
    auto c = pool->get().value();
    EXPECT_EQ(version_of(*c), 12);
    EXPECT_EQ(diff(expected_current(), describe(*c)), "");  // the index of senders on messages gone
    // The two sato messages in t2 give one row, and m5 and m6 give none. Each row has the thread's
    // time and not the message's: sato wrote at 800 and 850, but the row says 900.
    EXPECT_EQ(rows(*c, kSenderThreads), (Rows{"'a@x'|'sato@x'|900|'t2'", "'a@x'|'yamada@x'|500|'t1'",
                                              "'a@x'|'yamada@x'|900|'t2'", "'b@x'|'yamada@x'|70|'t1'"}));
    // Kept from then on.
    ASSERT_TRUE(c->exec("UPDATE threads SET last_message_at = 950 WHERE account_id = 'a@x' AND id = 't2'"));
    EXPECT_EQ(rows(*c, kSenderThreads), rows(*c, kSenderThreadsDefined));
    // Two rows because t2 has two senders, and a change of the thread's time has to reach both.
    EXPECT_EQ(one(*c, "SELECT COUNT(*) FROM sender_threads WHERE last_message_at = 950"), "2");
}

}  // namespace
}  // namespace core::store
