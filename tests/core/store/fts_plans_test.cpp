// Local search on the generated store: the same threads as the one
// statement that defines a search (a join of threads and messages with the
// conditions on one message), statements whose plans never walk every
// thread or read every message, a cost that does not grow with the threads
// between the matches, and a search that stops when asked.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <stop_token>

#include "core/store/fts.h"
#include "core/store/fts_internal.h"
#include "core/store/threads.h"
#include "store_db.h"
#include "support/mail_store_generator.h"
#include "support/temp_dir.h"

namespace core::store::fts {
namespace {

// Every statement run on a connection while it lives (their SQL as
// prepared), the virtual machine steps they took and the rows they gave.
class StatementLog {
public:
    explicit StatementLog(Connection& conn) : conn_(conn) {
        // Statements kept prepared (SQLite's own among them) count from here.
        for (sqlite3_stmt* st = sqlite3_next_stmt(conn_.raw(), nullptr); st; st = sqlite3_next_stmt(conn_.raw(), st)) {
            sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 1);
            sqlite3_stmt_status(st, SQLITE_STMTSTATUS_REPREPARE, 1);
        }
        sqlite3_trace_v2(conn_.raw(), SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE | SQLITE_TRACE_ROW,
                         &StatementLog::heard, this);
    }
    ~StatementLog() { sqlite3_trace_v2(conn_.raw(), 0, nullptr, nullptr); }
    StatementLog(const StatementLog&) = delete;
    StatementLog& operator=(const StatementLog&) = delete;

    std::vector<std::string> statements;
    std::int64_t steps = 0;
    std::int64_t reprepared = 0;  // statements SQLite prepared again before running them
    std::map<std::string, std::int64_t> rows;  // by statement

private:
    static int heard(unsigned type, void* self, void* p, void* x) {
        auto* log = static_cast<StatementLog*>(self);
        auto* stmt = static_cast<sqlite3_stmt*>(p);
        if (type == SQLITE_TRACE_STMT) {
            // A trigger's program is announced as a comment; it is not a statement.
            if (!std::string_view(static_cast<const char*>(x)).starts_with("--"))
                log->statements.emplace_back(sqlite3_sql(stmt));
        } else if (type == SQLITE_TRACE_PROFILE) {
            log->steps += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
            log->reprepared += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 1);
        } else if (type == SQLITE_TRACE_ROW && sqlite3_sql(stmt)) {
            ++log->rows[sqlite3_sql(stmt)];
        }
        return 0;
    }
    Connection& conn_;
};

std::vector<std::string> query_plan(Connection& conn, const std::string& sql) {
    auto st = conn.prepare("EXPLAIN QUERY PLAN " + sql).value();
    std::vector<std::string> lines;
    while (st.step().value()) lines.push_back(st.text(3).value());
    return lines;
}

// The statement that defines what a search finds: distinct threads of the
// account with one message meeting every condition, newest first.
std::vector<std::string> defined_ids(Connection& conn, const std::string& account, const std::string& query,
                                     std::int32_t limit) {
    const auto q = parse_query(query);
    if (!q) return {};
    std::string sql =
        "SELECT DISTINCT t.id, t.last_message_at FROM threads t JOIN messages m ON m.account_id = t.account_id AND "
        "m.thread_id = t.id WHERE t.account_id = ?1";
    std::vector<std::string> values;
    if (q->sender) {
        values.push_back(like_contains(*q->sender));
        sql += " AND IFNULL(m.from_email, '') LIKE ?" + std::to_string(values.size() + 1) + " ESCAPE '\\'";
    }
    std::size_t chars = 0;
    for (unsigned char b : q->phrase) chars += (b & 0xc0) != 0x80 ? 1 : 0;
    if (chars >= 3) {
        values.push_back(fts_literal(q->phrase));
        sql += " AND m.rowid IN (SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?" +
               std::to_string(values.size() + 1) + ")";
    } else if (chars > 0) {
        values.push_back(like_contains(q->phrase));
        const std::string n = "?" + std::to_string(values.size() + 1);
        sql += " AND (IFNULL(m.subject, '') LIKE " + n + " ESCAPE '\\' OR IFNULL(m.from_name, '') LIKE " + n +
               " ESCAPE '\\' OR IFNULL(m.from_email, '') LIKE " + n + " ESCAPE '\\' OR IFNULL(m.body_text, '') LIKE " +
               n + " ESCAPE '\\')";
    }
    // A tie in time goes by id, as thread lists order.
    sql += " ORDER BY t.last_message_at DESC, t.id LIMIT ?" + std::to_string(values.size() + 2);
    auto st = conn.prepare(sql).value();
    EXPECT_TRUE(st.bind(1, account));
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_TRUE(st.bind(static_cast<int>(i + 2), values[i]));
    EXPECT_TRUE(st.bind(static_cast<int>(values.size() + 2), limit));
    std::vector<std::string> ids;
    while (st.step().value()) ids.push_back(st.text(0).value());
    return ids;
}

