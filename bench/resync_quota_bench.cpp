// The full re-synchronisation and the initial synchronisation against the
// fake Gmail service with the real limiter on a simulated clock: Gmail quota
// units spent and simulated time against the quota-bound minimum (what the
// requests cost at 80 units per second after the 160-unit burst), real wall
// time, and the latency of a user action (enqueue of a mark-read) made
// while the re-sync runs.
//
// Re-sync: a mailbox of N threads as a first run stores it, then 1 % of
// them relabelled at Gmail. N = 10,000 always; 100,000 with
// QUILLORY_BENCH_LARGE=1. The stored mailbox is written directly from the
// fake's threads.get answers (the same parse and store step as a fetch,
// without the loopback and the quota), once per N into $QUILLORY_BENCH_DIR
// (else /tmp), and copied for each run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <type_traits>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/auth/session.h"
#include "core/gmail/client.h"
#include "core/gmail/client_internal.h"
#include "core/gmail/quota_costs.h"
#include "core/limiter/limiter.h"
#include "core/records/types.h"
#include "core/store/accounts.h"
#include "core/store/mail_db.h"
#include "core/store/store_db.h"
#include "core/sync/full_sync.h"
#include "core/sync/full_sync_internal.h"
#include "core/sync/initial.h"
#include "core/sync/queue_ops.h"
#include "fake_google/apis_host.h"
#include "fake_google/server.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace quota = core::gmail::quota;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kAccount = "user@example.com";

template <class T, class E>
T ok(std::expected<T, E> r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "%s failed: %s\n", what, r.error().text().c_str());
        std::abort();
    }
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

struct World {
    test::TempDir dir;
    test::FakeClock clock;  // before the fake, which reads it to its end
    test::fake_google::FakeGoogle google;
    test::fake_google::FakeApisHost apis{google};
    std::shared_ptr<core::http::Client> http =
        ok(core::http::Client::create(core::http::ClientOptions{.timeout = 20s, .connect_timeout = 5s}), "http");
    std::optional<core::store::ConnectionPool> pool;
    std::shared_ptr<core::auth::AccountSession> session;

    // `stored`: a store file to start from (copied), else an empty store.
    explicit World(const std::filesystem::path* stored = nullptr) {
        clock.set_auto_advance(true);
        google.gmail().set_clock(&clock);  // Gmail's per-user minute on the clients' clock
        if (!google.start() || !apis.start()) std::abort();
        if (stored) std::filesystem::copy_file(*stored, dir / "mail.db");
        pool.emplace(ok(core::store::open_pool(dir / "mail.db"), "pool"));
        session = std::make_shared<core::auth::AccountSession>(core::auth::AccountSession::from_refresh_token(
            kAccount, google.issue_refresh_token(kAccount), http, google.auth_config(), clock));
    }
    core::gmail::client::GmailClient client() const {
        core::gmail::client::ClientOptions o;
        o.clock = &clock;
        o.gmail_host = google.base_url();
        o.batch_host = apis.base_url();
        return core::gmail::client::GmailClient(http, session, o);
    }
    std::size_t requests(std::string_view op) { return google.gmail().count(std::string(op)); }
};

