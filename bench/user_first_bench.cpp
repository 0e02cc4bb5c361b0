// The user's commands beside background work, through the real command layer
// and the fake Google service (the command tests' fixture, its clock moving
// on by itself through the limiter's pacing and back-offs):
//   - 40 commands (opens of unopened threads, mark-reads, Gmail searches,
//     label fetches) dispatched in four waves during a full
//     re-synchronisation of 1,500 threads: how many are refused, and the
//     slowest answer (wall time, and time on the fake clock, which counts
//     the limiter's pacing the run would spend for real);
//   - an action every 50 ms through a full re-synchronisation of 15,000
//     threads: how many are refused, and the longest an action waited;
//   - another account's send during that account's re-synchronisation, and
//     with nothing else running.
// Run by hand: cmake --build build --target user_first_bench.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatch.h"
#include "core/sync/scheduler.h"
#include "support/commands_fixture.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class World : public test::CommandsFixture {
public:
    World() {
        SetUp();
        clock.set_auto_advance(true);
    }
    ~World() override { TearDown(); }
    void TestBody() override {}

    // `n` one-message inbox threads at the fake, the account signed in and
    // synchronised once (its first page stored).
    std::vector<std::string> mailbox(const std::string& account, int n) {
        sign_in(account);
        for (int i = 0; i < n; ++i)
            (void)google.gmail().add_message(account, "From: S <s@example.org>\r\nTo: " + account + "\r\nSubject: m" +
                                                          std::to_string(i) + "\r\nMessage-ID: <m" +
                                                          std::to_string(i) + "." + account +
                                                          ">\r\nContent-Type: text/plain\r\n\r\nB\r\n");
        const auto first = call("sync_now", {{"account", account}});
        if (!first.ok) std::fprintf(stderr, "sync_now: %s\n", first.error.c_str());
        const auto listed = call("threads_list", {{"account", account}, {"labelId", "INBOX"}, {"limit", 200}});
        std::vector<std::string> ids;
        for (const auto& t : listed.value["items"]) ids.push_back(t["id"].get<std::string>());
        return ids;
    }

    // A dispatched command: its answer and when it came.
    struct Timed {
        std::shared_ptr<Pending> pending;
        Clock::time_point sent;
        std::int64_t sent_clock_ms;
        std::shared_ptr<std::atomic<Clock::rep>> answered_at;  // steady ticks
        double took_ms() const { return ms(Clock::duration(answered_at->load()) - sent.time_since_epoch()); }
    };
    Timed dispatch(const std::string& name, json args) {
        auto [r, pending] = responder();
        auto at = std::make_shared<std::atomic<Clock::rep>>(0);
        Timed t{pending, Clock::now(), clock.now_ms(), at};
        commands::Responder timed([at, r = std::move(r)](commands::Reply reply) mutable {
            at->store(Clock::now().time_since_epoch().count());
            r.answer(std::move(reply));
        });
        (void)commands::dispatch(*runtime, commands::Invocation{name, std::move(args), std::move(timed)});
        return t;
    }
    using CommandsFixture::answered;
    using CommandsFixture::call;
    using CommandsFixture::clock;
    using CommandsFixture::google;
    using CommandsFixture::sign_in;
    using CommandsFixture::wait;

    void drain() {
        const auto factory = core::sync::scheduler::make_session_factory(
            [this](std::string_view account) { return state->session(account); }, state->http, state->gmail_options());
        (void)core::sync::scheduler::drain_due(state->pool, *state->sync_coordinator, clock.now_ms(), factory,
                                               [](std::string_view, std::int64_t, std::string_view) {});
    }
};

// The run's thread fetches at the fake, counted as they arrive.
class Fetches {
public:
    explicit Fetches(World& w) {
        w.google.gmail().on_request("threads.get", [this](const test::fake_google::GmailRequest&) {
            std::lock_guard lock(m_);
            ++n_;
            cv_.notify_all();
        });
    }
    // Until the `at`-th fetch (or the run answered).
    void wait_for(int at, const World::Timed& run) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return n_ >= at || World::answered(run.pending); });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int n_ = 0;
};

const std::string kA = "a@example.com";
const std::string kB = "b@example.com";

