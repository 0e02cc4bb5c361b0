// Thread-list pages and local searches on a realistic store (100,000 threads,
// 300,000 messages, two accounts), warm and with a cold SQLite page cache
// (a fresh connection per iteration). The store is generated once into /tmp
// (or $QUILLORY_BENCH_DIR) and reused while the generator version matches.
// "SearchGrowth" runs every local search on stores of 1,000, 10,000 and
// 100,000 threads of the same shape, for how its time grows with the store;
// "SearchSteps" splits the same searches by statement (time, virtual machine
// steps and runs per search of each kind of statement), for what grows.
//
// The "VsBare" cases time a list page beside one hand-written statement that
// returns the same rows with their labels, read column by column without
// building records; the two alternate in one loop on one connection, so the
// printed ratio holds on a busy machine too.
//
// "SearchVsNotmuch" times the same searches beside Debian's notmuch binary
// over the same messages: the store's mail is exported once as a maildir
// (one folder per account, replies naming the thread's first message) and
// indexed by `notmuch new`, both cached beside the store; each notmuch
// search is one run of `notmuch search` (its summary output, newest first,
// 50 threads) and is timed from spawn to exit.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>

#include "core/records/types.h"
#include "core/store/db.h"
#include "core/store/fts.h"
#include "core/store/fts_internal.h"
#include "core/store/mail_db.h"
#include "core/store/mail_db_internal.h"
#include "core/store/pool.h"
#include "core/store/thread_metadata.h"
#include "core/store/threads.h"
#include "core/store/threads_internal.h"
#include "support/mail_store_generator.h"

namespace {

namespace cs = core::store;
namespace gt = core::records::types;

// The generated store of `shape`, built on first use.
std::filesystem::path generated_store(const test::MailStoreShape& shape) {
    const char* dir = std::getenv("QUILLORY_BENCH_DIR");
    auto p = test::cached_mail_store(dir ? dir : "/tmp", shape);
    if (!p) {
        std::fprintf(stderr, "store generation failed: %s\n", p.error().text().c_str());
        std::abort();
    }
    return *p;
}

const std::filesystem::path& store_path() {
    static const std::filesystem::path path = generated_store(test::MailStoreShape{});
    return path;
}

cs::Connection open_connection(const std::filesystem::path& path = store_path()) {
    auto c = cs::Connection::open(path.string());
    if (!c || !cs::init_connection(*c)) std::abort();
    return std::move(*c);
}

// A warm connection to a store of `threads` threads (three messages each,
// otherwise the default shape), kept for the run.
cs::Connection& sized_connection(int threads) {
    static std::map<int, cs::Connection> open;
    if (auto it = open.find(threads); it != open.end()) return it->second;
    const test::MailStoreShape shape{.threads = threads, .messages = 3 * threads};
    return open.emplace(threads, open_connection(generated_store(shape))).first->second;
}

cs::Connection& warm_connection() {
    static cs::Connection conn = open_connection();
    return conn;
}

const std::string kAccount = test::generated_account(0);

std::optional<cs::threads::ThreadListCursor> cursor_before_page(const std::string& label, int page) {
    std::optional<cs::threads::ThreadListCursor> cursor;
    warm_connection();
    for (int i = 1; i < page; ++i) {
        auto rows = cs::threads::list_threads(warm_connection(), kAccount, label, cursor, 50);
        if (!rows || rows->empty()) std::abort();
        cursor = cs::threads::ThreadCursor{rows->back().last_message_at, rows->back().id};
    }
    return cursor;
}

void run_timed(benchmark::State& state, bool cold, const std::function<std::size_t(cs::Connection&)>& body) {
    std::size_t rows = 0;
    warm_connection();  // the store is built before timing starts
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            auto conn = open_connection();
            state.ResumeTiming();
            rows = body(conn);
            state.PauseTiming();
            {
                auto gone = std::move(conn);
            }
            state.ResumeTiming();
        } else {
            rows = body(warm_connection());
        }
    }
    state.counters["rows"] = static_cast<double>(rows);
}

using Clock = std::chrono::steady_clock;