// Seconds the requests need at the limiter's rate once its burst is spent.
double quota_bound_secs(double units) {
    return std::max(0.0, units - core::limiter::kCapacity) / core::limiter::kRefillPerSec;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::int64_t count_threads(core::store::Connection& conn) {
    auto st = ok(conn.prepare("SELECT COUNT(*) FROM threads WHERE account_id = ?1"), "count");
    ok(st.bind_all(std::string_view(kAccount)), "bind");
    ok(st.one(), "step");
    return ok(st.int64(0), "read");
}

// The store a first run leaves over the fake's generated mailbox of `n`
// one-message threads: every thread's metadata answer parsed and written
// with the labels and history id by the re-sync's own write step. Cached
// by size; a cached file whose thread count or history id no longer fits
// the generated mailbox is built again.
std::filesystem::path first_run_store(std::size_t n) {
    const char* base = std::getenv("QUILLORY_BENCH_DIR");
    const auto path =
        std::filesystem::path(base ? base : "/tmp") / ("quillory-resync-quota-" + std::to_string(n) + "-v1.db");
    const auto history = [&] {
        World probe;
        probe.google.gmail().generate(kAccount, n, 1);
        return static_cast<std::int64_t>(probe.google.gmail().history_id(kAccount));
    };
    if (std::filesystem::exists(path)) {
        World w(&path);
        auto conn = ok(w.pool->get(), "conn");
        const auto stored = ok(core::store::accounts::history_id(*conn, kAccount), "history id");
        if (count_threads(*conn) == static_cast<std::int64_t>(n) && stored == history()) return path;
    }
    World w;
    w.google.gmail().generate(kAccount, n, 1);
    const auto client = w.client();
    const auto labels = ok(client.list_labels_with_counts(), "labels");
    std::vector<std::string> headers;
    for (const auto& [key, value] : core::gmail::client::format_query(core::gmail::client::MessageFormat::Metadata))
        if (key == "metadataHeaders") headers.push_back(value);
    std::vector<core::records::types::Thread> threads;
    threads.reserve(n);
    for (const auto& id : w.google.gmail().thread_ids(kAccount)) {
        const auto answer = w.google.gmail().thread_resource(kAccount, id, "metadata", headers);
        if (!answer) std::abort();
        auto t = core::records::types::Thread::from_json(answer->dump());
        if (!t) std::abort();
        threads.push_back(std::move(*t));
    }
    {
        auto conn = ok(w.pool->get(), "conn");
        ok(core::store::accounts::upsert_account(*conn, kAccount), "account");
        ok(core::sync::initial::write_full_sync(*conn, kAccount, threads, labels,
                                                static_cast<std::int64_t>(w.google.gmail().history_id(kAccount)),
                                                w.clock.now_ms()),
           "store");
        if (count_threads(*conn) != static_cast<std::int64_t>(n)) std::abort();
        ok(conn->exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
    }
    w.pool.reset();
    const auto partial = path.string() + ".part";
    std::filesystem::copy_file(w.dir / "mail.db", partial, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(partial, path);
    return path;
}

void BM_FullResyncOnePercentChanged(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto stored = first_run_store(n);
    for (auto _ : state) {
        state.PauseTiming();
        World w(&stored);
        w.google.gmail().generate(kAccount, n, 1);
        const auto client = w.client();

        // 1 % of the threads relabelled at Gmail.
        std::vector<std::string> messages, threads;
        {
            auto conn = ok(w.pool->get(), "conn");
            auto st = ok(conn->prepare("SELECT id, thread_id FROM messages WHERE account_id = ?1 ORDER BY id"), "q");
            ok(st.bind_all(std::string_view(kAccount)), "bind");
            while (ok(st.step(), "step")) {
                messages.push_back(ok(st.text(0), "id"));
                threads.push_back(ok(st.text(1), "thread"));
            }
        }
        for (std::size_t i = 0; i < messages.size(); i += 100)
            w.google.gmail().relabel_message(kAccount, messages[i], {"STARRED"}, {});
        const std::size_t changed = (messages.size() + 99) / 100;

        w.clock.advance(2s);  // the first run's debt paid and the bucket full again, as after any pause
        const auto units_before = w.google.gmail().quota_used(kAccount);
        const auto lists_before = w.requests("threads.list");
        const auto gets_before = w.requests("threads.get");
        const auto sim_before = w.clock.now_ms();

        // A user marking threads read all through the run.
        std::atomic<bool> done{false};
        std::vector<double> latencies_ms;
        std::jthread user([&] {
            std::mt19937 rng(7);
            auto conn = ok(w.pool->get(), "user conn");
            while (!done) {
                const auto& thread = threads[rng() % threads.size()];
                const core::records::queue::Op op{core::records::queue::ModifyThread{{thread}, {}, {"UNREAD"}}};
                const auto start = SteadyClock::now();
                auto r = core::sync::queue::enqueue(*conn, kAccount, op, true, w.clock.now_ms());
                latencies_ms.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
                if (!r) std::abort();  // a user action refused during the run
                std::this_thread::sleep_for(5ms);
            }
        });

        state.ResumeTiming();
        const auto wall_start = SteadyClock::now();
        ok(core::sync::initial::sync_full_authoritative(client, *w.pool, kAccount, w.clock), "re-sync");
        const double wall_s = std::chrono::duration<double>(SteadyClock::now() - wall_start).count();
        state.PauseTiming();
        done = true;
        user.join();

        const double units = static_cast<double>(w.google.gmail().quota_used(kAccount) - units_before);
        const double lists = static_cast<double>(w.requests("threads.list") - lists_before);
        const double gets = static_cast<double>(w.requests("threads.get") - gets_before);
        // The listing, the changed threads' fetches, the profile and the label reads.
        const double min_units = lists * quota::kThreadsList.units + static_cast<double>(changed) * quota::kThreadsGet.units;
        const double sim_s = static_cast<double>(w.clock.now_ms() - sim_before) / 1000.0;
        state.counters["threads"] = static_cast<double>(n);
        state.counters["changed"] = static_cast<double>(changed);
        state.counters["fetched"] = gets;
        state.counters["units"] = units;
        state.counters["min_units"] = min_units;
        state.counters["sim_s"] = sim_s;
        state.counters["min_s"] = quota_bound_secs(min_units);
        state.counters["sim_vs_min"] = sim_s / std::max(quota_bound_secs(min_units), 1e-9);
        state.counters["wall_s"] = wall_s;
        state.counters["refused"] = static_cast<double>(w.google.gmail().limit_refusals(kAccount));
        state.counters["actions"] = static_cast<double>(latencies_ms.size());
        state.counters["action_p50_ms"] = percentile(latencies_ms, 0.50);
        state.counters["action_p99_ms"] = percentile(latencies_ms, 0.99);
        state.counters["action_max_ms"] = percentile(latencies_ms, 1.0);
        state.ResumeTiming();
    }
}

void BM_InitialSyncFirstFiftyInboxThreads(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        World w;
        w.google.gmail().generate(kAccount, 500, 1);
        const auto client = w.client();
        const auto units_before = w.google.gmail().quota_used(kAccount);
        const auto sim_before = w.clock.now_ms();
        state.ResumeTiming();
        const auto stored = ok(core::sync::initial::sync_initial(client, *w.pool, kAccount, w.clock), "initial");
        state.PauseTiming();
        const double units = static_cast<double>(w.google.gmail().quota_used(kAccount) - units_before);
        const double sim_s = static_cast<double>(w.clock.now_ms() - sim_before) / 1000.0;
        state.counters["stored"] = static_cast<double>(stored);
        state.counters["refused"] = static_cast<double>(w.google.gmail().limit_refusals(kAccount));
        state.counters["units"] = units;
        state.counters["sim_s"] = sim_s;
        state.counters["min_s"] = quota_bound_secs(units);
        state.counters["sim_vs_min"] = sim_s / std::max(quota_bound_secs(units), 1e-9);
        state.ResumeTiming();
    }
}

BENCHMARK(BM_InitialSyncFirstFiftyInboxThreads)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullResyncOnePercentChanged)->Arg(10'000)->Iterations(1)->Unit(benchmark::kMillisecond);

const bool kLarge = [] {
    const char* v = std::getenv("QUILLORY_BENCH_LARGE");
    if (v && std::string(v) == "1")
        benchmark::RegisterBenchmark("BM_FullResyncOnePercentChanged", [](benchmark::State& s) {
            BM_FullResyncOnePercentChanged(s);
        })->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