// Four waves of 10 commands, at the run's 1st, 300th, 600th and 900th
// thread fetch.
void BM_CommandsBesideResync(benchmark::State& st) {
    for (auto _ : st) {
        World w;
        const auto ids = w.mailbox(kA, 1500);
        Fetches fetches(w);
        auto run = w.dispatch("resync_full", {{"account", kA}});
        std::vector<World::Timed> sent;
        std::vector<std::string> names;
        int wave = 0;
        for (int at : {1, 300, 600, 900}) {
            fetches.wait_for(at, run);
            for (int i = 0; i < 10; ++i) {
                const int k = wave * 10 + i;
                const std::string id = ids[static_cast<std::size_t>(k) % ids.size()];
                switch (i % 4) {
                    case 0: names.push_back("thread_get"); sent.push_back(w.dispatch("thread_get", {{"account", kA}, {"threadId", id}})); break;
                    case 1: names.push_back("thread_mark_read"); sent.push_back(w.dispatch("thread_mark_read", {{"account", kA}, {"threadIds", {id}}, {"undoable", false}})); break;
                    case 2: names.push_back("search_remote"); sent.push_back(w.dispatch("search_remote", {{"account", kA}, {"query", "m" + std::to_string(k)}})); break;
                    default: names.push_back("threads_fetch_more"); sent.push_back(w.dispatch("threads_fetch_more", {{"account", kA}, {"labelId", "INBOX"}})); break;
                }
            }
            ++wave;
        }
        int refused = 0;
        double slowest = 0;
        std::string slowest_name;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            const auto r = World::wait(sent[i].pending, std::chrono::minutes(10));
            const double took = sent[i].took_ms();
            if (!r.ok) {
                ++refused;
                std::fprintf(stderr, "%s refused: %s\n", names[i].c_str(), r.error.c_str());
            }
            if (took > slowest) {
                slowest = took;
                slowest_name = names[i];
            }
            std::fprintf(stderr, "wave %zu %-18s %8.0f ms\n", i / 10 + 1, names[i].c_str(), took);
        }
        const auto done = World::wait(run.pending, std::chrono::minutes(30));
        st.counters["refused"] = refused;
        st.counters["slowest_ms"] = slowest;
        // The run's length on the fake clock: the limiter's pacing it would
        // spend for real.
        st.counters["run_clock_s"] = static_cast<double>(w.clock.now_ms() - run.sent_clock_ms) / 1000.0;
        st.counters["run_ok"] = done.ok ? 1 : 0;
        std::fprintf(stderr, "slowest: %s %.0f ms\n", slowest_name.c_str(), slowest);
    }
}
BENCHMARK(BM_CommandsBesideResync)->Iterations(1)->Unit(benchmark::kMillisecond);

// One action every 50 ms (a star set or cleared on the next stored thread)
// from the run's start to its end.
void BM_ActionsBesideResync(benchmark::State& st) {
    const int threads = static_cast<int>(st.range(0));
    for (auto _ : st) {
        World w;
        const auto ids = w.mailbox(kA, threads);
        auto run = w.dispatch("resync_full", {{"account", kA}});
        int actions = 0, refused = 0;
        double longest = 0;
        std::string first_refusal;
        auto next = Clock::now();
        while (!World::answered(run.pending)) {
            const std::string& id = ids[static_cast<std::size_t>(actions) % ids.size()];
            const bool add = (actions / static_cast<int>(ids.size())) % 2 == 0;
            const auto t0 = Clock::now();
            const auto r = w.call("thread_modify", {{"account", kA},
                                                    {"threadIds", {id}},
                                                    {"add", add ? json::array({"STARRED"}) : json::array()},
                                                    {"remove", add ? json::array() : json::array({"STARRED"})}});
            longest = std::max(longest, ms(Clock::now() - t0));
            ++actions;
            if (!r.ok) {
                ++refused;
                if (first_refusal.empty()) first_refusal = r.error;
            }
            next += std::chrono::milliseconds(50);
            std::this_thread::sleep_until(next);
        }
        const auto done = World::wait(run.pending, std::chrono::seconds(1));
        st.counters["actions"] = actions;
        st.counters["refused"] = refused;
        st.counters["longest_ms"] = longest;
        st.counters["run_ok"] = done.ok ? 1 : 0;
        if (!first_refusal.empty()) std::fprintf(stderr, "first refusal: %s\n", first_refusal.c_str());
    }
}
BENCHMARK(BM_ActionsBesideResync)->Arg(15'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// B's queued send taken by one outbox cycle: alone (arg 0), and while A
// re-synchronises 1,500 threads (arg 1), the cycle run at A's 300th thread
// fetch.
void BM_OtherAccountsSend(benchmark::State& st) {
    const bool beside = st.range(0) != 0;
    for (auto _ : st) {
        World w;
        (void)w.mailbox(kA, beside ? 1500 : 10);
        w.sign_in(kB);
        const auto queued = w.call("compose_send", {{"account", kB},
                                                    {"payload", {{"localId", "2f1e0d9c-8b7a-4654-9321-0fedcba98765"},
                                                                 {"mode", "compose"},
                                                                 {"to", json::array({{{"name", ""}, {"email", "x@example.org"}}})},
                                                                 {"cc", json::array()},
                                                                 {"bcc", json::array()},
                                                                 {"subject", "B"},
                                                                 {"html", "<p>B</p>"},
                                                                 {"attachments", json::array()}}}});
        if (!queued.ok) std::fprintf(stderr, "compose_send: %s\n", queued.error.c_str());
        w.clock.advance(std::chrono::seconds(6));  // past the undo window
        Fetches fetches(w);
        std::optional<World::Timed> run;
        if (beside) {
            run = w.dispatch("resync_full", {{"account", kA}});
            fetches.wait_for(300, *run);
        }
        const auto t0 = Clock::now();
        w.drain();
        st.counters["send_ms"] = ms(Clock::now() - t0);
        st.counters["sent"] = static_cast<double>(w.google.gmail().sent_count(kB));
        if (run) (void)World::wait(run->pending, std::chrono::minutes(30));
    }
}
BENCHMARK(BM_OtherAccountsSend)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