std::vector<std::string> search_ids(Connection& conn, const std::string& account, const std::string& query,
                                    std::int32_t limit, const PlanBounds& bounds = {}) {
    auto r = search_local(conn, account, query, limit, bounds);
    EXPECT_TRUE(r) << query << ": " << r.error().text();
    std::vector<std::string> ids;
    if (r)
        for (const auto& t : *r) ids.push_back(t.id);
    return ids;
}

// Bounds that lead a search to each of its statements: the defaults; no
// count few, so a sender's threads or the newest threads are walked; those
// walks cut after their first window or thread, so the statement after them
// answers; and a bound that the generated store's common phrases pass, so
// that they are told many from their first matches.
const PlanBounds kBoundsOfEveryStatement[] = {
    {},
    {.few_matches = -1},
    {.few_matches = -1, .walked_threads = 1},
    {.walked_threads = 1},
    {.few_matches = 400},
};

std::string bounds_text(const PlanBounds& b) {
    return " bounds " + std::to_string(b.few_matches) + "/" + std::to_string(b.walked_threads);
}

// Searches of the three forms over the generated mail (senders such as
// tanaka.taro@example.co.jp and james.smith@example.com; English and
// Japanese bodies), rare, common and absent.
const char* const kSenderAndWord[] = {
    "from:james.smith meeting", "from:james.smith invoice", "from:tanaka.taro 会議", "from:tanaka meeting",
    "from:tanaka.taro@example.co.jp 会議室", "from:example.co.jp 請求書", "from:sato 議", "from:TANAKA meeting",
    "from:a meeting", "from:@example.com the", "from:.jp invoice for", "from:e 請求", "from:nobody meeting",
    "from:tanaka 綿菓子", "from:Äbc 送付"};
const char* const kSenderAlone[] = {
    "from:tanaka.taro@example.co.jp", "from:tanaka", "from:james.smith", "from:example", "from:jp", "from:o",
    "from:nobody@nowhere.example", "from:%", "from:_", "from:TANAKA.TARO", "from:äbc"};
const char* const kWordAlone[] = {"meeting", "invoice for", "請求書", "会議", "の", "the", "綿菓子", "quokka",
                                  "鰻丼", "e", "Quarterly budget"};

struct GeneratedStore {
    test::TempDir tmp;
    ConnectionPool pool = open_pool(tmp / "mail.db").value();
    PooledConnection conn = pool.get().value();
    const std::string account = test::generated_account(0);

    GeneratedStore() {
        EXPECT_TRUE(test::generate_mail_store(*conn, test::MailStoreShape{.threads = 800, .messages = 2500}));
        // Senders whose case LIKE folds (ASCII) and does not (beyond ASCII),
        // and a message without a sender, beside the generated ones.
        const char* const senders[][2] = {
            {"TANAKA.Taro@Example.CO.JP", "請求書送付の件"}, {"Äbc@example.org", "資料送付"}, {"äbc@example.org", "送付"}};
        int n = 0;
        for (const auto& [from, body] : senders) {
            const std::string id = "planted" + std::to_string(n++);
            EXPECT_TRUE(conn->execute("INSERT INTO threads (account_id, id, subject, last_message_at, participants) "
                                      "VALUES (?1, ?2, 's', ?3, '[]')",
                                      account, id, 1'500'000'000'000 + n));
            EXPECT_TRUE(conn->execute("INSERT INTO messages (account_id, id, thread_id, internal_date, from_email, "
                                      "body_text) VALUES (?1, ?2, ?2, 1, ?3, ?4)",
                                      account, id, std::string(from), std::string(body)));
        }
        EXPECT_TRUE(conn->execute("INSERT INTO threads (account_id, id, subject, last_message_at, participants) "
                                  "VALUES (?1, 'no-sender', 's', 1, '[]')",
                                  account));
        EXPECT_TRUE(conn->execute("INSERT INTO messages (account_id, id, thread_id, internal_date, body_text) "
                                  "VALUES (?1, 'no-sender', 'no-sender', 1, 'meeting 会議 請求')",
                                  account));
    }
};

