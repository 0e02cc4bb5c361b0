// One pass of the outbox and draft workers, and the publication of a round,
// through a recording context: which events go to the page, when the
// network state is published, and how often a failing pass is logged.
#include <gtest/gtest.h>

#include "core/store/drafts.h"
#include "core/sync/outbox_fixture.h"
#include "rounds_fixture.h"
#include "support/log_capture.h"
#include "core/sync/workers_internal.h"

namespace {

using namespace rounds_test;
namespace q = core::sync::queue;

class Passes : public RoundsFixture {
protected:
    // A label operation that has failed five times and is due now.
    std::int64_t failed_often(const std::string& thread) {
        auto c = conn();
        const auto id =
            must(q::enqueue(*c, kAccount, outbox_test::modify_op({thread}, {"STARRED"}, {}), false, clock.now_ms()))
                .op_id;
        must(c->execute("UPDATE op_queue SET attempts = 5 WHERE id = ?1", id));
        return id;
    }
};

TEST_F(Passes, CompletionsAreAnnouncedInOrderEvenWhenOneCannotBeSent) {
    const auto threads = add_threads(2);
    synced();
    const auto first = failed_often(threads[0]);
    const auto second = failed_often(threads[1]);
    auto ctx = context();
    int calls = 0;
    auto record = ctx.emit;
    ctx.emit = [&](std::string_view event, std::string payload) -> std::expected<void, core::DesktopError> {
        if (event == "op-completed" && calls++ == 0) return std::unexpected(core::DesktopError::emit("window gone"));
        return record(event, std::move(payload));
    };
    test::LogCapture logs;
    w::run_outbox_cycle(ctx);
    EXPECT_EQ(logs.count("op-completed event"), 1u);
    const auto events = recorded.events_copy();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "op-completed");
    EXPECT_EQ(events[0].second, R"({"account":")" + std::string(kAccount) + R"(","opId":)" + std::to_string(second) +
                                    "}");
    EXPECT_EQ(recorded.network, std::vector<bool>{false});
    (void)first;
}

TEST_F(Passes, APassThatUsedNoSessionPublishesNothing) {
    synced();
    auto ctx = context();
    w::run_outbox_cycle(ctx);
    w::run_draft_cycle(ctx);
    EXPECT_TRUE(recorded.events_copy().empty());
    EXPECT_TRUE(recorded.network.empty());
    EXPECT_TRUE(recorded.lookups_copy().empty());

    // Dirty drafts of a busy account only: nothing published either.
    core::store::drafts::DraftRow d;
    d.local_id = "local-1";
    d.mode = "new";
    d.subject = "Hello";
    d.updated_at = clock.now_ms();
    {
        auto c = conn();
        must(core::store::drafts::upsert(*c, kAccount, d));
    }
    auto held = locks->try_lock(kAccount);
    ASSERT_TRUE(held);
    w::run_draft_cycle(ctx);
    EXPECT_TRUE(recorded.network.empty());
    held.reset();
    w::run_draft_cycle(ctx);
    EXPECT_EQ(recorded.network, std::vector<bool>{false});
    EXPECT_EQ(gmail.draft_count(std::string(kAccount)), 1u);
}

TEST_F(Passes, AFailedCycleStillAnnouncesWhatReachedGmail) {
    const auto threads = add_threads(2);
    synced();
    const auto first = failed_often(threads[0]);
    failed_often(threads[1]);
    // The second row reaches Gmail, then the store refuses to remove it.
    gmail.on_applied("threads.modify", [&](const GmailRequest& r) {
        if (r.segments.size() < 2 || r.segments[1] != threads[1]) return;
        auto c = pool->get();
        ASSERT_TRUE(c);
        ASSERT_TRUE((*c)->execute("CREATE TRIGGER refuse BEFORE DELETE ON op_queue BEGIN SELECT RAISE(ABORT, 'no'); END"));
    });
    auto ctx = context();
    test::LogCapture logs;
    w::run_outbox_cycle(ctx);
    EXPECT_EQ(logs.count("op worker"), 1u);
    const auto events = recorded.events_copy();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second, R"({"account":")" + std::string(kAccount) + R"(","opId":)" + std::to_string(first) + "}");
    EXPECT_TRUE(recorded.network.empty());  // a failed cycle publishes no network state
}