// A bind the benchmark cannot do without.
void bound(const cs::Statement::Bound& r) {
    if (!r) std::abort();
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Times `measured` and `baseline` alternately; reports the measured time per
// iteration, the baseline's, and their ratio.
void run_against(benchmark::State& state, const std::function<std::size_t()>& measured,
                 const std::function<std::size_t()>& baseline) {
    double total = 0, base_total = 0;
    std::size_t rows = 0, base_rows = 0;
    bool flip = false;
    for (auto _ : state) {
        // Alternate the order so neither always runs on a cache the other warmed.
        double one = 0, base = 0;
        for (int k = 0; k < 2; ++k) {
            const auto t = Clock::now();
            if ((k == 0) == flip) base_rows = baseline(), base = seconds_since(t);
            else rows = measured(), one = seconds_since(t);
        }
        flip = !flip;
        state.SetIterationTime(one);
        total += one;
        base_total += base;
    }
    state.counters["rows"] = static_cast<double>(rows);
    if (rows != base_rows) state.SkipWithError("the baseline returned other rows");
    state.counters["baseline_ms"] = base_total * 1000.0 / static_cast<double>(state.iterations());
    state.counters["ratio"] = total / base_total;
}

// The bare statement of a list page: labels as one text per row, the cursor
// as the list's own keyset condition. `label_first` reads the label's rows
// and sorts them in indexes (the fastest form for sparse labels), otherwise
// threads are walked newest first.
std::string bare_list_sql(const std::string& label, bool label_first, bool object_cursor) {
    const std::string cols =
        "t.id, t.snippet, t.subject, t.last_message_at, t.message_count, t.is_unread, t.is_starred, "
        "t.has_attachment, t.participants, (SELECT group_concat(l2.label_id, ' ') FROM thread_labels l2 "
        "WHERE l2.account_id = t.account_id AND l2.thread_id = t.id)";
    auto keyset = [&](const char* a) {
        const std::string t(a);
        return object_cursor ? " AND " + t + ".last_message_at <= ?3 AND (" + t + ".last_message_at < ?3 OR " + t +
                                   ".id > ?4)"
                             : std::string();
    };
    const std::string inbox = label.starts_with("CATEGORY_")
                                  ? " AND EXISTS (SELECT 1 FROM thread_labels i WHERE i.account_id = s.account_id AND "
                                    "i.thread_id = s.id AND i.label_id = 'INBOX')"
                                  : "";
    std::string sql = "SELECT " + cols + " FROM threads t WHERE ";
    if (label == "ALL") {
        sql += "t.account_id = ?1" + keyset("t") +
               " AND EXISTS (SELECT 1 FROM messages m WHERE m.account_id = t.account_id AND m.thread_id = t.id AND NOT "
               "EXISTS (SELECT 1 FROM message_labels ml WHERE ml.account_id = m.account_id AND ml.message_id = m.id AND "
               "ml.label_id IN ('SPAM', 'TRASH')))";
    } else if (label_first) {
        sql += "t.rowid IN (SELECT s.rowid FROM thread_labels l INDEXED BY idx_thread_labels_label_thread CROSS JOIN "
               "threads s INDEXED BY idx_threads_id_recent ON s.account_id = l.account_id AND s.id = l.thread_id WHERE "
               "l.account_id = ?1 AND l.label_id = ?5 AND s.account_id = ?1" +
               keyset("s") + inbox + " ORDER BY s.last_message_at DESC, s.id LIMIT ?2)";
    } else {
        sql += "t.account_id = ?1" + keyset("t") +
               " AND EXISTS (SELECT 1 FROM thread_labels l WHERE l.account_id = t.account_id AND l.thread_id = t.id AND "
               "l.label_id = ?5)";
        if (label.starts_with("CATEGORY_"))
            sql += " AND EXISTS (SELECT 1 FROM thread_labels i WHERE i.account_id = t.account_id AND i.thread_id = t.id "
                   "AND i.label_id = 'INBOX')";
    }
    return sql + " ORDER BY t.last_message_at DESC, t.id LIMIT ?2";
}

// Steps a prepared statement and touches every column as SQLite hands it out.
[[gnu::noinline]] std::size_t read_bare(cs::Statement& st) {
    sqlite3_stmt* raw = st.raw();
    std::size_t rows = 0, bytes = 0;
    while (sqlite3_step(raw) == SQLITE_ROW) {
        ++rows;
        for (int c = 0; c < sqlite3_column_count(raw); ++c) {
            if (sqlite3_column_type(raw, c) == SQLITE_INTEGER) bytes += static_cast<std::size_t>(sqlite3_column_int64(raw, c));
            else if (sqlite3_column_text(raw, c)) bytes += static_cast<std::size_t>(sqlite3_column_bytes(raw, c));
        }
    }
    sqlite3_reset(raw);
    benchmark::DoNotOptimize(bytes);
    return rows;
}

// ---- Search as it was answered before the short-term index -------------------

// The earlier statements for a phrase without "from:": terms of three
// characters or more through the trigram index over both accounts, shorter
// ones by LIKE over the newest threads and then over every message of the
// account; labels one query per row.
std::vector<cs::threads::ThreadSummary> search_before(cs::Connection& conn, const std::string& phrase) {
    std::vector<cs::threads::ThreadSummary> out;
    std::size_t chars = 0;
    for (unsigned char b : phrase) chars += (b & 0xC0) != 0x80 ? 1 : 0;
    const std::string cols(cs::threads::kSummaryColumns);
    const std::string order = " ORDER BY t.last_message_at DESC LIMIT ?3";  // after the one phrase value
    auto run = [&](const std::string& sql, const std::vector<std::string>& values, std::optional<std::int64_t> cut) {
        out.clear();
        auto st = conn.prepare(sql);
        if (!st) std::abort();
        bound(st->bind(1, kAccount));
        int i = 2;
        for (const auto& v : values) bound(st->bind(i++, v));
        bound(st->bind(i++, 50));
        if (cut) bound(st->bind(i, *cut));
        while (st->step().value()) out.push_back(cs::threads::read_summary(*st).value());
    };
    if (chars >= 3) {
        const std::string expr = cs::fts::fts_literal(phrase);
        auto count = conn.prepare("SELECT COUNT(*) FROM (SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 "
                                  "LIMIT ?2)");
        bound(count->bind(1, expr));
        bound(count->bind(2, 2001));
        if (!count->one()) std::abort();
        if (count->int64(0).value() <= 2000) {
            run("SELECT DISTINCT " + cols +
                    " FROM messages_fts f CROSS JOIN messages m ON m.rowid = f.rowid CROSS JOIN threads t ON "
                    "t.account_id = m.account_id AND t.id = m.thread_id WHERE m.account_id = ?1 AND f.messages_fts "
                    "MATCH ?2" + order,
                {expr}, std::nullopt);
        } else {
            const std::string probe =
                chars == 3 ? " AND EXISTS (SELECT 1 FROM messages_fts p WHERE p.messages_fts MATCH ?2 AND p.rowid = m.rowid)"
                           : " AND m.rowid IN (SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?2)";
            run("SELECT " + cols + " FROM threads t WHERE t.account_id = ?1 AND EXISTS (SELECT 1 FROM messages m "
                    "WHERE m.account_id = t.account_id AND m.thread_id = t.id" + probe + ")" + order,
                {expr}, std::nullopt);
        }
    } else {
        const std::string like = cs::fts::like_contains(phrase);
        const std::string cond = " AND (IFNULL(m.subject, '') LIKE ?2 ESCAPE '\\' OR IFNULL(m.from_name, '') LIKE ?3 "
                                 "ESCAPE '\\' OR IFNULL(m.from_email, '') LIKE ?4 ESCAPE '\\' OR "
                                 "IFNULL(m.body_text, '') LIKE ?5 ESCAPE '\\')";
        auto cut = conn.prepare("SELECT MIN(last_message_at) FROM (SELECT last_message_at FROM threads WHERE "
                                "account_id = ?1 ORDER BY last_message_at DESC LIMIT 3000)");
        bound(cut->bind(1, kAccount));
        if (!cut->one()) std::abort();
        const std::int64_t newest = cut->int64(0).value();
        run("SELECT " + cols + " FROM threads t WHERE t.account_id = ?1 AND t.last_message_at >= ?7 AND EXISTS "
                "(SELECT 1 FROM messages m WHERE m.account_id = t.account_id AND m.thread_id = t.id" + cond + ")" +
                " ORDER BY t.last_message_at DESC LIMIT ?6",
            {like, like, like, like}, newest);
        if (out.size() < 50)
            run("SELECT DISTINCT " + cols + " FROM threads t JOIN messages m ON m.account_id = t.account_id AND "
                    "m.thread_id = t.id WHERE t.account_id = ?1" + cond + " ORDER BY t.last_message_at DESC LIMIT ?6",
                {like, like, like, like}, std::nullopt);
    }
    if (!cs::threads::fill_thread_labels(conn, kAccount, out)) std::abort();
    return out;
}

// ---- notmuch, as a baseline binary -------------------------------------------

extern "C" char** environ;

// Runs notmuch with `args` under the given config; its standard output is
// read and its lines counted. Returns the lines, or -1 when it failed.
long run_notmuch(const std::filesystem::path& config, const std::vector<std::string>& args, double* seconds) {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("NOTMUCH_CONFIG=")) env_text.emplace_back(*e);
    env_text.push_back("NOTMUCH_CONFIG=" + config.string());
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<std::string> argv_text = {"notmuch"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "notmuch", &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    long lines = 0;
    char buf[65536];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) lines += std::count(buf, buf + n, '\n');
    ::close(out[0]);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    if (seconds) *seconds = seconds_since(start);
    return lines;
}

