// The background workers: the interval setting, the timer that skips missed
// ticks, the capacity-one trigger, the workers' timing on a fake clock that
// moves only while every worker waits, the clean stop with a request
// stalled at the fake, and the stop that lets a send on the wire finish.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/store/drafts.h"
#include "core/store/queue.h"
#include "core/sync/thread.h"
#include "core/sync/thread_view.h"
#include "core/sync/outbox_fixture.h"
#include "workers_fixture.h"
#include "core/sync/workers_internal.h"
#include "support/eventually.h"

namespace {

using namespace rounds_test;
using namespace std::chrono_literals;

TEST(Interval, OnlyPlainNumbersFromFifteenToSixHundredCount) {
    struct Case {
        std::optional<std::string> stored;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {std::nullopt, 60}, {"", 60},    {"14", 60},  {"601", 60},   {"-20", 60},  {" 30", 60},
        {"30s", 60},        {"1e2", 60}, {"+", 60},   {"++30", 60},  {"1234567890123456789012345", 60},
        {"18446744073709551616", 60},    {"15", 15},  {"600", 600},  {"+30", 30},  {"0030", 30},
    };
    test::TempDir dir;
    auto pool = core::store::open_pool(dir / "mail.db");
    ASSERT_TRUE(pool);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.stored.value_or("<absent>"));
        auto c = must(pool->get());
        must(c->execute("DELETE FROM kv WHERE key = 'sync:interval'"));
        if (k.stored) must(core::store::set_kv(*c, "sync:interval", *k.stored));
        EXPECT_EQ(w::sync_every_secs(*pool), k.expected);
    }
}

TEST(Timer, TheFirstTickIsAtOnceAndMissedTicksAreSkipped) {
    test::FakeClock clock;
    clock.set_auto_advance(true);
    const auto t0 = clock.steady_now();
    w::PeriodicTimer timer(clock, 1s);
    const auto at = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - t0); };
    ASSERT_TRUE(timer.tick({}));
    EXPECT_EQ(at(), 0ms);
    ASSERT_TRUE(timer.tick({}));
    EXPECT_EQ(at(), 1000ms);
    clock.advance(2500ms);  // a pass that outlasts two periods
    ASSERT_TRUE(timer.tick({}));
    EXPECT_EQ(at(), 3500ms);  // the late tick comes at once...
    ASSERT_TRUE(timer.tick({}));
    EXPECT_EQ(at(), 4000ms);  // ...and the next keeps to the boundaries
    clock.advance(1000ms);  // exactly on a boundary
    ASSERT_TRUE(timer.tick({}));
    EXPECT_EQ(at(), 5000ms);
    ASSERT_TRUE(timer.tick({}));
    EXPECT_EQ(at(), 6000ms);

    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(timer.tick(stop.get_token()));
}

TEST(TriggerChannel, SendsCollapseAndTheReceiverEndsWhenEverySenderIsGone) {
    auto t = w::Trigger::make();
    std::optional<w::Trigger::Sender> a(w::Trigger::sender(t));
    std::optional<w::Trigger::Sender> b(w::Trigger::sender(t));
    a->send();
    b->send();
    a->send();
    EXPECT_TRUE(t->pending());
    EXPECT_TRUE(t->receive({}));
    EXPECT_FALSE(t->pending());

    // A waiting receiver wakes for the next message, then for the end.
    std::atomic<int> received = 0;
    std::jthread receiver([&] {
        while (t->receive({})) ++received;
    });
    while (t->waiting() == 0) std::this_thread::yield();
    a->send();
    a.reset();
    while (received.load() == 0 || t->waiting() == 0) std::this_thread::yield();
    b->send();  // pending when the last sender goes: still received
    b.reset();
    receiver.join();
    EXPECT_EQ(received.load(), 2);

    // A stop request ends a wait on a channel that still has senders.
    auto u = w::Trigger::make();
    auto s = w::Trigger::sender(u);
    std::stop_source stop;
    std::jthread waiter([&] { EXPECT_FALSE(u->receive(stop.get_token())); });
    while (u->waiting() == 0) std::this_thread::yield();
    stop.request_stop();
    waiter.join();
}

