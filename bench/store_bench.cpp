// Thread-list pages and local searches on a realistic store (100,000 threads,
// 300,000 messages, two accounts), warm and with a cold SQLite page cache
// (a fresh connection per iteration). The store is generated once into /tmp
// (or $QUILLORY_BENCH_DIR) and reused while the generator version matches.
//
// The "VsBare" cases time a list page beside one hand-written statement that
// returns the same rows with their labels, read column by column without
// building records; the two alternate in one loop on one connection, so the
// printed ratio holds on a busy machine too.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/store/db.h"
#include "core/store/fts.h"
#include "core/store/mail_db.h"
#include "core/store/threads.h"
#include "support/mail_store_generator.h"

namespace {

namespace cs = core::store;

const std::filesystem::path& store_path() {
    static const std::filesystem::path path = [] {
        const char* dir = std::getenv("QUILLORY_BENCH_DIR");
        auto p = test::cached_mail_store(dir ? dir : "/tmp", test::MailStoreShape{});
        if (!p) {
            std::fprintf(stderr, "store generation failed: %s\n", p.error().text().c_str());
            std::abort();
        }
        return *p;
    }();
    return path;
}

cs::Connection open_connection() {
    auto c = cs::Connection::open(store_path().string());
    if (!c || !cs::init_connection(*c)) std::abort();
    return std::move(*c);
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

void register_all() {
    // One page of every label kind beside its bare statement.
    const std::vector<std::tuple<std::string, bool, std::vector<int>>> bare_lists = {
        {"INBOX", false, {1, 10}},      {"Label_2", true, {1, 10}},  {test::kSparseLabel, true, {1}},
        {"CATEGORY_PROMOTIONS", false, {1, 10}}, {"ALL", false, {1, 10}},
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
                bare->bind(1, kAccount).bind(2, 50);
                if (cursor) {
                    const auto& c = std::get<cs::threads::ThreadCursor>(*cursor);
                    bare->bind(3, c.last_message_at).bind(4, c.thread_id);
                }
                if (label != "ALL") bare->bind(5, label);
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
        {"rare_ascii_word", test::kRareAsciiWord},
        {"from", "from:tanaka"},
        {"from_and_word", "from:tanaka 会議"},
    };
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

const int kRegistered = (register_all(), 0);

}  // namespace