std::string rfc2822_date(std::int64_t ms) {
    const time_t t = static_cast<time_t>(ms / 1000);
    tm parts{};
    gmtime_r(&t, &parts);
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char out[64];
    std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[parts.tm_wday], parts.tm_mday,
                  months[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return out;
}

// The generated store's messages as a maildir indexed by notmuch, built
// once (markers record each finished step); returns the notmuch config.
const std::filesystem::path& notmuch_config() {
    static const std::filesystem::path config = [] {
        const char* base = std::getenv("QUILLORY_BENCH_DIR");
        const auto dir = std::filesystem::path(base ? base : "/tmp") /
                         ("quillory-notmuch-v" + std::to_string(test::kMailStoreGeneratorVersion));
        const auto mail = dir / "mail";
        const auto cfg = dir / "notmuch-config";
        std::filesystem::create_directories(dir);
        if (!std::filesystem::exists(dir / "exported")) {
            std::filesystem::remove_all(mail);
            auto& conn = warm_connection();
            auto st = conn.prepare(
                "SELECT account_id, id, thread_id, internal_date, IFNULL(from_name, ''), IFNULL(from_email, ''), "
                "IFNULL(subject, ''), IFNULL(body_text, '') FROM messages ORDER BY account_id, thread_id, "
                "internal_date, id");
            if (!st) std::abort();
            std::string account_of_thread, thread, first;
            std::size_t written = 0;
            while (st->step().value()) {
                const std::string account = st->text_or(0), id = st->text_or(1), tid = st->text_or(2);
                if (tid != thread || account != account_of_thread) {
                    thread = tid;
                    account_of_thread = account;
                    first = id;
                }
                const std::string folder = account.substr(0, account.find('@'));
                const auto cur = mail / folder / ("b" + std::to_string(std::hash<std::string>{}(tid) % 64)) / "cur";
                if (written % 10000 == 0 || !std::filesystem::exists(cur)) {
                    std::filesystem::create_directories(cur);
                    std::filesystem::create_directories(cur.parent_path() / "new");
                    std::filesystem::create_directories(cur.parent_path() / "tmp");
                }
                std::string text = "From: \"" + st->text_or(4) + "\" <" + st->text_or(5) + ">\r\nTo: " + account +
                                   "\r\nSubject: " + st->text_or(6) + "\r\nDate: " +
                                   rfc2822_date(st->int64(3).value()) + "\r\nMessage-ID: <" + id +
                                   "@generated.invalid>\r\n";
                if (id != first) text += "In-Reply-To: <" + first + "@generated.invalid>\r\nReferences: <" + first +
                                         "@generated.invalid>\r\n";
                text += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                        "Content-Transfer-Encoding: 8bit\r\n\r\n" + st->text_or(7) + "\r\n";
                std::ofstream(cur / (id + ":2,S"), std::ios::binary) << text;
                ++written;
            }
            std::ofstream(dir / "exported") << written << "\n";
        }
        if (!std::filesystem::exists(dir / "indexed")) {
            std::ofstream(cfg) << "[database]\npath=" << mail.string()
                               << "\n\n[user]\nname=Bench\nprimary_email=acct0@example.com\n\n[new]\ntags=inbox;\n"
                                  "ignore=\n\n[search]\nexclude_tags=\n\n[maildir]\nsynchronize_flags=false\n";
            double took = 0;
            if (run_notmuch(cfg, {"new", "--quiet"}, &took) < 0) {
                std::fprintf(stderr, "notmuch new failed\n");
                std::abort();
            }
            std::ofstream(dir / "indexed") << took << " s\n";
        }
        return cfg;
    }();
    return config;
}

// ---- The short-term index: its size and what it costs a write ---------------

double table_mib(cs::Connection& conn, const std::string& prefix) {
    auto st = conn.prepare("SELECT COALESCE(SUM(pgsize), 0) FROM dbstat WHERE name GLOB ?1");
    if (!st) std::abort();
    bound(st->bind(1, prefix + "*"));
    if (!st->one()) std::abort();
    return static_cast<double>(st->int64(0).value()) / 1048576.0;
}

void BM_ShortTermIndexSize(benchmark::State& state) {
    auto& conn = warm_connection();
    double short_mib = 0, trigram_mib = 0;
    for (auto _ : state) {
        short_mib = table_mib(conn, "messages_short_");
        trigram_mib = table_mib(conn, "messages_fts_");
    }
    state.counters["short_MiB"] = short_mib;
    state.counters["trigram_MiB"] = trigram_mib;
    state.counters["short_to_trigram"] = short_mib / trigram_mib;
}

struct MessageText {
    std::string subject, from_name, from_email, body;
};

// Real-looking messages: a slice of the generated store's own.
const std::vector<MessageText>& sample_messages() {
    static const std::vector<MessageText> rows = [] {
        std::vector<MessageText> out;
        auto st = warm_connection().prepare(
            "SELECT subject, from_name, from_email, body_text FROM messages WHERE rowid % 50 = 7 LIMIT 3000");
        while (st->step().value())
            out.push_back({st->text_or(0), st->text_or(1), st->text_or(2), st->text_or(3)});
        return out;
    }();
    return rows;
}

// Inserting messages into a fresh store in one transaction, as synchronisation
// does, with and without the short-term index's triggers, and without what
// search reads of senders (the index of a thread's senders, the triggers of
// the table of thread times by sender); all pay for the trigram index.
// Reports the time per message and the sizes the two full-text indexes reach
// when filled message by message.
void BM_InsertMessages(benchmark::State& state, bool short_terms, bool sender_indexes) {
    const auto& rows = sample_messages();
    double total = 0, short_mib = 0, trigram_mib = 0;
    for (auto _ : state) {
        char dir[] = "/tmp/quillory-insert-bench-XXXXXX";
        if (!::mkdtemp(dir)) std::abort();
        {
            auto pool = cs::open_pool(std::filesystem::path(dir) / "mail.db", cs::PoolOptions{.max_size = 1});
            if (!pool) std::abort();
            auto conn = pool->get();
            if (!short_terms &&
                !(*conn)->exec("DROP TRIGGER messages_short_ai; DROP TRIGGER messages_short_ad; "
                               "DROP TRIGGER messages_short_au"))
                std::abort();
            if (!sender_indexes &&
                !(*conn)->exec("DROP INDEX idx_messages_thread_sender; DROP TRIGGER sender_threads_message_ai; "
                               "DROP TRIGGER sender_threads_message_ad; DROP TRIGGER sender_threads_message_au"))
                std::abort();
            const auto t = Clock::now();
            {
                auto tx = cs::Transaction::immediate(**conn);
                auto st = (*conn)->prepare("INSERT INTO messages (account_id, id, thread_id, internal_date, subject, "
                                           "from_name, from_email, body_text) VALUES ('a@x', ?1, ?1, 1, ?2, ?3, ?4, ?5)");
                for (std::size_t i = 0; i < rows.size(); ++i) {
                    bound(st->bind_all("m" + std::to_string(i), rows[i].subject, rows[i].from_name, rows[i].from_email,
                                 rows[i].body));
                    if (!st->run()) std::abort();
                    st->reset();
                }
                if (!tx->commit()) std::abort();
            }
            const double one = seconds_since(t);
            state.SetIterationTime(one);
            total += one;
            short_mib = table_mib(**conn, "messages_short_");
            trigram_mib = table_mib(**conn, "messages_fts_");
        }
        std::filesystem::remove_all(dir);
    }
    state.counters["messages"] = static_cast<double>(rows.size());
    state.counters["us_per_message"] =
        total * 1e6 / static_cast<double>(state.iterations()) / static_cast<double>(rows.size());
    state.counters["short_MiB"] = short_mib;
    state.counters["trigram_MiB"] = trigram_mib;
}
BENCHMARK(BM_ShortTermIndexSize)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_InsertMessages, with_short_term_index, true, true)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_InsertMessages, without_short_term_index, false, true)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_InsertMessages, without_sender_indexes, true, false)->UseManualTime()->Unit(benchmark::kMillisecond);