inline constexpr const char* kInactive = "inactive@example.com";

TEST_F(WorkersTiming, FirstPassesComeAfterFiveSecondsAndOneInterval) {
    synced();
    sign_in(kInactive);
    {
        auto c = conn();
        must(core::store::accounts::upsert_account(*c, kInactive));
    }
    start();
    run_until(59'500ms);
    // The warm-up at 5 s asks for the active account's session twice (its
    // step and the prefetch); nothing else used a session yet.
    EXPECT_EQ(lookups_of(std::string(kAccount)), (std::vector<double>{5, 5}));
    EXPECT_TRUE(lookups_of(kInactive).empty());
    EXPECT_TRUE(round_times().empty());
    run_until(61'500ms);
    // Both rounds at one interval; the active round triggers a warm-up.
    EXPECT_EQ(lookups_of(kInactive), (std::vector<double>{60}));
    EXPECT_EQ(lookups_of(std::string(kAccount)), (std::vector<double>{5, 5, 60, 60, 60}));
    EXPECT_EQ(round_times(), (std::vector<double>{60, 60}));
}

// Every worker has work waiting from the start; each one's first request
// shows when its first pass ran.
TEST_F(WorkersTiming, EachWorkersFirstPassComesOnItsOwnDelay) {
    const auto inbox = add_threads(2);
    add_threads(2, {"STARRED"});  // left for the warm-up to page
    synced();
    sign_in(kInactive);
    synced(kInactive);
    set_active(std::string(kAccount));
    put_kv("sync:interval", "20");
    {
        auto c = conn();
        must(core::sync::queue::enqueue(*c, kAccount, outbox_test::modify_op({inbox[0]}, {"STARRED"}, {}), false,
                                        clock.now_ms()));
        core::store::drafts::DraftRow d;
        d.local_id = "local-1";
        d.mode = "new";
        d.subject = "Hello";
        d.updated_at = clock.now_ms();
        must(core::store::drafts::upsert(*c, kAccount, d));
    }
    note_requests();
    start();
    run_until(40s);
    struct First {
        const char* worker;
        std::string account;
        const char* operation;
        double at;
    };
    const First firsts[] = {
        {"outbox", std::string(kAccount), "threads.modify", 1},
        {"warm-up kick-off", std::string(kAccount), "threads.list", 5},
        {"active round", std::string(kAccount), "history.list", 20},
        {"inactive round", kInactive, "history.list", 20},
        {"draft upload", std::string(kAccount), "drafts.create", 30},
    };
    for (const auto& f : firsts) {
        SCOPED_TRACE(f.worker);
        EXPECT_EQ(first_at_gmail(f.account, f.operation), f.at);
    }
}

TEST_F(WorkersTiming, ABusyActiveAccountIsRetriedEverySecondWithoutWarmup) {
    synced();
    start();
    run_until(6s);  // past the first warm-up
    auto held = locks->try_lock(kAccount);
    ASSERT_TRUE(held);
    const auto before = lookups_of(std::string(kAccount)).size();
    run_until(64'500ms);
    EXPECT_EQ(round_times(), (std::vector<double>{60, 60, 61, 62, 63, 64}));  // the inactive round once
    EXPECT_EQ(lookups_of(std::string(kAccount)).size(), before);  // no round reached Gmail, no warm-up
    EXPECT_EQ(net_events(), std::vector<std::string>{});  // and none of them had news of the network
    held.reset();
    run_until(66'500ms);
    // The round at 65 goes through, then the warm-up follows it; the
    // timer's triggers meanwhile collapsed into none more.
    EXPECT_EQ(round_times(), (std::vector<double>{60, 60, 61, 62, 63, 64, 65}));
    EXPECT_EQ(lookups_of(std::string(kAccount)).size(), before + 3);
    EXPECT_EQ(net_events(), std::vector<std::string>{"false"});
}

TEST_F(WorkersTiming, AnIntervalChangeTakesEffectAtTheNextTick) {
    synced();
    put_kv("sync:interval", "600");
    start();
    run_until(20'500ms);
    EXPECT_TRUE(round_times().empty());
    put_kv("sync:interval", "15");
    run_until(21'500ms);
    EXPECT_EQ(round_times(), (std::vector<double>{21, 21}));  // the active and the inactive worker
    run_until(36'500ms);
    EXPECT_EQ(round_times(), (std::vector<double>{21, 21, 36, 36}));
}

// A send stalled at the fake: stop() aborts it, returning before the request
// could have timed out by itself, and the send is never repeated.
TEST_F(WorkersTiming, StopAbortsAStalledRequestAndTheSendIsNeverRepeated) {
    synced();
    gmail.set_slow_delay(600s);  // far past the request time-out
    gmail.inject(GmailFault(GmailFault::StallAfterApply, 1, "messages.send"));
    std::mutex m;
    std::condition_variable cv;
    bool applied = false;
    gmail.on_applied("messages.send", [&](const GmailRequest&) {
        std::lock_guard l(m);
        applied = true;
        cv.notify_all();
    });
    const std::string mid = "<stall-1@example.com>";
    std::int64_t op = 0;
    {
        auto c = conn();
        op = must(core::sync::queue::enqueue(*c, kAccount, outbox_test::send_op(mid), false, clock.now_ms())).op_id;
    }
    start();
    settle();
    clock.advance(1s);  // the first outbox pass
    {
        std::unique_lock l(m);
        ASSERT_TRUE(cv.wait_for(l, 90s, [&] { return applied; }));
    }
    const auto before = std::chrono::steady_clock::now();
    workers->stop();
    const auto took = std::chrono::steady_clock::now() - before;
    workers.reset();
    EXPECT_LT(took, http->options().timeout);
    gmail.stop();  // releases the held answer

    auto c = conn();
    const auto row = must(core::store::queue::get(*c, op));
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->dispatch_state == "dispatching" || row->dispatch_state == "unknown") << row->dispatch_state;
    EXPECT_EQ(gmail.sends_with_message_id(std::string(kAccount), mid), 1u);

    // The next start recovers the row as unknown; it is only searched for.
    must(core::store::queue::recover_dispatching(*c, clock.now_ms()));
    EXPECT_EQ(must(core::store::queue::get(*c, op))->dispatch_state, "unknown");
}

// A quit while a send is on the wire: with a grace, a slow answer is
// waited for, the send ends as sent, and nothing further starts; when the
// grace runs out first the request is aborted as without one.
struct HeldSend {
    std::mutex m;
    std::condition_variable cv;
    bool at_gmail = false;
    bool release = false;
    // Holds the send's answer at the fake (the change is applied) until
    // released.
    void hold(test::fake_google::FakeGmail& gmail) {
        gmail.on_applied("messages.send", [this](const GmailRequest&) {
            std::unique_lock l(m);
            at_gmail = true;
            cv.notify_all();
            cv.wait_for(l, 90s, [this] { return release; });
        });
    }
    bool wait_at_gmail() {
        std::unique_lock l(m);
        return cv.wait_for(l, 90s, [this] { return at_gmail; });
    }
    void let_go() {
        std::lock_guard l(m);
        release = true;
        cv.notify_all();
    }
};

class QuitWithASendOnTheWire : public WorkersTiming {
protected:
    void SetUp() override {
        WorkersTiming::SetUp();
        synced();
        held.hold(gmail);
        auto c = conn();
        for (const auto* mid : {kFirst, kSecond})
            ops.push_back(
                must(core::sync::queue::enqueue(*c, kAccount, outbox_test::send_op(mid), false, clock.now_ms())).op_id);
        start();
        settle();
        clock.advance(1s);  // the first outbox pass
    }
    void TearDown() override {
        held.let_go();
        WorkersTiming::TearDown();
    }
    // With the first send held at the fake, a stop with a 10 s grace;
    // `meanwhile` runs once the stop waits for the outbox alone (every other
    // worker has ended, the stop sleeps on the clock). The first send reached
    // Gmail once whatever came of it; the second never started.
    void stop_with_grace(const std::function<void()>& meanwhile) {
        ASSERT_TRUE(held.wait_at_gmail());
        std::jthread stopper([this] { workers->stop(10s); });
        if (!test::eventually([&] { return workers->running() <= 1 && clock.waiting_sleepers() >= 1; })) {
            ADD_FAILURE() << "the stop never waited for the outbox alone: " << workers->running() << " running";
            clock.advance(10s);  // lets the stop end
            return;
        }
        meanwhile();
        stopper.join();
        workers.reset();
        held.let_go();
        EXPECT_EQ(gmail.sends_with_message_id(std::string(kAccount), kFirst), 1u);
        EXPECT_EQ(state_of(ops[1]), "pending");
        EXPECT_EQ(gmail.sends_with_message_id(std::string(kAccount), kSecond), 0u);
    }
    std::string state_of(std::int64_t op) {
        auto c = conn();
        const auto row = must(core::store::queue::get(*c, op));
        return row ? row->dispatch_state : "<gone>";
    }
    static constexpr const char* kFirst = "<quit-1@example.com>";
    static constexpr const char* kSecond = "<quit-2@example.com>";
    HeldSend held;
    std::vector<std::int64_t> ops;
};

TEST_F(QuitWithASendOnTheWire, TheSendFinishesWithinTheGraceAndNothingMoreStarts) {
    stop_with_grace([this] { held.let_go(); });  // the slow answer arrives, the clock untouched
    const auto first = state_of(ops[0]);
    EXPECT_TRUE(first == "sent" || first == "reconciled") << first;
}

TEST_F(QuitWithASendOnTheWire, WhenTheGraceRunsOutTheSendIsLeftAsWithoutOne) {
    stop_with_grace([this] { clock.advance(10s); });  // no answer within the grace
    const auto first = state_of(ops[0]);
    EXPECT_TRUE(first == "dispatching" || first == "unknown") << first;
}

}  // namespace

namespace {

// The instrument of the next test: requests of two callers (two sessions)
// at Gmail at once count, two of one caller do not.
TEST_F(RoundsFixture, TheFakeCountsOnlyOverlapsOfDifferentCallers) {
    synced();
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    // Each request waits at Gmail for the next one to arrive: pairs meet.
    gmail.on_request("", [&](const GmailRequest&) {
        std::unique_lock l(m);
        ++arrived;
        cv.notify_all();
        cv.wait_for(l, 90s, [&] { return arrived % 2 == 0; });
    });
    auto second = std::make_shared<core::auth::AccountSession>(core::auth::AccountSession::from_refresh_token(
        std::string(kAccount), google.issue_refresh_token(std::string(kAccount)), http, google.auth_config(), clock));
    const core::gmail::client::GmailClient a(http, session, options());
    const core::gmail::client::GmailClient b(http, second, options());
    const auto both = [](const core::gmail::client::GmailClient& x, const core::gmail::client::GmailClient& y) {
        std::jthread one([&] { EXPECT_TRUE(x.get_profile()); });
        std::jthread two([&] { EXPECT_TRUE(y.get_profile()); });
    };
    both(a, a);
    EXPECT_EQ(gmail.overlaps(std::string(kAccount)), 1u);
    EXPECT_EQ(gmail.caller_overlaps(std::string(kAccount)), 0u);
    both(a, b);
    EXPECT_EQ(gmail.overlaps(std::string(kAccount)), 2u);
    EXPECT_EQ(gmail.caller_overlaps(std::string(kAccount)), 1u);
}

// Workers and commands side by side never have requests of two holders of
// one account at Gmail at once: a thread view on a slow fake, the outbox with due
// operations, the rounds and the warm-ups, over a simulated minute.
TEST_F(WorkersTiming, WorkersAndCommandsNeverOverlapAtGmail) {
    const auto inbox = add_threads(12);
    synced();
    put_kv("sync:interval", "15");
    {
        auto c = conn();
        for (std::size_t i = 0; i < 4; ++i)
            must(core::sync::queue::enqueue(*c, kAccount,
                                            outbox_test::modify_op({inbox[i]}, {"STARRED"}, {"UNREAD"}), false,
                                            clock.now_ms()));
    }
    gmail.set_slow_delay(150ms);
    gmail.inject(GmailFault(GmailFault::Slow, -1, "threads.get"));
    gmail.add_message(std::string(kAccount), mail("arrives"));

    // The metadata fetch of one step has two threads in flight at a time, so
    // the fake's plain overlap count cannot tell steps apart; its count of
    // overlapping callers can, with every worker and the viewer signed in on
    // its own. Each request also checks that its account's lock is held
    // while it is at Gmail: taking the lock from here must fail.
    std::atomic<int> unlocked = 0;
    gmail.on_request("", [&](const GmailRequest& r) {
        if (auto free = locks->try_lock(r.account)) ++unlocked;
    });
    session_per_thread = true;
    start();
    std::atomic<bool> viewed = false;
    // The viewer waits on a clock of its own, so it never holds the
    // workers' clock back.
    test::FakeClock viewer_clock;
    viewer_clock.set_auto_advance(true);
    auto viewer_session = std::make_shared<core::auth::AccountSession>(core::auth::AccountSession::from_refresh_token(
        std::string(kAccount), google.issue_refresh_token(std::string(kAccount)), http, google.auth_config(),
        viewer_clock));
    auto viewer_options = options();
    viewer_options.clock = &viewer_clock;
    const core::gmail::client::GmailClient viewer_client(http, viewer_session, viewer_options);
    std::jthread viewer([&] {
        cid_protocol::CidResourceRegistry registry(viewer_clock);
        for (std::size_t i = 4; i < 10; ++i) {
            ++test_lock_waiters;
            auto guard = locks->lock(kAccount);
            ++test_lock_holders;
            --test_lock_waiters;
            ASSERT_TRUE(guard);
            auto view = core::sync::thread::load_thread(viewer_client, *pool, kAccount, inbox[i], dir / "cache", registry,
                                                        std::nullopt);
            EXPECT_TRUE(view) << view.error().text();
            guard.reset();
            --test_lock_holders;
        }
        viewed = true;
    });
    // The viewer's own waits are on the clock too: keep it moving until the
    // views are done.
    int second = 1;
    for (; !viewed && second < 300; ++second) run_until(std::chrono::seconds(second));
    EXPECT_TRUE(viewed);
    run_until(std::chrono::seconds(std::max(second, 61)));
    viewer.join();

    EXPECT_EQ(unlocked.load(), 0);
    EXPECT_EQ(gmail.caller_overlaps(std::string(kAccount)), 0u);
    EXPECT_GE(own_sessions(), 3u);  // the outbox, the rounds and the warm-ups, each on its own
    EXPECT_LE(gmail.max_in_flight(std::string(kAccount)), 2);  // one step's pair at most
    EXPECT_GT(gmail.requests().size(), 30u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM op_queue WHERE account_id = ?1"), 0)  // the outbox got through
        << column("SELECT IFNULL(last_error, dispatch_state) FROM op_queue WHERE account_id = ?1")[0];
    EXPECT_GE(round_times().size(), 8u);                                          // rounds at 15, 30, 45, 60
    EXPECT_GE(scalar("SELECT COUNT(*) FROM messages WHERE account_id = ?1 AND fetched_full = 1"), 6);
}

}  // namespace
