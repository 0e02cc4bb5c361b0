// Stopping the background workers within a bound, and the network state
// the workers' Gmail requests publish as they go.
#include <gtest/gtest.h>

#include <gmock/gmock.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <semaphore>
#include <stop_token>
#include <thread>

#include "core/store/mail_db.h"
#include "logging/logging.h"
#include "core/sync/workers.h"
#include "core/sync/workers_internal.h"
#include "shell/workers.h"
#include "shell/workers_internal.h"
#include "support/commands_fixture.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/recording_app_handle.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

class Workers final : public shell::BackgroundWorkers {
public:
    explicit Workers(std::binary_semaphore* release, std::atomic<bool>* destroyed)
        : release_(release), destroyed_(destroyed) {}
    ~Workers() override { destroyed_->store(true); }
    void stop() override {
        if (release_) release_->acquire();
    }

private:
    std::binary_semaphore* release_;
    std::atomic<bool>* destroyed_;
};

TEST(BackgroundWorkers, WorkersThatEndInTimeAreStoppedAndFreed) {
    test::FakeClock clock;
    std::atomic<bool> destroyed{false};
    EXPECT_TRUE(shell::stop_background_workers(std::make_unique<Workers>(nullptr, &destroyed), 5s, clock));
    EXPECT_TRUE(destroyed.load());
}

TEST(BackgroundWorkers, WorkersPastTheBoundAreReportedWhileTheyRunAndJoinedBeforeTheStopReturns) {
    test::FakeClock clock;
    test::LogCapture log;
    std::binary_semaphore release{0};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> reported{false};
    bool freed_when_reported = true;
    std::size_t warnings_when_reported = 0;
    bool result = true;
    std::thread exiting([&] {
        result = shell::stop_background_workers(std::make_unique<Workers>(&release, &destroyed), 5s, clock, [&] {
            freed_when_reported = destroyed.load();
            warnings_when_reported = log.count("background workers did not stop in time");
            reported.store(true);
            release.release();  // the late worker ends now
        });
    });
    clock.wait_for_sleepers(1);
    clock.advance(4999ms);
    EXPECT_FALSE(reported.load());
    clock.advance(1ms);
    exiting.join();
    EXPECT_TRUE(reported.load());
    EXPECT_EQ(warnings_when_reported, 1u);
    EXPECT_FALSE(freed_when_reported) << "still in use by the stopping thread";
    EXPECT_FALSE(result);
    EXPECT_TRUE(destroyed.load()) << "the stop returned before the workers ended";
}

// Its destructor tells standard error (with no buffer in between).
struct Noisy {
    const char* what;
    ~Noisy() { (void)!::write(STDERR_FILENO, what, std::strlen(what)); }
};

// Stop ignores the stop request and keeps using what it refers to.
class Ignoring final : public shell::BackgroundWorkers {
public:
    explicit Ignoring(const Noisy& used) : used_(used) {}
    void stop() override {
        // Never released: a safety net only, should the process not end.
        std::binary_semaphore never{0};
        (void)never.try_acquire_for(90s);
        std::fputs(used_.what, stderr);
    }

private:
    const Noisy& used_;
};

// The application's exit with a worker that ignores its stop: the report,
// then the process ends with the exit's status while the worker runs; no
// destructor (of what it refers to, nor a static one) runs, and nothing
// after the stop does. A fresh process: re-executed, not forked.
TEST(BackgroundWorkersExit, AWorkerPastTheBoundIsReportedAndTheProcessEndsUnderIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The log's lines leave out their messages: each is told here.
            logging::set_observer_for_testing([](const logging::Event& e) {
                const std::string line = std::string(e.message) + "\n";
                (void)!::write(STDERR_FILENO, line.data(), line.size());
            });
            static const Noisy kStatic{"a static object was destroyed\n"};
            const Noisy used{"the worker's object was destroyed\n"};
            // Buffered: lost unless the exit flushes it.
            static char buffer[BUFSIZ];
            std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
            std::fputs("buffered before the exit\n", stderr);
            test::FakeClock clock;
            std::jthread bound([&] {
                clock.wait_for_sleepers(1);
                clock.advance(shell::kWorkerStopBound);
            });
            (void)shell::stop_background_workers(std::make_unique<Ignoring>(used), shell::kWorkerStopBound, clock,
                                                 [] { shell::end_process_now(3); });
            std::fputs("the stop returned\n", stderr);
        },
        ::testing::ExitedWithCode(3),
        ::testing::AllOf(::testing::HasSubstr("background workers did not stop in time"),
                         ::testing::HasSubstr("buffered before the exit"),
                         ::testing::Not(::testing::HasSubstr("destroyed")),
                         ::testing::Not(::testing::HasSubstr("the stop returned"))));
}