TEST(RepeatedWarning, AFailureThatComesBackIsLoggedAtMostEveryFiveMinutes) {
    struct Step {
        const char* kind;
        int at_s;
        bool logged;
        std::int64_t repeats;  // when logged
    };
    const Step steps[] = {
        {"store", 0, true, 0},    // the first failure
        {"store", 1, false, 0},   // the same, a second later
        {"store", 299, false, 0},
        {"store", 300, true, 2},  // five minutes on: logged with the two left out
        {"store", 301, false, 0},
        {"http", 302, true, 0},   // another kind: logged at once
        {"store", 303, true, 0},  // and back
        {nullptr, 304, false, 0}, // a pass that succeeds
        {"store", 305, true, 0},  // starts afresh
    };
    w::RepeatedWarning warnings;
    const core::SteadyTime t0{};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at_s);
        if (!s.kind) {
            warnings.cleared();
            continue;
        }
        std::int64_t repeats = -1;
        EXPECT_EQ(warnings.due(s.kind, t0 + std::chrono::seconds(s.at_s), repeats), s.logged);
        if (s.logged) {
            EXPECT_EQ(repeats, s.repeats);
        }
    }
}

// A store that refuses every write (a full disk) fails the outbox's pass
// every second; the log does not get a line each time.
TEST_F(Passes, AStoreThatRefusesEveryPassIsLoggedOnce) {
    const auto threads = add_threads(1);
    synced();
    failed_often(threads[0]);
    {
        auto c = conn();
        must(c->execute("CREATE TRIGGER refuse BEFORE UPDATE ON op_queue BEGIN SELECT RAISE(ABORT, 'full'); END"));
    }
    auto ctx = context();
    w::RepeatedWarning warnings;
    test::LogCapture logs;
    for (int pass = 0; pass < 60; ++pass) {
        w::run_outbox_cycle(ctx, w::OutboxPass{{}, {}, &warnings});
        clock.advance(1s);
    }
    EXPECT_EQ(logs.count("op worker"), 1u);
    EXPECT_EQ(gmail_requests(), 0u);  // every pass failed before Gmail
    clock.advance(w::kRepeatedWarningEvery);
    w::run_outbox_cycle(ctx, w::OutboxPass{{}, {}, &warnings});
    const auto lines = logs.with_message("op worker");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].has_field("repeats"));
}

TEST_F(Passes, ARoundsResultGoesOutAsTheNetworkStateAndTheNewMail) {
    auto ctx = context();
    h::ScheduledSyncResult r;
    r.offline = true;
    r.run_again = true;
    r.attempted = true;
    r.new_mail.push_back({std::string(kAccount), "t1", "Ann", "Hi"});
    EXPECT_TRUE(w::publish_scheduled_sync_result(ctx, r));
    const auto events = recorded.events_copy();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (std::pair<std::string, std::string>{"net-offline", "true"}));
    ASSERT_EQ(recorded.notified.size(), 1u);
    EXPECT_EQ(recorded.notified[0], r.new_mail);

    // A failed send is logged and the mail still announced.
    ctx.emit = [](std::string_view, std::string) -> std::expected<void, core::DesktopError> {
        return std::unexpected(core::DesktopError::emit("x"));
    };
    test::LogCapture logs;
    r.run_again = false;
    EXPECT_FALSE(w::publish_scheduled_sync_result(ctx, r));
    EXPECT_EQ(logs.count("net-offline event"), 1u);
    EXPECT_EQ(recorded.notified.size(), 2u);
}

// A round that tried no account (none selected, or the only one busy) read
// the network state at its start; another worker's failed request may have
// changed it since, so repeating it could take the offline strip away.
TEST_F(Passes, ARoundThatTriedNoAccountSendsNoNetworkState) {
    auto ctx = context();
    for (const bool offline : {false, true}) {
        h::ScheduledSyncResult r;
        r.offline = offline;
        r.new_mail.push_back({std::string(kAccount), "t1", "Ann", "Hi"});
        EXPECT_FALSE(w::publish_scheduled_sync_result(ctx, r));
    }
    EXPECT_TRUE(recorded.events_copy().empty());
    EXPECT_EQ(recorded.notified.size(), 2u);
}

}  // namespace
