// threads_list as the page calls it: the argument text read, the command
// dispatched on a real application state over the generated store (100,000
// threads, 300,000 messages), the page of 50 read and the answer written as
// its JSON envelope. INBOX pages 1 and 10 of 50 rows, warm: under 5 ms each;
// and the first 2,000 rows in one call, as a reload of a long list asks for
// them: under 10 ms. Also right after a write (written_before 1: another
// connection's, 2: through the pool), as a reload follows one.
// Works on a private copy of the generated store (cached in /tmp, or
// QUILLORY_BENCH_DIR), so the cached one is never changed; the copy (about
// 1 GB) lives under TMPDIR while the program runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "command_world.h"
#include "core/json.h"
#include "support/mail_store_generator.h"

namespace {

namespace cs = core::store;

const std::string kAccount = test::generated_account(0);

bench::CommandWorld& world() {
    static bench::CommandWorld w([](test::RecordingAppHandle& app) {
        const char* base = std::getenv("QUILLORY_BENCH_DIR");
        auto cached = test::cached_mail_store(base ? base : "/tmp", test::MailStoreShape{});
        if (!cached) {
            std::fprintf(stderr, "store generation failed: %s\n", cached.error().text().c_str());
            std::abort();
        }
        auto data = app.directory(core::fs::app_dirs::AppDir::Data);
        if (!data) std::abort();
        std::filesystem::copy_file(*cached, *data / "mail.db");
    });
    return w;
}

std::string round_trip(std::string_view args_text) { return world().round_trip("threads_list", args_text); }

// The arguments of INBOX page `page` as the page sends them: the first page
// with a limit only, later ones with the previous answer's "nextCursor".
std::string args_for_page(int page, int limit) {
    const std::string tail = R"(,"limit":)" + std::to_string(limit) + "}";
    std::string args = R"({"account":")" + kAccount + R"(","labelId":"INBOX")" + tail;
    for (int i = 1; i < page; ++i) {
        auto answer = core::json::parse(round_trip(args));
        if (!answer || !(*answer)["ok"].get<bool>()) std::abort();
        const auto& cursor = (*answer)["value"]["nextCursor"];
        if (cursor.is_null()) std::abort();
        args = R"({"account":")" + kAccount + R"(","labelId":"INBOX","cursor":)" + core::json::dump(cursor) + tail;
    }
    return args;
}

// A write before the page's reload, as one always comes first: 1, from
// another connection (a synchronisation's), after which a reader begins with
// its page cache dropped, since SQLite cannot tell which pages changed; 2,
// through the pool on this thread, as an action's command writes.
void write_before(int how, int round) {
    static auto elsewhere = [] {
        auto data = world().app.directory(core::fs::app_dirs::AppDir::Data);
        if (!data) std::abort();
        auto c = cs::Connection::open((*data / "mail.db").string());
        if (!c || !c->exec("PRAGMA busy_timeout = 5000")) std::abort();
        return std::move(*c);
    }();
    const auto write = [round](cs::Connection& c) {
        auto st = c.prepare("UPDATE threads SET subject = ?1 WHERE rowid = (SELECT rowid FROM threads LIMIT 1)");
        if (!st || !st->bind(1, "written " + std::to_string(round)) || !st->step()) std::abort();
    };
    if (how != 2) return write(elsewhere);
    auto pooled = world().state->pool.get();
    if (!pooled) std::abort();
    write(pooled->get());
}

void BM_ThreadsListCommand(benchmark::State& st) {
    const auto limit = static_cast<int>(st.range(1));
    const auto written = static_cast<int>(st.range(2));
    const std::string args = args_for_page(static_cast<int>(st.range(0)), limit);
    (void)round_trip(args);  // the state is built and the pages are cached before timing
    std::size_t bytes = 0;
    int round = 0;
    for (auto _ : st) {
        if (written != 0) {
            st.PauseTiming();
            write_before(written, ++round);
            st.ResumeTiming();
        }
        auto e = round_trip(args);
        bytes = e.size();
        benchmark::DoNotOptimize(e);
    }
    if (bytes < static_cast<std::size_t>(limit) * 20) std::abort();  // the rows came back
    st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ThreadsListCommand)
    ->ArgNames({"inbox_page", "limit", "written_before"})
    ->Args({1, 50, 0})
    ->Args({10, 50, 0})
    ->Args({1, 2000, 0})
    ->Args({1, 50, 1})
    ->Args({1, 2000, 1})
    ->Args({1, 50, 2})
    ->Args({1, 2000, 2})
    ->Unit(benchmark::kMillisecond);

}  // namespace
