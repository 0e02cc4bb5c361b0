// Thread-list pages and local searches on a realistic store (100,000 threads,
// 300,000 messages, two accounts), warm and with a cold SQLite page cache
// (a fresh connection per iteration). The store is generated once into /tmp
// and reused while the generator version matches.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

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

void register_all() {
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