TEST(SearchPlans, EveryStatementFindsWhatTheDefiningStatementFinds) {
    GeneratedStore g;
    std::vector<std::string> queries;
    queries.insert(queries.end(), std::begin(kSenderAndWord), std::end(kSenderAndWord));
    queries.insert(queries.end(), std::begin(kSenderAlone), std::end(kSenderAlone));
    queries.insert(queries.end(), std::begin(kWordAlone), std::end(kWordAlone));
    std::size_t found_any = 0;
    for (const auto& query : queries) {
        // The whole answer as a set (times may tie), then the first page in order.
        auto all = defined_ids(*g.conn, g.account, query, 5000);
        std::sort(all.begin(), all.end());
        const auto page = defined_ids(*g.conn, g.account, query, 50);
        const auto first = defined_ids(*g.conn, g.account, query, 1);
        found_any += all.empty() ? 0 : 1;
        for (const auto& bounds : kBoundsOfEveryStatement) {
            SCOPED_TRACE(query + bounds_text(bounds));
            auto got = search_ids(*g.conn, g.account, query, 5000, bounds);
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, all);
            EXPECT_EQ(search_ids(*g.conn, g.account, query, 50, bounds), page);
            EXPECT_EQ(search_ids(*g.conn, g.account, query, 1, bounds), first);
        }
    }
    // Most of the table finds something: it is not a table of empty answers.
    EXPECT_GE(found_any * 4, queries.size() * 3);
    // Case: ASCII letters of an address in either case, others as written.
    EXPECT_EQ(search_ids(*g.conn, g.account, "from:äbc", 50), (std::vector<std::string>{"planted2"}));
    EXPECT_EQ(search_ids(*g.conn, g.account, "from:Äbc 送付", 50), (std::vector<std::string>{"planted1"}));
    const auto tanaka = search_ids(*g.conn, g.account, "from:tanaka.taro@example.co.jp 請求書", 50);
    EXPECT_NE(std::find(tanaka.begin(), tanaka.end(), "planted0"), tanaka.end());
}

// Each row a search gives is the row the thread list gives for that thread:
// every column and the labels in byte order, whichever statement found it.
// Planted: labels written out of order, one JSON must escape, one that is
// not UTF-8, a thread without labels, and a thread whose id is not UTF-8.
TEST(SearchPlans, RowsAreTheRowsTheListGivesForTheSameThreads) {
    GeneratedStore g;
    const std::string bad_id = "bad\xff id";
    ASSERT_TRUE(g.conn->execute("INSERT INTO threads (account_id, id, subject, snippet, last_message_at, message_count, "
                                "is_unread, participants) VALUES (?1, ?2, 'odd', 'snip', 1500000000100, 1, 1, "
                                "'[{\"name\":\"N\",\"email\":\"n@x\"}]')",
                                g.account, bad_id));
    ASSERT_TRUE(g.conn->execute("INSERT INTO messages (account_id, id, thread_id, internal_date, from_email, body_text) "
                                "VALUES (?1, 'bad-message', ?2, 1, 'tanaka.taro@example.co.jp', 'meeting 会議 請求書')",
                                g.account, bad_id));
    const std::pair<std::string, std::string> labels[] = {
        {"planted0", "Label_9"}, {"planted0", "INBOX"}, {"planted0", "名前 \"引用\" \\ 付き"},
        {"planted1", "\xfe\xfflabel"}, {"planted1", "IMPORTANT"}, {bad_id, "STARRED"}, {bad_id, "INBOX"}};
    for (const auto& [thread, label] : labels)
        ASSERT_TRUE(g.conn->execute("INSERT INTO thread_labels (account_id, thread_id, label_id) VALUES (?1, ?2, ?3)",
                                    g.account, thread, label));
    std::vector<std::string> queries(std::begin(kSenderAndWord), std::end(kSenderAndWord));
    queries.insert(queries.end(), std::begin(kSenderAlone), std::end(kSenderAlone));
    queries.insert(queries.end(), std::begin(kWordAlone), std::end(kWordAlone));
    queries.insert(queries.end(), {"from:Äbc 送付", "請求書送付", "from:tanaka.taro@example.co.jp 請求書", "会議 請求"});
    std::set<std::string> seen;
    std::size_t labelled = 0;
    for (const auto& query : queries) {
        for (const auto& bounds : kBoundsOfEveryStatement) {
            SCOPED_TRACE(query + bounds_text(bounds));
            const auto rows = search_local(*g.conn, g.account, query, 50, bounds);
            ASSERT_TRUE(rows) << rows.error().text();
            std::vector<std::string> ids;
            for (const auto& row : *rows) {
                const auto listed = threads::get_thread_summary(*g.conn, g.account, row.id);
                ASSERT_TRUE(listed && *listed) << row.id;
                EXPECT_EQ(row, **listed) << row.id;
                ids.push_back(row.id);
                seen.insert(row.id);
                labelled += row.labels.empty() ? 0 : 1;
            }
            // The list limited to the same threads gives the same rows
            // (in its own order; an id that is not UTF-8 it cannot be asked for).
            const auto list = threads::list_threads(*g.conn, g.account, "ALL", std::nullopt, 5000, ids);
            ASSERT_TRUE(list);
            for (const auto& listed : *list) {
                const auto it = std::find_if(rows->begin(), rows->end(), [&](const auto& r) { return r.id == listed.id; });
                ASSERT_NE(it, rows->end()) << listed.id;
                EXPECT_EQ(*it, listed);
            }
        }
    }
    for (const auto& planted : {std::string("planted0"), std::string("planted1"), std::string("no-sender"), bad_id})
        EXPECT_TRUE(seen.count(planted)) << planted;
    EXPECT_GT(labelled, 100u);
}

