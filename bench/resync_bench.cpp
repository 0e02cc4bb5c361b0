// The write transaction of the full re-synchronisation over a store of
// 10,000 and of 100,000 threads (three messages each) of which 1 % are no
// longer on Gmail, from metadata prepared in memory. User actions wait on
// this transaction (an enqueue gives up after the 5 s busy time-out).
// Each iteration works on a fresh copy of a prepared store in a temporary
// directory (QUILLORY_BENCH_DIR, else /tmp).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "core/records/types.h"
#include "core/store/accounts.h"
#include "core/store/mail_db.h"
#include "core/store/mail_db_internal.h"
#include "store_checks.h"
#include "core/store/thread_metadata.h"
#include "core/sync/full_sync.h"
#include "core/sync/full_sync_internal.h"

namespace {

namespace cs = core::store;
namespace gt = core::records::types;

using bench::die;
using bench::ok;

constexpr std::string_view kAccount = "bench@example.com";
// A fixed time in milliseconds, later than the dates make_thread() gives: the last message of
// thread 100,999 is at 1,706,059,942,000.
constexpr std::int64_t kNow = 1'800'000'000'000;

// Depends on n alone, so the same number gives the same thread in each run.
gt::Thread make_thread(std::size_t n) {
    gt::Thread t;
    char id[24];
    // Three fixed characters and 13 hex digits make 16, which fits the buffer with its terminator.
    // Thread 255 ends in 0ff.
    std::snprintf(id, sizeof id, "18d%013zx", n);
    t.id = id;
    t.history_id = std::to_string(5000 + n);
    for (int k = 0; k < 3; ++k) {
        gt::Message m;
        m.id = t.id + "-" + std::to_string(k);
        m.thread_id = t.id;
        m.label_ids = {"INBOX", "CATEGORY_PERSONAL"};
        if (n % 3 == 0) m.label_ids.push_back("UNREAD");
        // The remainder stays within 0 to 4, the user labels that labels() defines. Thread 51
        // divides by both 3 and 17, so its messages carry UNREAD and Label_1 besides the two
        // common labels.
        if (n % 17 == 0) m.label_ids.push_back("Label_" + std::to_string(n % 5));
        m.snippet = "Snippet of message " + std::to_string(k) + " in thread " + std::to_string(n);
        m.history_id = t.history_id;
        // Threads lie a minute apart and their messages a second apart, so dates of different
        // threads never overlap: the last message of thread 1 is at 1,700,000,062,000.
        m.internal_date = std::to_string(1'700'000'000'000 + static_cast<std::int64_t>(n) * 60'000 + k * 1000);
        m.size_estimate = 4000;
        gt::Part p;
        p.mime_type = "text/plain";
        p.headers = {{"From", "Sender " + std::to_string(n % 400) + " <s" + std::to_string(n % 400) + "@example.org>"},
                     {"To", std::string(kAccount)},
                     {"Subject", "Thread number " + std::to_string(n)},
                     {"Date", "Tue, 14 Nov 2023 10:00:00 +0000"}};
        m.payload = std::move(p);
        t.messages.push_back(std::move(m));
    }
    return t;
}

std::vector<gt::Label> labels() {
    std::vector<gt::Label> out;
    for (const char* id : {"INBOX", "UNREAD", "STARRED", "SENT", "DRAFT", "SPAM", "TRASH", "CATEGORY_PERSONAL"})
        out.push_back(gt::Label{id, id, "system", 0, std::nullopt});
    for (int i = 0; i < 5; ++i)
        out.push_back(gt::Label{"Label_" + std::to_string(i), "Label " + std::to_string(i), "user", 0, std::nullopt});
    return out;
}

// A prepared store of `kept` threads plus 1 % stale ones, and the metadata
// of the kept threads as Gmail would send it.
struct Prepared {
    std::filesystem::path dir;
    std::vector<gt::Thread> kept;
};

// The prepared stores, removed when the program ends.
struct Cache {
    // Keyed by the number of kept threads. A map leaves its elements in place when others are
    // added, so the references prepared() hands out stay valid.
    std::map<std::size_t, Prepared> stores;
    ~Cache() {
        // With an error code remove_all reports a failure instead of throwing, and an exception
        // leaving a destructor would end the program.
        std::error_code ec;
        for (const auto& [n, p] : stores) std::filesystem::remove_all(p.dir, ec);
    }
};

// Seeds a store on the first call for a size and returns the same one afterwards, so repeated runs
// of a benchmark pay for it once.
Prepared& prepared(std::size_t kept) {
    static Cache cache;
    if (auto it = cache.stores.find(kept); it != cache.stores.end()) return it->second;
    const char* base = std::getenv("QUILLORY_BENCH_DIR");
    std::string tmpl = (std::filesystem::path(base ? base : "/tmp") / "qy-resync-bench-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so tmpl holds the real
    // directory from here on.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    Prepared p{tmpl, {}};
    {
        // The pool, connection and transaction live only in this block, so they are gone before
        // template.db is copied.
        auto pool = ok(cs::open_pool(p.dir / "template.db"), "pool");
        auto conn = ok(pool.get(), "conn");
        ok(cs::accounts::upsert_account(*conn, kAccount), "account");
        auto tx = ok(cs::Transaction::immediate(*conn), "begin");
        // For 10,000 kept threads this is 100, so 10,100 are seeded.
        const std::size_t stale = kept / 100;
        for (std::size_t n = 0; n < kept + stale; ++n) {
            auto t = make_thread(n);
            ok(cs::threads::upsert_thread_from_metadata_in_transaction(tx, kAccount, t), "seed");
            // The stale threads are the ones with the highest numbers: they are stored but left
            // out of the metadata, so the measured write has to remove them. The move comes after
            // the upsert, which still needs t.
            if (n < kept) p.kept.push_back(std::move(t));
        }
        ok(tx.commit(), "commit");
        // Moves the write-ahead log into the database file and empties it. Only template.db is
        // copied later, so rows left in the log would be missing from the copy.
        ok(conn->exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
    }
    return cache.stores.emplace(kept, std::move(p)).first->second;
}

void BM_FullSyncWrite(benchmark::State& state) {
    const auto kept = static_cast<std::size_t>(state.range(0));
    Prepared& p = prepared(kept);
    const auto all_labels = labels();
    for (auto _ : state) {
        state.PauseTiming();
        // A log left by the previous iteration belongs to the old work.db and must not meet the
        // new copy. Removing a file that does not exist is no error.
        std::filesystem::remove(p.dir / "work.db-wal");
        std::filesystem::remove(p.dir / "work.db-shm");
        std::filesystem::copy_file(p.dir / "template.db", p.dir / "work.db",
                                   std::filesystem::copy_options::overwrite_existing);
        auto conn = ok(cs::Connection::open((p.dir / "work.db").string()), "open");
        ok(cs::init_connection(conn), "init");
        state.ResumeTiming();
        // The only step meant to be timed: copying, opening and checking happen while the timer is
        // paused.
        ok(core::sync::initial::write_full_sync(conn, kAccount, p.kept, all_labels, 9000, kNow), "write");
        state.PauseTiming();
        {
            // Checks that the write did its work: a store seeded with 10,100 threads must hold
            // exactly 10,000 now, or the program aborts. The statement ends with its block, before
            // the connection closes.
            auto check = ok(conn.prepare("SELECT COUNT(*) FROM threads WHERE account_id = ?1"), "count");
            ok(check.bind_all(kAccount), "bind");
            ok(check.one(), "step");
            if (ok(check.int64(0), "read") != static_cast<std::int64_t>(kept)) std::abort();
        }
        state.ResumeTiming();
    }
    state.counters["threads"] = static_cast<double>(kept);
}

// Fixed iteration counts, because each pass copies and rewrites a whole store.
BENCHMARK(BM_FullSyncWrite)->Arg(10'000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullSyncWrite)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