// A synchronisation's write of threads through the metadata path into a
// fresh store: 2,000 threads of three messages from two senders, then each
// again with a fourth, newer message (the thread's time moves), each pass in
// one transaction as a sync writes them; with the table of thread times by
// sender kept by its triggers, and as the schema before it (no triggers; the
// index of senders on messages, which the table's index replaced). Reports the
// time per thread written, wall and this thread's CPU (steadier on a busy
// machine).
gt::Thread written_thread(std::size_t n, int messages) {
    gt::Thread t;
    t.id = "w" + std::to_string(n);
    for (int k = 0; k < messages; ++k) {
        gt::Message m;
        m.id = t.id + "-" + std::to_string(k);
        m.thread_id = t.id;
        m.label_ids = {"INBOX", "UNREAD"};
        m.snippet = "snippet " + std::to_string(k);
        m.internal_date = std::to_string(1'700'000'000'000 + static_cast<std::int64_t>(n) * 60'000 + k * 1000);
        gt::Part part;
        part.mime_type = "text/plain";
        const std::size_t sender = k % 2 ? n % 50 : 50 + n % 350;
        part.headers = {{"From", "Sender <s" + std::to_string(sender) + "@example.org>"},
                        {"To", "a@x"},
                        {"Subject", "Thread " + std::to_string(n)}};
        m.payload = std::move(part);
        t.messages.push_back(std::move(m));
    }
    return t;
}

double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_WriteThreads(benchmark::State& state, bool sender_threads) {
    // The schema before the table, on a store of this one.
    constexpr const char* kBefore =
        "DROP TRIGGER sender_threads_message_ai; DROP TRIGGER sender_threads_message_ad; "
        "DROP TRIGGER sender_threads_message_au; DROP TRIGGER sender_threads_thread_ai; "
        "DROP TRIGGER sender_threads_thread_time; DROP TRIGGER sender_threads_thread_key; "
        "DROP TRIGGER sender_threads_thread_ad; "
        "CREATE INDEX idx_messages_sender ON messages (account_id, from_email, thread_id)";
    constexpr std::size_t kThreads = 2'000;
    std::vector<gt::Thread> first, again;
    for (std::size_t n = 0; n < kThreads; ++n) {
        first.push_back(written_thread(n, 3));
        again.push_back(written_thread(n, 4));
    }
    double total = 0, cpu = 0;
    for (auto _ : state) {
        char dir[] = "/tmp/quillory-write-bench-XXXXXX";
        if (!::mkdtemp(dir)) std::abort();
        {
            auto pool = cs::open_pool(std::filesystem::path(dir) / "mail.db", cs::PoolOptions{.max_size = 1});
            if (!pool) std::abort();
            auto conn = pool->get();
            if (!conn) std::abort();
            if (!sender_threads && !(*conn)->exec(kBefore)) std::abort();
            const auto t = Clock::now();
            const double cpu_start = thread_cpu_seconds();
            for (const auto* pass : {&first, &again}) {
                auto tx = cs::Transaction::immediate(**conn);
                if (!tx) std::abort();
                for (const auto& thread : *pass)
                    if (!cs::threads::upsert_thread_from_metadata_in_transaction(*tx, "a@x", thread)) std::abort();
                if (!tx->commit()) std::abort();
            }
            const double one = seconds_since(t);
            cpu += thread_cpu_seconds() - cpu_start;
            state.SetIterationTime(one);
            total += one;
        }
        std::filesystem::remove_all(dir);
    }
    const double writes = static_cast<double>(state.iterations()) * static_cast<double>(2 * kThreads);
    state.counters["us_per_thread"] = total * 1e6 / writes;
    state.counters["cpu_us_per_thread"] = cpu * 1e6 / writes;
}
BENCHMARK_CAPTURE(BM_WriteThreads, with_sender_threads, true)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteThreads, schema_before, false)->UseManualTime()->Unit(benchmark::kMillisecond);