// Where starting from the sender's threads could answer differently: a
// thread whose matching message is old but whose last message is new (its
// place is its thread's time, not the message's), threads of the same time
// (by id), a thread with messages from two matching addresses (listed once),
// a thread with the sender but not the word, a trashed thread (a search
// lists it as it lists every thread), another sender with the word, and
// pages that end on each of these; then older threads enough for several
// windows of the walk, in runs of equal times across the windows' edges,
// some with both addresses, some with the word; the same words without a
// sender, for the windows of the newest threads, and a word found once
// before the first window's edge and then only past it.
TEST(SearchPlans, SenderThreadsKeepTheAnswersOrder) {
    core::store::testing::StoreDb s;
    Connection& c = s.conn();
    const std::string account = "me@example.com";
    struct Mail {
        const char* thread;
        const char* id;
        std::int64_t at;
        const char* from;
        const char* body;
    };
    // Stored out of order, so that neither rowids nor insertion order give the answer's.
    const Mail mails[] = {
        {"t-two", "m1", 6000, "ann.lee@b.example", "budget notes"},
        {"t-tie-b", "m2", 7000, "ann.lee@a.example", "the budget"},
        {"t-gap", "m3", 1000, "ann.lee@a.example", "budget draft"},
        {"t-gap", "m4", 9000, "carol@c.example", "thanks"},
        {"t-trash", "m5", 5000, "ann.lee@a.example", "old budget"},
        {"t-tie-a", "m6", 7000, "ann.lee@b.example", "budget again"},
        {"t-new", "m7", 8000, "Ann.Lee@B.example", "budget final"},
        {"t-two", "m8", 5500, "ann.lee@a.example", "budget sums"},
        {"t-noword", "m9", 9500, "ann.lee@a.example", "nothing here"},
        {"t-other", "m10", 9900, "bob@d.example", "budget by bob"},
    };
    std::vector<Mail> all(std::begin(mails), std::end(mails));
    std::vector<std::string> names;  // the older threads' and messages' ids
    for (int i = 0; i < 90; ++i) {
        names.push_back("t-w" + std::to_string(100 + i));
        names.push_back("m-w" + std::to_string(i));
        names.push_back("m-w" + std::to_string(i) + "b");
    }
    for (int i = 0; i < 90; ++i) {
        const char* thread = names[3 * static_cast<std::size_t>(i)].c_str();
        const std::int64_t at = 4000 - (i / 7) * 10;  // seven threads a time
        all.push_back({thread, names[3 * static_cast<std::size_t>(i) + 1].c_str(), at,
                       i % 2 ? "ann.lee@a.example" : "ann.lee@b.example",
                       i % 3 == 1 && (i == 52 || i > 56) ? "notes ledger" : i % 3 ? "notes" : "budget"});
        if (i % 5 == 0) all.push_back({thread, names[3 * static_cast<std::size_t>(i) + 2].c_str(), at - 1,
                                       "ann.lee@a.example", i % 4 ? "budget" : "notes"});
    }
    {
        auto tx = Transaction::immediate(c).value();
        std::map<std::string, std::int64_t> last;
        for (const auto& m : all) last[m.thread] = std::max(last[m.thread], m.at);
        for (const auto& [thread, at] : last)
            ASSERT_TRUE(c.execute("INSERT INTO threads (account_id, id, subject, last_message_at, participants) "
                                  "VALUES (?1, ?2, 's', ?3, '[]')",
                                  account, thread, at));
        for (const auto& m : all)
            ASSERT_TRUE(c.execute("INSERT INTO messages (account_id, id, thread_id, internal_date, from_email, "
                                  "body_text) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                  account, std::string(m.id), std::string(m.thread), m.at, std::string(m.from),
                                  std::string(m.body)));
        ASSERT_TRUE(c.execute("INSERT INTO thread_labels (account_id, thread_id, label_id) VALUES (?1, 't-trash', "
                              "'TRASH')",
                              account));
        ASSERT_TRUE(tx.commit());
    }
    const std::vector<std::string> with_word = {"t-gap", "t-new", "t-tie-a", "t-tie-b", "t-two", "t-trash"};
    EXPECT_EQ(defined_ids(c, account, "from:ann.lee budget", 6), with_word);
    const char* const queries[] = {"from:ann.lee budget", "from:ANN.LEE budget", "from:lee budget", "from:ann.lee",
                                   "from:ann.lee bud",    "from:ann.lee quokka", "from:example budget", "from:lee 予算",
                                   "budget",              "notes",               "bud",                 "予算",
                                   "ledger",              "from:ann.lee ledger"};
    // Also a walk of the newest threads whose windows (64 threads, then up
    // to 70) end within runs of equal times, the index listing the rest.
    std::vector<PlanBounds> every_bound(std::begin(kBoundsOfEveryStatement), std::end(kBoundsOfEveryStatement));
    every_bound.push_back({.few_matches = -1, .walked_threads = 70});
    for (const char* q : queries) {
        for (const auto& bounds : every_bound) {
            for (const std::int32_t limit : {1, 2, 3, 4, 5, 6, 7, 16, 17, 33, 50, 5000}) {
                SCOPED_TRACE(std::string(q) + bounds_text(bounds) + " limit " + std::to_string(limit));
                EXPECT_EQ(search_ids(c, account, q, limit, bounds), defined_ids(c, account, q, limit));
            }
        }
    }
    EXPECT_EQ(search_ids(c, account, "from:ann.lee budget", 6, {.few_matches = -1}), with_word);
    EXPECT_EQ(search_ids(c, account, "from:ann.lee", 3, {.few_matches = -1}),
              (std::vector<std::string>{"t-noword", "t-gap", "t-new"}));
}

