// Outbox cycles with 1,000 open rows (label operations and sends in
// back-off, unknown sends not yet due): an idle cycle, which finds nothing
// to do, and a cycle that delivers one newly queued operation to the fake
// Gmail, next to that operation's Gmail request alone; the difference of
// the last two is what a dispatched row costs beyond its request.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/store/mail_db.h"
#include "core/sync/queue_ops.h"
#include "core/sync/scheduler.h"
#include "core/sync/scheduler_internal.h"
#include "fake_google/server.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace {

namespace sch = core::sync::scheduler;
namespace q = core::sync::queue;

constexpr const char* kAccount = "me@example.com";
constexpr int kOpenRows = 1000;

[[noreturn]] void die(const char* what, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", what, text.c_str());
    std::abort();
}

struct World {
    test::TempDir dir;
    test::FakeClock clock;  // before the fake, which reads it to its end
    test::fake_google::FakeGoogle google;
    std::optional<core::store::ConnectionPool> pool;
    std::shared_ptr<core::http::Client> http = core::http::Client::create().value();
    std::shared_ptr<const core::auth::AccountSession> session;
    sch::SessionFactory factory;
    sch::OnFailed on_failed = [](std::string_view, std::int64_t, std::string_view) {};
    core::sync::coordinator::AccountSyncCoordinator locks;
    std::vector<std::string> threads;  // in the fake, for the dispatched operations
    std::size_t next_thread = 0;

    static World& get() {
        static World w;
        return w;
    }

    World() {
        if (!google.start()) die("fake", "start");
        clock.set_auto_advance(true);  // the limiter's pacing is not what is measured
        google.gmail().set_clock(&clock);  // Gmail's per-user minute on the clients' clock
        auto p = core::store::open_pool(dir / "mail.db");
        if (!p) die("open", p.error().text());
        pool.emplace(std::move(*p));
        session = std::make_shared<const core::auth::AccountSession>(core::auth::AccountSession::from_refresh_token(
            kAccount, google.issue_refresh_token(kAccount), http, google.auth_config(), clock));
        core::gmail::client::ClientOptions o;
        o.clock = &clock;
        o.gmail_host = google.base_url();
        factory = sch::make_session_factory(
            [this](std::string_view)
                -> std::expected<std::shared_ptr<const core::auth::AccountSession>, core::auth::AuthError> {
                return session;
            },
            http, o);

        auto conn = pool->get().value();
        if (!conn->execute("INSERT INTO accounts (id, is_active) VALUES (?1, 1)", kAccount)) die("seed", "account");
        const std::int64_t later = now() + 3'600'000;
        for (int i = 0; i < kOpenRows; ++i) {
            const std::string t = "t" + std::to_string(i);
            q::Op op = i % 10 == 0  ? q::Op{q::SendMail{{t}, "cmF3", std::nullopt, "<b" + std::to_string(i) + "@x>"}}
                       : i % 3 == 0 ? q::Op{q::TrashThread{{t}}}
                                    : q::Op{q::ModifyThread{{t, "u" + std::to_string(i)}, {"STARRED"}, {"UNREAD"}}};
            auto r = q::enqueue(*conn, kAccount, op, false, now());
            if (!r) die("enqueue", r.error().text());
            // In back-off, or unknown and not due for an hour.
            const char* state = i % 20 == 0 ? "unknown" : "pending";
            if (!conn->execute(
                    "UPDATE op_queue SET dispatch_state = ?2, attempts = 3, next_attempt_at = ?3 WHERE id = ?1",
                    r->op_id, state, later))
                die("seed", "state");
        }
        for (int i = 0; i < 100; ++i)
            threads.push_back(
                google.gmail().add_message(kAccount, "From: a@example.org\r\nSubject: s\r\nMessage-ID: <m" +
                                                         std::to_string(i) + "@example.org>\r\n\r\nx\r\n"));
    }

    std::int64_t now() const { return clock.now_ms(); }
    std::string thread() { return threads[next_thread++ % threads.size()]; }
};

void BM_IdleCycle(benchmark::State& state) {
    auto& w = World::get();
    for (auto _ : state) {
        auto r = sch::drain_due(*w.pool, w.locks, w.now(), w.factory, w.on_failed);
        if (!r || r->attempted) die("idle cycle", r ? "attempted" : r.error().text());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_IdleCycle)->Unit(benchmark::kMillisecond);

// One due star, queued behind the 1,000 open rows, delivered and deleted.
void BM_CycleDispatchingOneRow(benchmark::State& state) {
    auto& w = World::get();
    auto conn = w.pool->get().value();
    for (auto _ : state) {
        state.PauseTiming();
        auto queued =
            q::enqueue(*conn, kAccount, q::Op{q::ModifyThread{{w.thread()}, {"STARRED"}, {}}}, false, w.now());
        if (!queued) die("enqueue", queued.error().text());
        state.ResumeTiming();
        auto r = sch::drain_due(*w.pool, w.locks, w.now(), w.factory, w.on_failed);
        if (!r || !r->attempted) die("cycle", r ? "nothing dispatched" : r.error().text());
    }
    // Requests Gmail refused for its per-user limits (none, at the limiter's pace).
    state.counters["refused"] = static_cast<double>(w.google.gmail().limit_refusals(kAccount));
}
BENCHMARK(BM_CycleDispatchingOneRow)->Unit(benchmark::kMillisecond);

// The overlap check of one new row against the 1,000 older open rows, which
// every dispatched row runs once.
void BM_OverlapCheck(benchmark::State& state) {
    auto& w = World::get();
    auto conn = w.pool->get().value();
    core::store::queue::QueueRow row;
    row.id = 1'000'000;
    row.account_id = kAccount;
    const q::Op op{q::ModifyThread{{w.thread()}, {"STARRED"}, {}}};
    for (auto _ : state) {
        auto r = sch::has_older_overlap(*conn, row, op);
        if (!r || *r) die("overlap", r ? "overlaps" : r.error().text());
    }
}
BENCHMARK(BM_OverlapCheck)->Unit(benchmark::kMillisecond);

// The same star's request alone, through the same client.
void BM_RequestAlone(benchmark::State& state) {
    auto& w = World::get();
    auto client = w.factory(kAccount).value();
    for (auto _ : state) {
        auto r = client.modify_thread(w.thread(), {"STARRED"}, {});
        if (!r) die("request", r.error().text());
    }
    // Requests Gmail refused for its per-user limits (none, at the limiter's pace).
    state.counters["refused"] = static_cast<double>(w.google.gmail().limit_refusals(kAccount));
}
BENCHMARK(BM_RequestAlone)->Unit(benchmark::kMillisecond);

}  // namespace
