// Cost of the outbox's once-a-second due scan and of the unread overlay a
// label refresh computes, on a queue much longer than usual.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/store/labels.h"
#include "core/store/labels_internal.h"
#include "core/store/mail_db.h"
#include "core/store/queue.h"

namespace {

using namespace core::store;

// A temporary store with a filled queue. The connection comes from the pool and the pool has its
// files in dir, so they are set up in that order and taken down in reverse.
struct Db {
    std::filesystem::path dir;
    std::optional<ConnectionPool> pool;
    std::optional<PooledConnection> conn;

    explicit Db(int rows) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qy-bench-XXXXXX").string();
        // mkdtemp writes the final name into tmpl, and dir keeps its own copy, so it outlives the
        // local string.
        dir = ::mkdtemp(tmpl.data());
        pool.emplace(*open_pool(dir / "mail.db"));
        conn.emplace(*pool->get());
        Connection& c = **conn;
        (void)c.execute("INSERT INTO accounts (id) VALUES ('a@x')");
        // One transaction covers all rows, which avoids a commit for each statement while filling
        // up to 10,000 of them.
        auto tx = Transaction::immediate(c);
        // Each row names a thread of its own, t0, t1 and so on, and carries an unread change for
        // that thread alone, so no two rows touch the same one.
        for (int i = 0; i < rows; ++i) {
            const auto t = "t" + std::to_string(i);
            auto r = queue::insert(c, {"a@x", "modify_thread",
                                       R"({"kind":"modify_thread","thread_ids":[")" + t +
                                           R"("],"add":[],"remove":["UNREAD"]})",
                                       1000, std::nullopt, std::nullopt, std::nullopt});
            (void)queue::update_unread_delta_state(c, r->id, R"({")" + t + R"(":{"UNREAD":-1,"INBOX":-1}})", {t},
                                                   true);
            // Most rows wait for a later attempt.
            if (i % 100 != 0) (void)c.execute("UPDATE op_queue SET next_attempt_at = 1e15 WHERE id = ?1", r->id);
        }
        (void)tx->commit();
    }
    // Hands the connection back before the pool goes, and closes the pool before its files are
    // deleted.
    ~Db() {
        conn.reset();
        pool.reset();
        std::filesystem::remove_all(dir);
    }
};

// The scan asks for time 2000, far below the 1e15 given to the waiting rows. Only every hundredth
// row escapes that update: 10 of 1,000, or 100 of 10,000.
void BM_ListDue(benchmark::State& state) {
    Db db(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto due = queue::list_due(**db.conn, 2000);
        benchmark::DoNotOptimize(due);
    }
}
BENCHMARK(BM_ListDue)->Arg(1000)->Arg(10000);

// Uses smaller queues than the due scan. Nothing is written between iterations, so each one
// computes the overlay from the same rows.
void BM_UnreadOverlay(benchmark::State& state) {
    Db db(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto overlay = labels::unread_overlay_state(**db.conn, "a@x");
        benchmark::DoNotOptimize(overlay);
    }
}
BENCHMARK(BM_UnreadOverlay)->Arg(100)->Arg(1000);

}  // namespace