// A sender whose addresses hold their threads unevenly (one address most
// of them, nine a few each, spread over the same time): its threads are
// merged newest first reading each (thread, address) entry once, however
// often the walk goes on, and the answer is the defining statement's. A
// walk that read every address again after the newest of their last
// entries read the sparse ones' entries again each time.
TEST(SearchPlans, SenderWalkReadsEachEntryOnce) {
    core::store::testing::StoreDb s;
    Connection& c = s.conn();
    const std::string account = "me@example.com";
    {
        auto tx = Transaction::immediate(c).value();
        const auto add = [&](const std::string& id, std::int64_t at, const std::string& from, const char* body) {
            ASSERT_TRUE(c.execute("INSERT INTO threads (account_id, id, subject, last_message_at, participants) "
                                  "VALUES (?1, ?2, 's', ?3, '[]')",
                                  account, id, at));
            ASSERT_TRUE(c.execute("INSERT INTO messages (account_id, id, thread_id, internal_date, from_email, "
                                  "body_text) VALUES (?1, ?2, ?2, ?3, ?4, ?5)",
                                  account, id, at, from, std::string(body)));
        };
        for (int i = 0; i < 300; ++i)
            add("d" + std::to_string(i), 100'000 - 300 * i, "ann.lee@dense.example", i % 60 == 7 ? "ledger" : "notes");
        for (int k = 0; k < 9; ++k)
            for (int i = 0; i < 6; ++i)
                add("s" + std::to_string(k) + "-" + std::to_string(i), 100'000 - 15'000 * i - 100 * k - 50,
                    "ann.lee@sparse" + std::to_string(k) + ".example", i == 4 && k % 3 == 0 ? "ledger" : "notes");
        add("other", 100'001, "bob@else.example", "ledger");
        ASSERT_TRUE(tx.commit());
    }
    const std::int64_t entries = 300 + 9 * 6;
    const auto read_entries = [](const StatementLog& log) {
        std::int64_t n = 0;
        for (const auto& [sql, rows] : log.rows)
            if (sql.find("FROM sender_threads INDEXED BY idx_sender_threads_recent WHERE account_id = ?1 AND "
                         "from_email = ?2") != std::string::npos)
                n += rows;
        return n;
    };
    struct Case {
        const char* query;
        std::int32_t limit;
        bool to_the_end;  // the page is not filled before the sender's last thread
    };
    const Case cases[] = {
        {"from:ann.lee ledger", 50, true}, {"from:ann.lee ledger", 3, false}, {"from:ann.lee", 5000, true},
        {"from:ann.lee", 50, false},       {"from:lee ledger", 1, false},     {"from:ann.lee quokka", 50, true},
    };
    for (const auto& k : cases) {
        // Nothing counted few: the sender's threads are walked.
        SCOPED_TRACE(std::string(k.query) + " limit " + std::to_string(k.limit));
        StatementLog log(c);
        EXPECT_EQ(search_ids(c, account, k.query, k.limit, {.few_matches = -1}),
                  defined_ids(c, account, k.query, k.limit));
        if (k.to_the_end) {
            EXPECT_EQ(read_entries(log), entries);
        } else {
            EXPECT_LT(read_entries(log), entries);
        }
    }
}

// What made searches slow: threads walked newest first with nothing to end
// the walk but the account's last thread (SEARCH t … (account_id=?)), the
// messages of the account read one by one (SCAN m, or m searched by the
// account alone), and each walked thread's messages searched through the
// account index against a list of matches (idx_messages_account). The
// statements that read the messages table without an alias take one index
// entry each (the first and last row, each next sender address).
bool slow_plan_line(const std::string& line) {
    static const std::regex slow(
        R"(^SCAN (m|t)( |$)|^SEARCH m USING .*idx_messages_account|^SEARCH (m|t) USING (COVERING )?INDEX \S+ \(account_id=\?\)$)");
    return std::regex_search(line, slow);
}

TEST(SearchPlans, NoStatementWalksEveryThreadOrReadsEveryMessage) {
    GeneratedStore g;
    struct Form {
        const char* name;
        const char* const* begin;
        const char* const* end;
        bool sender;
    };
    const Form forms[] = {
        {"sender and word", std::begin(kSenderAndWord), std::end(kSenderAndWord), true},
        {"sender alone", std::begin(kSenderAlone), std::end(kSenderAlone), true},
        {"word alone", std::begin(kWordAlone), std::end(kWordAlone), false},
    };
    for (const auto& form : forms) {
        for (auto q = form.begin; q != form.end; ++q) {
            for (const auto& bounds : kBoundsOfEveryStatement) {
                SCOPED_TRACE(std::string(form.name) + ": " + *q + bounds_text(bounds));
                std::vector<std::string> statements;
                {
                    StatementLog log(*g.conn);
                    ASSERT_TRUE(search_local(*g.conn, g.account, *q, 50, bounds));
                    statements = log.statements;
                }
                const bool found = !search_ids(*g.conn, g.account, *q, 1, bounds).empty();
                bool sender_index = false;
                for (const auto& sql : statements) {
                    for (const auto& line : query_plan(*g.conn, sql)) {
                        EXPECT_FALSE(slow_plan_line(line)) << line << "\nin: " << sql;
                        sender_index |= line.find("idx_sender_threads_recent (account_id=? AND from_email=?") !=
                                        std::string::npos;
                        // A sender's threads come from its own table, never
                        // from a walk of the account's newest threads.
                        if (form.sender) {
                            EXPECT_EQ(line.find("idx_threads_recent"), std::string::npos) << line << "\nin: " << sql;
                        }
                    }
                }
                // A sender is answered through the threads of its addresses
                // (an address that matches none ends the search at once).
                if (form.sender && found) {
                    EXPECT_TRUE(sender_index);
                }
            }
        }
    }
    // The check itself sees the plans it is meant to refuse.
    EXPECT_TRUE(slow_plan_line("SEARCH t USING COVERING INDEX idx_threads_recent_id (account_id=?)"));
    EXPECT_TRUE(slow_plan_line("SEARCH m USING INDEX idx_messages_account (account_id=? AND rowid=?)"));
    EXPECT_TRUE(slow_plan_line("SCAN m"));
    EXPECT_TRUE(slow_plan_line("SEARCH m USING INDEX sqlite_autoindex_messages_1 (account_id=?)"));
    EXPECT_FALSE(slow_plan_line("SEARCH t USING INDEX idx_threads_recent_id (account_id=? AND last_message_at>?)"));
    EXPECT_FALSE(slow_plan_line(
        "SEARCH sender_threads USING COVERING INDEX idx_sender_threads_recent (account_id=? AND from_email=? AND "
        "last_message_at<?)"));
}

// A phrase whose matches were all read while counting and are dense among
// the messages: the newest threads are tested against them, with the same
// answer as the defining statement, and the page fills without listing
// them; a walk cut after one thread lists them after all.
TEST(SearchPlans, DenseMatchesAllReadAreLookedUpFromTheNewestThreads) {
    GeneratedStore g;
    const auto uses = [](const std::vector<std::string>& statements, const char* part) {
        return std::any_of(statements.begin(), statements.end(),
                           [&](const std::string& sql) { return sql.find(part) != std::string::npos; });
    };
    std::size_t walked = 0;
    for (const char* q : kWordAlone) {
        for (const std::int32_t limit : {1, 50}) {
            for (const PlanBounds& bounds : {PlanBounds{}, PlanBounds{.walked_threads = 1}}) {
                SCOPED_TRACE(std::string(q) + " limit " + std::to_string(limit) + bounds_text(bounds));
                std::vector<std::string> statements;
                std::vector<std::string> got;
                {
                    StatementLog log(*g.conn);
                    got = search_ids(*g.conn, g.account, q, limit, bounds);
                    statements = log.statements;
                }
                EXPECT_EQ(got, defined_ids(*g.conn, g.account, q, limit));
                if (!uses(statements, "m.rowid IN temp.search_rows")) continue;
                ++walked;
                if (bounds.walked_threads > 1 && got.size() == static_cast<std::size_t>(limit)) {
                    EXPECT_FALSE(uses(statements, "temp.search_rows x"));
                }
            }
        }
    }
    EXPECT_GE(walked, 4u);
}

// A statement taken from the connection's cache and bound to another
// pattern runs as prepared: no walk window, sender list or listing is
// prepared again (SQLite does so for a bare parameter of a LIKE).
TEST(SearchPlans, BindingAnotherPatternDoesNotPrepareAgain) {
    GeneratedStore g;
    const char* const queries[] = {"from:tanaka 会議", "from:james.smith meeting", "請求", "the", "from:sato"};
    for (const PlanBounds& bounds : {PlanBounds{}, PlanBounds{.few_matches = -1}}) {
        // Every statement prepared and cached once, then each bound anew.
        for (const char* q : queries) ASSERT_TRUE(search_local(*g.conn, g.account, q, 50, bounds));
        for (const char* q : {"from:suzuki 送付", "from:tanaka.taro invoice", "会議", "for", "from:james"}) {
            SCOPED_TRACE(std::string(q) + bounds_text(bounds));
            StatementLog log(*g.conn);
            ASSERT_TRUE(search_local(*g.conn, g.account, q, 50, bounds));
            EXPECT_GT(log.statements.size(), 3u);
            EXPECT_EQ(log.reprepared, 0);
        }
    }
}

// A few old threads match; many newer ones lie between them and the newest
// mail. Growing those fourfold leaves the work of each search (virtual
// machine steps, a count that does not depend on the machine) about the
// same, and the answer the same.
TEST(SearchPlans, CostDoesNotGrowWithTheThreadsBetweenTheMatches) {
    struct Steps {
        std::int64_t small = 0, large = 0;
    };
    // The sender's messages few, the word's matches few, or one of each.
    const char* const queries[] = {"from:rare.sender 目当て", "from:rare.sender@example.org", "zyxwv",
                                   "from:example 目当て", "from:rare.sender hello", "目当ての件"};
    std::map<std::string, Steps> steps;
    for (const int fillers : {2'100, 8'400}) {
        core::store::testing::StoreDb s;
        Connection& c = s.conn();
        auto tx = Transaction::immediate(c).value();
        auto add = [&](const std::string& id, std::int64_t at, const char* from, const char* body) {
            ASSERT_TRUE(c.execute("INSERT INTO threads (account_id, id, subject, last_message_at, participants) "
                                  "VALUES ('me@example.com', ?1, 's', ?2, '[]')",
                                  id, at));
            ASSERT_TRUE(c.execute("INSERT INTO messages (account_id, id, thread_id, internal_date, from_email, "
                                  "body_text) VALUES ('me@example.com', ?1, ?1, ?2, ?3, ?4)",
                                  id, at, from, body));
        };
        for (int i = 0; i < 3; ++i) add("old" + std::to_string(i), 1000 + i, "rare.sender@example.org", "目当ての件 zyxwv hello");
        for (int i = 0; i < fillers; ++i) add("new" + std::to_string(i), 10'000 + i, "filler@example.net", "普通の連絡 hello");
        ASSERT_TRUE(tx.commit());
        for (const char* q : queries) {
            StatementLog log(c);
            auto r = search_local(c, "me@example.com", q, 50);
            ASSERT_TRUE(r) << q;
            std::vector<std::string> ids;
            for (const auto& t : *r) ids.push_back(t.id);
            EXPECT_EQ(ids, (std::vector<std::string>{"old2", "old1", "old0"})) << q;
            (fillers == 2'100 ? steps[q].small : steps[q].large) = log.steps;
        }
    }
    for (const auto& [q, n] : steps) {
        EXPECT_GT(n.small, 0) << q;
        EXPECT_LE(n.large, n.small + n.small / 4) << q << ": " << n.small << " steps, then " << n.large;
    }
}

TEST(SearchLocal, AStopRequestedEndsTheSearchAndLeavesTheConnectionClean) {
    GeneratedStore g;
    const auto expect_interrupted = [](const Result<std::vector<threads::ThreadSummary>>& r) {
        ASSERT_FALSE(r);
        ASSERT_NE(r.error().sqlite(), nullptr);
        EXPECT_EQ(r.error().sqlite()->code, SQLITE_INTERRUPT);
        EXPECT_EQ(r.error().text(), "sqlite: interrupted");
    };
    // Asked before it starts: nothing is read.
    std::stop_source before;
    before.request_stop();
    expect_interrupted(search_local(*g.conn, g.account, "from:tanaka 会議", 50, {}, before.get_token()));

    // Asked while it runs: the first of the index's matches the search
    // writes down asks for the stop, and the statements end soon after.
    struct Hook {
        std::stop_source* stop = nullptr;
        int written = 0;
    };
    const auto count_rows = [](void* p, int, const char*, const char* table, sqlite3_int64) {
        auto* hook = static_cast<Hook*>(p);
        if (std::string_view(table) != "search_rows") return;
        if (hook->written++ == 0 && hook->stop) hook->stop->request_stop();
    };
    // A common word under a bound high enough that the search counts it to
    // the end: it writes down about a thousand matches.
    const std::string query = "会議";
    const PlanBounds counted{.few_matches = 16000};
    Hook whole;
    sqlite3_update_hook(g.conn->raw(), count_rows, &whole);
    ASSERT_TRUE(search_local(*g.conn, g.account, query, 50, counted));
    std::stop_source during;
    Hook cut{&during};
    sqlite3_update_hook(g.conn->raw(), count_rows, &cut);
    expect_interrupted(search_local(*g.conn, g.account, query, 50, counted, during.get_token()));
    sqlite3_update_hook(g.conn->raw(), nullptr, nullptr);
    EXPECT_GE(cut.written, 1);
    EXPECT_LT(cut.written * 10, whole.written) << cut.written << " of " << whole.written;

    // The connection is as before: no transaction, no handler, no rows kept.
    EXPECT_FALSE(g.conn->in_transaction());
    const auto again = search_ids(*g.conn, g.account, "from:tanaka 会議", 50);
    EXPECT_FALSE(again.empty());
    EXPECT_EQ(again, defined_ids(*g.conn, g.account, "from:tanaka 会議", 50));
    EXPECT_EQ(search_ids(*g.conn, g.account, query, 50), defined_ids(*g.conn, g.account, query, 50));
    auto kept = g.conn->prepare("SELECT (SELECT COUNT(*) FROM temp.search_senders) + (SELECT COUNT(*) FROM "
                                "temp.search_rows) + (SELECT COUNT(*) FROM temp.search_threads)");
    ASSERT_TRUE(kept) << kept.error().text();
    ASSERT_TRUE(kept->one());
    EXPECT_EQ(kept->int64(0).value(), 0);
}

}  // namespace
}  // namespace core::store::fts
