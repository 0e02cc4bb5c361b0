// Cost of one thread-list page of 50 from a store of 20,000 threads, at the
// top of the list and deep in it (keyset cursor), for each kind of label.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "core/store/mail_db.h"
#include "core/store/threads.h"

namespace {

using namespace core::store;

constexpr int kThreads = 20'000;
constexpr const char* kAccount = "me@example.com";

// Integer division gives three neighbouring threads the same time, so the id must break ties: 0, 1
// and 2 share 1,700,000,000,000, and 3 is one second older.
std::int64_t date_of(int i) { return 1'700'000'000'000 - (i / 3) * 1000; }

struct Store {
    std::filesystem::path dir;
    std::optional<ConnectionPool> pool;

    Store() {
        // mkdtemp overwrites the X's in place, so the path has to sit in a writable string.
        std::string tmpl = (std::filesystem::temp_directory_path() / "thread-list-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        auto p = open_pool(dir / "mail.db");
        if (!p) std::abort();
        pool.emplace(std::move(*p));
        auto conn = pool->get();
        if (!conn) std::abort();
        // One transaction spans all the inserts, sparing a commit for each row.
        auto tx = Transaction::immediate(**conn);
        if (!tx) std::abort();
        for (int i = 0; i < kThreads; ++i) {
            char id[16];
            // 7919 shares no factor with 20,000, so each id comes up once but out of date order: i
            // = 1 gives t07919, i = 3 gives t03757.
            std::snprintf(id, sizeof id, "t%05d", (i * 7919) % kThreads);
            bool ok = (*conn)->execute("INSERT INTO threads (account_id, id, subject, last_message_at, participants)"
                                       " VALUES (?1, ?2, 'subject', ?3, '[]')",
                                       kAccount, id, date_of(i))
                          .has_value();
            ok = ok && (*conn)->execute("INSERT INTO thread_labels VALUES (?1, ?2, 'INBOX')", kAccount, id).has_value();
            // A quarter of the threads, 5,000, also carry this label.
            if (i % 4 == 0)
                ok = ok && (*conn)->execute("INSERT INTO thread_labels VALUES (?1, ?2, 'CATEGORY_SOCIAL')", kAccount, id)
                               .has_value();
            std::string mid = std::string(id) + "-m";
            ok = ok && (*conn)->execute("INSERT INTO messages (account_id, id, thread_id, internal_date)"
                                        " VALUES (?1, ?2, ?3, 0)",
                                        kAccount, mid, id)
                           .has_value();
            if (!ok) std::abort();
        }
        if (!tx->commit()) std::abort();
    }
    ~Store() {
        // The pool goes first, so its database is closed before the directory is deleted.
        pool.reset();
        std::filesystem::remove_all(dir);
    }
};

Store& store() {
    // Built on first use, ahead of the timed loop, then shared by every benchmark here.
    static Store s;
    return s;
}

void BM_ThreadPage(benchmark::State& state, const char* label, bool deep) {
    auto conn = store().pool->get();
    if (!conn) std::abort();
    std::optional<threads::ThreadListCursor> cursor;
    // A position, not a stored row: t00000 belongs to thread 0. About 2,000 threads lie beyond
    // this date, some 500 of them CATEGORY_SOCIAL, enough for a full page.
    if (deep) cursor = threads::ThreadCursor{date_of(kThreads - 2000), "t00000"};
    for (auto _ : state) {
        auto page = threads::list_threads(**conn, kAccount, label, cursor, 50);
        // A short page would time less work than the others.
        if (!page || page->size() != 50) std::abort();
        benchmark::DoNotOptimize(page);
    }
}

BENCHMARK_CAPTURE(BM_ThreadPage, inbox_top, "INBOX", false);
BENCHMARK_CAPTURE(BM_ThreadPage, inbox_deep, "INBOX", true);
BENCHMARK_CAPTURE(BM_ThreadPage, category_top, "CATEGORY_SOCIAL", false);
BENCHMARK_CAPTURE(BM_ThreadPage, category_deep, "CATEGORY_SOCIAL", true);
// No thread_labels row says ALL.
BENCHMARK_CAPTURE(BM_ThreadPage, all_top, "ALL", false);
BENCHMARK_CAPTURE(BM_ThreadPage, all_deep, "ALL", true);

}  // namespace