// What each statement of a search costs, summed by the kind of work it
// does (told by its text; the first kind whose mark it holds).
class StepLog {
public:
    explicit StepLog(cs::Connection& conn) : conn_(conn) {
        sqlite3_trace_v2(conn_.raw(), SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, &StepLog::heard, this);
    }
    ~StepLog() { sqlite3_trace_v2(conn_.raw(), 0, nullptr, nullptr); }
    StepLog(const StepLog&) = delete;
    StepLog& operator=(const StepLog&) = delete;

    void report(benchmark::State& state, double total_seconds) const {
        const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
        double inside = 0;
        for (std::size_t k = 0; k < std::size(kKinds); ++k) {
            inside += ns_[k];
            if (count_[k] == 0) continue;
            const std::string name = kKinds[k].name;
            state.counters[name + "_ms"] = ns_[k] / 1e6 / n;
            state.counters[name + "_steps"] = static_cast<double>(steps_[k]) / n;
            state.counters[name + "_runs"] = static_cast<double>(count_[k]) / n;
            if (reprepared_[k] > 0) state.counters[name + "_reprepared"] = static_cast<double>(reprepared_[k]) / n;
        }
        state.counters["outside_ms"] = (total_seconds * 1e9 - inside) / 1e6 / n;
    }

private:
    struct Kind {
        const char* name;
        const char* mark;
    };
    static constexpr Kind kKinds[] = {
        {"senders", "INSERT INTO temp.search_senders"},
        {"sender_count", "COUNT(*) FROM (SELECT 1 FROM temp.search_senders"},
        {"index_rows", "INSERT INTO temp.search_rows"},
        {"sender_window", "FROM sender_threads INDEXED BY idx_sender_threads_recent WHERE account_id = ?1 AND "
                          "from_email = ?2"},
        {"window_put", "INSERT INTO temp.search_threads"},
        {"sender_test", "FROM temp.search_threads h"},
        {"newest_cut", "LIMIT 1 OFFSET"},
        {"newest_walk", "idx_threads_recent_id"},
        {"from_index", "temp.search_rows x"},
        {"account_rows", "ORDER BY rowid DESC LIMIT 1"},
        {"other", ""},
    };

