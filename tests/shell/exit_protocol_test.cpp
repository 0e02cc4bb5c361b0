// The exit protocol on a fake clock: refused requests show the window and
// ask the page to save, app_finish_exit lets the next request through, and
// a page that never answers is given up on at the deadline.
#include <gtest/gtest.h>

#include <vector>

#include "commands/mod.h"
#include "shell/exit_protocol.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/recording_app_handle.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// The hooks only record what the protocol asks for, so a test reads the counts and lists instead
// of seeing a window or a process end. EXIT_READY is shared by the whole process, which is why it
// is cleared on both sides of each test: a flag left set would let the next test's first request
// through.
class ExitProtocolTest : public ::testing::Test {
protected:
    void SetUp() override { commands::EXIT_READY.store(false); }
    void TearDown() override { commands::EXIT_READY.store(false); }

    // The hooks capture the fixture, and the protocol follows the fixture's clock, so the returned
    // object must not outlive the test. The recorded deadlines are points in time, not delays.
    shell::ExitProtocol make() {
        return shell::ExitProtocol(clock, 10s,
                                   shell::ExitHooks{[this] { ++shown; }, [this](bool q) { flushes.push_back(q); },
                                                    [this](core::SteadyTime t) { armed.push_back(t); },
                                                    [this](int code) { quits.push_back(code); }});
    }

    test::FakeClock clock;
    int shown = 0;
    std::vector<bool> flushes;
    std::vector<core::SteadyTime> armed;
    std::vector<int> quits;
};

TEST_F(ExitProtocolTest, RefusedUntilTheFlagIsSet) {
    auto p = make();
    const auto start = clock.steady_now();
    p.request(0);
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(flushes, std::vector<bool>{true});
    EXPECT_TRUE(quits.empty());
    ASSERT_EQ(armed.size(), 1u);
    EXPECT_EQ(armed[0], start + 10s);

    // The flag is set directly here, standing for the page's answer. The second request reads it
    // and goes straight to quitting with its own code.
    commands::EXIT_READY.store(true, std::memory_order_release);
    p.request(0);
    EXPECT_EQ(quits, std::vector<int>{0});
    EXPECT_EQ(flushes.size(), 1u) << "a request with the flag set only exits";
    EXPECT_TRUE(p.quitting());
}

TEST_F(ExitProtocolTest, FlagAlreadySetExitsWithTheCode) {
    commands::EXIT_READY.store(true);
    auto p = make();
    // A code other than 0 shows that the request's own code is passed on, not a fixed one.
    p.request(3);
    EXPECT_EQ(quits, std::vector<int>{3});
    EXPECT_EQ(shown, 0);
    EXPECT_TRUE(flushes.empty());
    EXPECT_TRUE(armed.empty());
}

TEST_F(ExitProtocolTest, EachRefusedRequestFlushesAgainButTheDeadlineStays) {
    auto p = make();
    // With the first request at t and the second at t+4s, the deadline stays t+10s and does not
    // move to t+14s. Otherwise repeated requests could put off the exit without end.
    const auto first = clock.steady_now() + 10s;
    p.request(0);
    clock.advance(4s);
    p.request(0);
    EXPECT_EQ(shown, 2);
    EXPECT_EQ(flushes, (std::vector<bool>{true, true}));
    EXPECT_EQ(armed.size(), 1u);
    EXPECT_EQ(p.deadline(), first);
}

TEST_F(ExitProtocolTest, SilentPageExitsAtTheDeadlineWithAWarning) {
    test::LogCapture log;
    auto p = make();
    p.request(0);
    // One millisecond short of the 10s: the check must arm the timer again, since the one that
    // just fired is used up and nothing else would come back at the deadline.
    clock.advance(9999ms);
    p.check_deadline();  // a timer that fired early
    EXPECT_TRUE(quits.empty());
    EXPECT_EQ(armed.size(), 2u) << "re-armed for the same deadline";
    EXPECT_EQ(armed[1], armed[0]);
    EXPECT_TRUE(log.warnings().empty());

    // Now exactly 10000ms have passed, and a clock equal to the deadline already counts as
    // reached.
    clock.advance(1ms);
    p.check_deadline();
    EXPECT_EQ(quits, std::vector<int>{0});
    ASSERT_EQ(log.warnings().size(), 1u);
    EXPECT_EQ(log.warnings()[0], "exiting without app_finish_exit: the page did not finish saving in time");

    // Nothing happens twice once quitting.
    p.check_deadline();
    p.request(0);
    EXPECT_EQ(quits.size(), 1u);
    EXPECT_EQ(flushes.size(), 1u);
}

TEST_F(ExitProtocolTest, DeadlineWithoutARequestDoesNothing) {
    auto p = make();
    clock.advance(60s);
    p.check_deadline();
    EXPECT_TRUE(quits.empty());
    EXPECT_TRUE(armed.empty());
}

// app_finish_exit is the page's answer; called twice, the process still
// ends once, with 0.
TEST_F(ExitProtocolTest, AppFinishExitTwice) {
    test::TempDir root;
    // This handle only collects the exit codes; nothing reaches the protocol until the loop below
    // passes them on.
    test::RecordingAppHandle app({root / "d", root / "c", root / "s", root / "g"});
    auto p = make();
    p.request(0);  // SIGTERM: refused, flushed
    commands::app_finish_exit(app);
    commands::app_finish_exit(app);
    // Both calls ask for an exit with 0. It is the protocol, already quitting after the first,
    // that swallows the second.
    ASSERT_EQ(app.exit_requests(), (std::vector<int>{0, 0}));
    for (int code : app.exit_requests()) p.request(code);  // the handle's way to the protocol
    EXPECT_EQ(quits, std::vector<int>{0});
    EXPECT_EQ(flushes.size(), 1u);
    EXPECT_TRUE(commands::EXIT_READY.load());
}

}  // namespace