// Workers over the shell's context whose stop waits for `release` and then
// does what a worker ending late may still do: tell the page.
class SlowToStop final : public shell::BackgroundWorkers {
public:
    using Semaphore = std::shared_ptr<std::binary_semaphore>;
    SlowToStop(core::sync::workers::Context ctx, Semaphore release, Semaphore freed,
               std::shared_ptr<std::atomic<bool>> emitted)
        : freed_{std::move(freed)}, ctx_(std::move(ctx)), release_(std::move(release)), emitted_(std::move(emitted)) {}
    void stop() override {
        release_->acquire();
        emitted_->store(ctx_.emit("threads:changed", "{}").has_value());
    }

private:
    // First, so destroyed last: released once the context is gone.
    struct Freed {
        Semaphore s;
        ~Freed() { s->release(); }
    } freed_;
    core::sync::workers::Context ctx_;
    Semaphore release_;
    std::shared_ptr<std::atomic<bool>> emitted_;
};

using WorkersLifetime = test::CommandsFixture;

TEST_F(WorkersLifetime, AWorkerEndingAfterTheBoundKeepsTheHandleUntilItEnds) {
    auto handle = std::make_shared<test::RecordingAppHandle>(bases);
    const std::weak_ptr<test::RecordingAppHandle> watched = handle;
    auto release = std::make_shared<std::binary_semaphore>(0);
    auto freed = std::make_shared<std::binary_semaphore>(0);
    auto emitted = std::make_shared<std::atomic<bool>>(false);
    auto workers = std::make_unique<SlowToStop>(shell::worker_context(handle, state), release, freed, emitted);

    bool in_time = true;
    bool kept_when_late = false;
    std::thread exiting([&] {
        in_time = shell::stop_background_workers(std::move(workers), 5s, clock, [&] {
            // The shell lets its handle go; the worker still ending holds a share.
            handle.reset();
            kept_when_late = !watched.expired();
            release->release();
        });
    });
    clock.wait_for_sleepers(1);
    clock.advance(5s);
    exiting.join();
    EXPECT_FALSE(in_time);
    EXPECT_TRUE(kept_when_late);
    freed->acquire();
    EXPECT_TRUE(emitted->load());
    EXPECT_TRUE(watched.expired()) << "the handle outlived the workers";
}

// The workers' context over a signed-in account with its mailbox synced
// once (so its access token is at hand), the fake Gmail over HTTP.
class WorkersNetwork : public test::CommandsFixture {
protected:
    static constexpr const char* kAccount = "a@example.com";
    void SetUp() override {
        CommandsFixture::SetUp();
        add_account(kAccount, true);
        sign_in(kAccount);
        (void)google.gmail().add_message(kAccount,
                                         "From: Friend <friend@example.org>\r\nTo: a@example.com\r\nSubject: Hi\r\n"
                                         "Message-ID: <hi@example.org>\r\nContent-Type: text/plain\r\n\r\nHi\r\n");
        ASSERT_TRUE(call_driven("sync_now", {{"account", kAccount}}).ok);
        ASSERT_EQ(stored(), "0");
        ctx.emplace(shell::worker_context(app, state));
    }
    void TearDown() override {
        stop.request_stop();
        if (round.joinable()) round.join();
        CommandsFixture::TearDown();
    }
    std::optional<std::string> stored() {
        auto c = db();
        auto v = core::store::get_kv(*c, core::store::keys::kNetOffline);
        return v ? *v : std::nullopt;
    }
    std::vector<std::string> net_events() {
        std::vector<std::string> out;
        for (const auto& e : app->events_named("net-offline")) out.push_back(e.payload);
        return out;
    }
    // The active account's scheduled round on its own thread; the fake
    // clock stays still unless the test moves it.
    void start_round() {
        round = std::jthread([this] { result = core::sync::workers::run_active_scheduled_sync(*ctx, stop.get_token()); });
    }
    std::optional<core::sync::workers::Context> ctx;
    std::stop_source stop;
    std::jthread round;
    std::optional<core::store::Result<core::sync::history::ScheduledSyncResult>> result;
};