    // SQLite's own profile time counts whole milliseconds: each statement
    // is timed here from its first step (a trigger's program is announced
    // as a comment; it is not a statement) to its end.
    static int heard(unsigned type, void* self, void* p, void* x) {
        auto* log = static_cast<StepLog*>(self);
        auto* stmt = static_cast<sqlite3_stmt*>(p);
        if (type == SQLITE_TRACE_STMT) {
            if (!std::string_view(static_cast<const char*>(x)).starts_with("--")) log->started_[stmt] = Clock::now();
            return 0;
        }
        const auto started = log->started_.find(stmt);
        if (started == log->started_.end()) return 0;
        const std::string_view sql = sqlite3_sql(stmt) ? sqlite3_sql(stmt) : "";
        std::size_t k = 0;
        while (sql.find(kKinds[k].mark) == std::string_view::npos) ++k;
        log->ns_[k] += seconds_since(started->second) * 1e9;
        log->started_.erase(started);
        log->steps_[k] += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
        log->reprepared_[k] += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 1);
        ++log->count_[k];
        return 0;
    }

    cs::Connection& conn_;
    double ns_[std::size(kKinds)] = {};
    std::int64_t steps_[std::size(kKinds)] = {};
    std::int64_t count_[std::size(kKinds)] = {};
    std::int64_t reprepared_[std::size(kKinds)] = {};
    std::map<sqlite3_stmt*, Clock::time_point> started_;
};

