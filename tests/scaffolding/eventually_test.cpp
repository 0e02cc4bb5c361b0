// test::eventually: the condition is looked at until it holds, the work
// between looks runs in between, and the safety net is read on the clock
// given (a fake one here, moved by the work between looks).
#include <gtest/gtest.h>

#include <chrono>

#include "support/eventually.h"
#include "support/fake_clock.h"

namespace {

using namespace std::chrono_literals;

TEST(Eventually, LooksUntilTheConditionHoldsRunningTheWorkBetween) {
    struct Case {
        const char* name;
        int holds_at;  // the look at which the condition first holds
        int betweens;  // the work between looks that ran
    };
    const Case cases[] = {{"at once", 1, 0}, {"at the fifth look", 5, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeClock clock;
        int looks = 0, betweens = 0;
        EXPECT_TRUE(test::eventually([&] { return ++looks >= c.holds_at; },
                                     {.clock = &clock, .between = [&] { ++betweens; }}));
        EXPECT_EQ(looks, c.holds_at);
        EXPECT_EQ(betweens, c.betweens);
    }
}

TEST(Eventually, GivesUpAtTheFirstLookPastTheSafetyNetOnItsClock) {
    test::FakeClock clock;
    const auto start = clock.steady_now();
    EXPECT_FALSE(test::eventually([] { return false; },
                                  {.clock = &clock, .limit = 90s, .between = [&] { clock.advance(1s); }}));
    EXPECT_EQ(clock.steady_now() - start, 91s);
}

}  // namespace
