// The local operation queue on a realistic store (100,000 threads, 300,000
// messages): enqueue of a mark-read on 1 and on 50 inbox threads, its undo,
// and a rebase over a page of 50 threads, with 0 and with 200 other open
// operations. Works on a private copy of the generated store (cached in
// /tmp, or QUILLORY_BENCH_DIR), so the cached one is never changed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/store/mail_db.h"
#include "core/store/mail_db_internal.h"
#include "store_checks.h"
#include "core/store/threads.h"
#include "core/sync/queue_ops.h"
#include "support/mail_store_generator.h"

namespace {

namespace cs = core::store;
namespace q = core::sync::queue;

using bench::die;
using bench::ok;

const std::string kAccount = test::generated_account(0);
constexpr std::int64_t kNow = 1'800'000'000'000;

struct Bench {
    std::filesystem::path dir;
    cs::Connection conn;
    std::vector<std::vector<std::string>> inbox_pages;  // pages 1..5 of the inbox, 50 threads each

    static Bench& get() {
        static Bench b = make();
        return b;
    }

    static Bench make() {
        const char* base = std::getenv("QUILLORY_BENCH_DIR");
        const auto cached = ok(test::cached_mail_store(base ? base : "/tmp", test::MailStoreShape{}), "store");
        std::string tmpl = (cached.parent_path() / "qy-queue-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        const std::filesystem::path dir = tmpl;
        std::filesystem::copy_file(cached, dir / "mail.db");
        auto conn = ok(cs::Connection::open((dir / "mail.db").string()), "open");
        ok(cs::init_connection(conn), "init");
        Bench b{dir, std::move(conn), {}};
        std::optional<cs::threads::ThreadListCursor> cursor;
        for (int page = 0; page < 5; ++page) {
            auto rows = ok(cs::threads::list_threads(b.conn, kAccount, "INBOX", cursor, 50), "page");
            if (rows.size() != 50) std::abort();
            std::vector<std::string> ids;
            for (const auto& r : rows) ids.push_back(r.id);
            b.inbox_pages.push_back(std::move(ids));
            cursor = cs::threads::ThreadCursor{rows.back().last_message_at, rows.back().id};
        }
        return b;
    }

    Bench(std::filesystem::path d, cs::Connection c, std::vector<std::vector<std::string>> pages)
        : dir(std::move(d)), conn(std::move(c)), inbox_pages(std::move(pages)) {}
    Bench(Bench&& o) noexcept
        : dir(std::move(o.dir)), conn(std::move(o.conn)), inbox_pages(std::move(o.inbox_pages)) {
        o.dir.clear();
    }
    ~Bench() {
        if (dir.empty()) return;  // moved from
        { auto closing = std::move(conn); }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // `n` open operations: one per thread, the first 50 on the first inbox
    // page (labels that leave its unread state alone), the rest mark-reads
    // and archives further down.
    void set_open_operations(int n) {
        ok(conn.exec("DELETE FROM op_queue"), "clear");
        for (int i = 0; i < n; ++i) {
            const auto& thread = inbox_pages[static_cast<std::size_t>(1 + i / 50) % inbox_pages.size()]
                                            [static_cast<std::size_t>(i % 50)];
            q::Op op;
            if (i < 50)
                op = q::Op{q::ModifyThread{{inbox_pages[0][static_cast<std::size_t>(i)]}, {i % 2 ? "STARRED" : "Label_3"}, {}}};
            else if (i % 2)
                op = q::Op{q::ModifyThread{{thread}, {}, {"UNREAD"}}};
            else
                op = q::Op{q::ModifyThread{{thread}, {}, {"INBOX"}}};
            (void)ok(q::enqueue(conn, kAccount, op, false, kNow), "open operation");
        }
    }
};

q::Op mark_read(int threads) {
    const auto& page = Bench::get().inbox_pages[0];
    return q::Op{q::ModifyThread{{page.begin(), page.begin() + threads}, {}, {"UNREAD"}}};
}

void BM_EnqueueMarkRead(benchmark::State& state) {
    auto& b = Bench::get();
    b.set_open_operations(static_cast<int>(state.range(1)));
    const auto op = mark_read(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto r = ok(q::enqueue(b.conn, kAccount, op, true, kNow), "enqueue");
        state.PauseTiming();
        if (!ok(q::undo(b.conn, r.op_id, kNow + 1), "undo")) std::abort();
        state.ResumeTiming();
    }
}

void BM_UndoMarkRead(benchmark::State& state) {
    auto& b = Bench::get();
    b.set_open_operations(static_cast<int>(state.range(1)));
    const auto op = mark_read(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        auto r = ok(q::enqueue(b.conn, kAccount, op, true, kNow), "enqueue");
        state.ResumeTiming();
        if (!ok(q::undo(b.conn, r.op_id, kNow + 1), "undo")) std::abort();
    }
}

// Inside a synchronisation step's transaction, which is rolled back
// (untimed) so every iteration sees the same store.
void BM_RebasePage(benchmark::State& state) {
    auto& b = Bench::get();
    b.set_open_operations(static_cast<int>(state.range(0)));
    const std::set<std::string> page(b.inbox_pages[0].begin(), b.inbox_pages[0].end());
    for (auto _ : state) {
        auto tx = ok(cs::Transaction::immediate(b.conn), "begin");
        ok(q::rebase_open_operations(tx, kAccount, page), "rebase");
        state.PauseTiming();
        tx.rollback();
        state.ResumeTiming();
    }
}

// The floor under every write: one immediate transaction with one small
// write, committed (the commit syncs the write-ahead log).
void BM_CommitFloor(benchmark::State& state) {
    auto& b = Bench::get();
    std::int64_t tick = 0;
    for (auto _ : state) {
        auto tx = ok(cs::Transaction::immediate(b.conn), "begin");
        ok(cs::set_kv(b.conn, "bench:tick", std::to_string(++tick)), "write");
        ok(tx.commit(), "commit");
    }
}

BENCHMARK(BM_CommitFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnqueueMarkRead)->ArgNames({"threads", "open"})->ArgsProduct({{1, 50}, {0, 200}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UndoMarkRead)->ArgNames({"threads", "open"})->ArgsProduct({{1, 50}, {0, 200}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RebasePage)->ArgNames({"open"})->Arg(0)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