void register_all() {
    // Searches beside the statements that answered them before.
    const std::vector<std::pair<std::string, std::string>> compared = {
        {"rare_ja2", test::kRareShortJapaneseWord}, {"ja2", test::kShortJapaneseWord},
        {"nohit_ascii2", "qz"},                     {"nohit_ja2", "丼鰻"},
        {"ascii2", "ab"},                           {"one_char_rare", "鰻"},
        {"one_char_common", "の"},                  {"common_word", "invoice"},
        {"rare3", test::kRareWord},                 {"common3", "the"},
        {"meeting", "meeting"},                     {"two_words", "invoice for"},
    };
    for (const auto& [tag, phrase] : compared) {
        const std::string name = "SearchVsBefore/" + tag;
        benchmark::RegisterBenchmark(name.c_str(), [phrase = phrase](benchmark::State& state) {
            auto& conn = warm_connection();
            run_against(
                state,
                [&] {
                    auto rows = cs::fts::search_local(conn, kAccount, phrase, 50);
                    if (!rows) std::abort();
                    return rows->size();
                },
                [&] { return search_before(conn, phrase).size(); });
        })->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
    }

    // Searches beside notmuch's: each query alternately through search_local
    // and one `notmuch search` run, restricted to the account's folder or
    // over all mail (both timed; the faster is the baseline).
    const std::vector<std::tuple<std::string, std::string, std::string>> against_notmuch = {
        {"invoice", "invoice", "invoice"},
        {"meeting", "meeting", "meeting"},
        {"two_words", "invoice for", "\"invoice for\""},
    };
    for (const auto& [tag, phrase, terms] : against_notmuch) {
        const std::string name = "SearchVsNotmuch/" + tag;
        benchmark::RegisterBenchmark(name.c_str(), [phrase = phrase, terms = terms](benchmark::State& state) {
            const auto& cfg = notmuch_config();
            auto& conn = warm_connection();
            const std::string folder = kAccount.substr(0, kAccount.find('@'));
            const std::vector<std::string> in_folder = {"search", "--sort=newest-first", "--limit=50",
                                                        "path:" + folder + "/**", "and", terms};
            const std::vector<std::string> everywhere = {"search", "--sort=newest-first", "--limit=50", terms};
            double ours = 0, theirs_folder = 0, theirs_all = 0, startup = 0;
            long rows = 0, lines_folder = 0, lines_all = 0;
            // Both warm: the store's pages in the connection's cache, notmuch's in the system's.
            if (!cs::fts::search_local(conn, kAccount, phrase, 50) || run_notmuch(cfg, in_folder, nullptr) < 0 ||
                run_notmuch(cfg, everywhere, nullptr) < 0)
                std::abort();
            for (auto _ : state) {
                const auto t = Clock::now();
                auto r = cs::fts::search_local(conn, kAccount, phrase, 50);
                const double one = seconds_since(t);
                if (!r) std::abort();
                rows = static_cast<long>(r->size());
                double a = 0, b = 0, c = 0;
                lines_folder = run_notmuch(cfg, in_folder, &a);
                lines_all = run_notmuch(cfg, everywhere, &b);
                if (lines_folder < 0 || lines_all < 0 ||
                    run_notmuch(cfg, {"count", "id:none@generated.invalid"}, &c) < 0)
                    std::abort();
                state.SetIterationTime(one);
                ours += one;
                theirs_folder += a;
                theirs_all += b;
                startup += c;
            }
            const double n = static_cast<double>(state.iterations());
            state.counters["rows"] = static_cast<double>(rows);
            state.counters["notmuch_rows_folder"] = static_cast<double>(lines_folder);
            state.counters["notmuch_rows_all"] = static_cast<double>(lines_all);
            state.counters["notmuch_folder_ms"] = theirs_folder * 1000.0 / n;
            state.counters["notmuch_all_ms"] = theirs_all * 1000.0 / n;
            state.counters["notmuch_startup_ms"] = startup * 1000.0 / n;
            state.counters["ratio"] = ours / std::min(theirs_folder, theirs_all);
            // Against notmuch's search alone, its process start (a count of
            // an id that is not there) taken off.
            state.counters["ratio_past_startup"] = ours / (std::min(theirs_folder, theirs_all) - startup);
        })->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
    }

    // One page of every label kind beside its bare statement.
    const std::vector<std::tuple<std::string, bool, std::vector<int>>> bare_lists = {
        {"INBOX", false, {1, 10, 100}},      {"Label_2", true, {1, 10}},  {test::kSparseLabel, true, {1}},
        {"CATEGORY_PROMOTIONS", false, {1, 10, 100}}, {"ALL", false, {1, 10, 100}},
    };
    for (const auto& [label, label_first, pages] : bare_lists) {
        for (int page : pages) {
            const std::string name = "ListThreadsVsBare/" + label + "/page" + std::to_string(page);
            benchmark::RegisterBenchmark(name.c_str(), [label = label, label_first = label_first,
                                                        page](benchmark::State& state) {
                const auto cursor = cursor_before_page(label, page);
                auto& conn = warm_connection();
                auto bare = conn.prepare(bare_list_sql(label, label_first, cursor.has_value()));
                if (!bare) std::abort();
                bound(bare->bind(1, kAccount));
                bound(bare->bind(2, 50));
                if (cursor) {
                    const auto& c = std::get<cs::threads::ThreadCursor>(*cursor);
                    bound(bare->bind(3, c.last_message_at));
                    bound(bare->bind(4, c.thread_id));
                }
                if (label != "ALL") bound(bare->bind(5, label));
                run_against(
                    state,
                    [&] {
                        auto rows = cs::threads::list_threads(conn, kAccount, label, cursor, 50);
                        if (!rows) std::abort();
                        return rows->size();
                    },
                    [&] { return read_bare(*bare); });
            })->UseManualTime()->Unit(benchmark::kMillisecond);
        }
    }

    // Label_2 holds about 1% of threads, Label_27 about 0.15% (fewer than ten pages).
    const std::vector<std::pair<std::string, std::vector<int>>> lists = {
        {"INBOX", {1, 10}}, {"Label_2", {1, 10}}, {test::kSparseLabel, {1}},
        {"CATEGORY_PROMOTIONS", {1, 10}}, {"ALL", {1, 10}},
    };
    for (const auto& [label, pages] : lists) {
        for (int page : pages) {
            for (bool cold : {false, true}) {
                const std::string name =
                    "ListThreads/" + label + "/page" + std::to_string(page) + (cold ? "/cold" : "/warm");
                benchmark::RegisterBenchmark(name.c_str(), [label, page, cold](benchmark::State& state) {
                    const auto cursor = cursor_before_page(label, page);
                    run_timed(state, cold, [&](cs::Connection& c) {
                        auto rows = cs::threads::list_threads(c, kAccount, label, cursor, 50);
                        if (!rows) std::abort();
                        return rows->size();
                    });
                })->Unit(benchmark::kMillisecond);
            }
        }
    }
    const std::vector<std::pair<std::string, std::string>> searches = {
        {"rare3", test::kRareWord},
        {"common3", "the"},
        {"ja2", test::kShortJapaneseWord},
        {"rare_ja2", test::kRareShortJapaneseWord},
        {"ascii_word", "invoice"},
        {"meeting", "meeting"},
        {"two_words", "invoice for"},
        {"rare_ascii_word", test::kRareAsciiWord},
        {"from", "from:tanaka"},
        {"from_and_word", "from:tanaka 会議"},
        // A sender's address, a sender's name part, with and without a word.
        {"from_address", "from:tanaka.taro@example.co.jp"},
        {"from_name", "from:james.smith"},
        {"from_address_and_word", "from:tanaka.taro@example.co.jp 会議"},
        {"from_name_and_word", "from:james.smith meeting"},
        {"from_name_and_common_word", "from:james.smith invoice"},
        {"from_name_and_rare_word", "from:james.smith " + std::string(test::kRareAsciiWord)},
        {"from_name_and_ja2", "from:tanaka.taro 会議"},
        {"from_name_and_common_ja2", "from:tanaka.taro " + std::string(test::kShortJapaneseWord)},
        {"from_surname_and_word", "from:tanaka meeting"},
    };
    // Every search at three sizes of the store (warm): how its time grows
    // with the threads around the matches.
    for (const auto& [tag, query] : searches) {
        for (int threads : {1'000, 10'000, 100'000}) {
            const std::string name = "SearchGrowth/" + tag + "/" + std::to_string(threads);
            benchmark::RegisterBenchmark(name.c_str(), [query, threads](benchmark::State& state) {
                auto& conn = sized_connection(threads);
                std::size_t rows = 0;
                for (auto _ : state) {
                    auto r = cs::fts::search_local(conn, kAccount, query, 50);
                    if (!r) std::abort();
                    rows = r->size();
                }
                state.counters["rows"] = static_cast<double>(rows);
            })->Unit(benchmark::kMillisecond);
        }
    }
    // The same searches split by statement: each statement's time (from
    // SQLite's profile of it, reading its rows included) and virtual machine
    // steps per search, by what it does; "outside_ms" is the search's time
    // spent between statements.
    for (const auto& [tag, query] : searches) {
        for (int threads : {1'000, 10'000, 100'000}) {
            const std::string name = "SearchSteps/" + tag + "/" + std::to_string(threads);
            benchmark::RegisterBenchmark(name.c_str(), [query, threads](benchmark::State& state) {
                auto& conn = sized_connection(threads);
                StepLog log(conn);
                std::size_t rows = 0;
                double total = 0;
                for (auto _ : state) {
                    const auto t = Clock::now();
                    auto r = cs::fts::search_local(conn, kAccount, query, 50);
                    total += seconds_since(t);
                    if (!r) std::abort();
                    rows = r->size();
                }
                log.report(state, total);
                state.counters["rows"] = static_cast<double>(rows);
            })->Unit(benchmark::kMillisecond);
        }
    }
    for (const auto& [tag, query] : searches) {
        for (bool cold : {false, true}) {
            const std::string name = "SearchLocal/" + tag + (cold ? "/cold" : "/warm");
            benchmark::RegisterBenchmark(name.c_str(), [query, cold](benchmark::State& state) {
                run_timed(state, cold, [&](cs::Connection& c) {
                    auto rows = cs::fts::search_local(c, kAccount, query, 50);
                    if (!rows) std::abort();
                    return rows->size();
                });
            })->Unit(benchmark::kMillisecond);
        }
    }
}

// A sparse label's first page as the store grows: stores of 1,000, 10,000
// and 100,000 threads (generated and cached like the main one). The
// generator's rarest label is on a fixed share of the threads, so its page
// only fills at the largest size; labels planted on exactly 60 and 2,100
// threads, spread over each store, fill the page at every size and show what
// each plan costs once the page is the same. The planted rows are written in a
// transaction that is rolled back at the end: the cached stores never change.
constexpr std::pair<const char*, std::int64_t> kPlanted[] = {{"Planted_60", 60}, {"Planted_2100", 2100}};

struct SizedStore {
    cs::Connection conn;
    std::optional<cs::Transaction> planted;
};

SizedStore& sized_store(int threads) {
    static std::map<int, std::unique_ptr<SizedStore>> stores;
    auto& slot = stores[threads];
    if (!slot) {
        // A connection of its own: the planted rows' transaction stays open.
        const test::MailStoreShape shape{.threads = threads, .messages = 3 * threads};
        slot = std::make_unique<SizedStore>(SizedStore{open_connection(generated_store(shape)), std::nullopt});
        auto tx = cs::Transaction::immediate(slot->conn);
        if (!tx) std::abort();
        slot->planted.emplace(std::move(*tx));
        // Every n-th thread of the account by its place in the table: 60 in
        // all, and 2,100 (just over what is listed from the label's rows, so
        // the recency index is walked until the page is full).
        auto n = slot->conn.prepare("SELECT COUNT(*) FROM threads WHERE account_id = ?1");
        if (!n || !n->bind_all(kAccount) || !n->one()) std::abort();
        const std::int64_t threads_in = n->int_or(0, 0);
        for (const auto& [label, count] : kPlanted) {
            const std::int64_t every = std::max<std::int64_t>(1, threads_in / count);
            if (!slot->conn.execute("INSERT INTO thread_labels (account_id, thread_id, label_id) SELECT account_id, id, "
                                    "?3 FROM (SELECT account_id, id, row_number() OVER (ORDER BY rowid) AS k "
                                    "FROM threads WHERE account_id = ?1) WHERE k % ?2 = 0 LIMIT ?4",
                                    kAccount, every, label, count))
                std::abort();
        }
    }
    return *slot;
}

void register_sparse_growth() {
    for (const char* label : {test::kSparseLabel, kPlanted[0].first, kPlanted[1].first}) {
        for (int threads : {1'000, 10'000, 100'000}) {
            const std::string name = std::string("SparseLabelPage/") + label + "/threads:" + std::to_string(threads);
            benchmark::RegisterBenchmark(name.c_str(), [label, threads](benchmark::State& state) {
                auto& store = sized_store(threads);
                std::size_t rows = 0;
                for (auto _ : state) {
                    auto page = cs::threads::list_threads(store.conn, kAccount, label, std::nullopt, 50);
                    if (!page) std::abort();
                    rows = page->size();
                }
                auto n = store.conn.prepare(
                    "SELECT COUNT(*) FROM thread_labels WHERE account_id = ?1 AND label_id = ?2");
                if (!n || !n->bind_all(kAccount, label) || !n->one()) std::abort();
                state.counters["rows"] = static_cast<double>(rows);
                state.counters["labelled"] = static_cast<double>(n->int_or(0, 0));
            })->Unit(benchmark::kMillisecond);
        }
    }
}

const int kRegistered = (register_all(), register_sparse_growth(), 0);

}  // namespace