TEST_F(WorkersNetwork, OfflineIsPublishedAtTheFirstFailedRequestAndOnlineAtTheFirstAnswer) {
    const auto before = net_events().size();
    // Requests lost on the way: the retry waits a second of the (still)
    // fake clock, and the state is out before it.
    google.gmail().inject({test::fake_google::GmailFault::DropBeforeApply, -1});
    start_round();
    ASSERT_TRUE(test::eventually([&] { return stored() == "1"; })) << "offline not stored";
    ASSERT_TRUE(test::eventually([&] { return net_events().size() == before + 1; }));
    EXPECT_EQ(net_events().back(), "true");
    clock.wait_for_sleepers(1);  // the back-off of the lost request
    EXPECT_FALSE(result.has_value());

    // The retry is answered: online again, once, and the round ends online.
    google.gmail().clear_faults();
    clock.advance(2s);
    round.join();
    ASSERT_TRUE(result && *result) << (result ? result->error().text() : "no result");
    EXPECT_FALSE((*result)->offline);
    EXPECT_EQ(stored(), "0");
    const auto events = net_events();
    ASSERT_GE(events.size(), before + 2);
    EXPECT_EQ(events[before + 1], "false");
    // Later answers of the same round told nothing new (the round's own
    // report may follow).
    for (std::size_t i = before + 2; i < events.size(); ++i) EXPECT_EQ(events[i], "false");
}

TEST_F(WorkersNetwork, AStoppedServiceShowsOfflineWithinSecondsWhileTheRetriesGoOn) {
    const auto before = net_events().size();
    google.stop();
    start_round();
    ASSERT_TRUE(test::eventually([&] { return stored() == "1" && net_events().size() > before; }))
        << "offline not published";
    EXPECT_EQ(net_events().back(), "true");
    EXPECT_FALSE(result.has_value()) << "the round is still in its back-off";
    // The retries run out (back-offs take no real time now): the round
    // ends offline, and no failed retry repeated the news.
    clock.set_auto_advance(true);
    clock.advance(2s);
    round.join();
    ASSERT_TRUE(result && *result) << (result ? result->error().text() : "no result");
    EXPECT_TRUE((*result)->offline);
    EXPECT_EQ(stored(), "1");
    EXPECT_EQ(net_events().size(), before + 1);
}

// A mark-read failing on a dead link: each outbox cycle tries it once and
// waits for the next outside the account's lock (the fake clock never moves
// here, so an in-call back-off would never end), and while a later attempt
// hangs with the lock held, opening the unopened thread is answered at once
// from the store: its message, its body marked as not downloaded.
TEST_F(WorkersNetwork, AnOfflineOpeningIsAnsweredFromTheStoreWhileAMarkReadFails) {
    const auto listed = call("threads_list", {{"account", kAccount}, {"labelId", "INBOX"}});
    ASSERT_TRUE(listed.ok) << listed.error;
    ASSERT_EQ(listed.value["items"].size(), 1u);
    const std::string thread = listed.value["items"][0]["id"].get<std::string>();
    const auto read = call("thread_mark_read", {{"account", kAccount}, {"threadIds", {thread}}, {"undoable", false}});
    ASSERT_TRUE(read.ok) << read.error;
    google.gmail().inject({test::fake_google::GmailFault::DropBeforeApply, -1, "threads.modify"});
    const auto modifies = [&] { return google.gmail().count("threads.modify"); };

    core::sync::workers::run_outbox_cycle(*ctx, std::stop_token{});
    const auto tried = modifies();
    EXPECT_GE(tried, 1u);
    EXPECT_EQ(stored(), "1");
    EXPECT_TRUE(state->sync_coordinator->try_lock(kAccount)) << "the lock was kept after the attempt";

    // The next attempt, held at the fake while the outbox keeps the lock.
    std::int64_t due = 0;
    {
        auto c = db();
        auto st = c->prepare("SELECT next_attempt_at FROM op_queue WHERE dispatch_state = 'pending'");
        ASSERT_TRUE(st && st->step().value_or(false));
        due = st->int_or(0, 0);
    }
    ASSERT_GT(due, clock.now_ms());
    clock.advance(std::chrono::milliseconds(due - clock.now_ms()));
    std::binary_semaphore entered{0};
    std::binary_semaphore release{0};
    std::atomic<bool> first{true};
    google.gmail().on_request("threads.modify", [&](const auto&) {
        if (!first.exchange(false)) return;
        entered.release();
        release.acquire();
    });
    std::jthread cycle([&] { core::sync::workers::run_outbox_cycle(*ctx, std::stop_token{}); });
    entered.acquire();
    EXPECT_FALSE(state->sync_coordinator->try_lock(kAccount));

    const auto gets = google.gmail().count("threads.get");
    const auto opened_at = std::chrono::steady_clock::now();
    const auto opened = call("thread_get", {{"account", kAccount}, {"threadId", thread}});
    const auto took = std::chrono::steady_clock::now() - opened_at;
    release.release();
    cycle.join();
    ASSERT_TRUE(opened.ok) << opened.error;
    ASSERT_EQ(opened.value["messages"].size(), 1u);
    EXPECT_EQ(opened.value["messages"][0]["fetchedFull"], false);
    EXPECT_EQ(google.gmail().count("threads.get"), gets);
    EXPECT_GT(modifies(), tried);
    RecordProperty("offline_open_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
