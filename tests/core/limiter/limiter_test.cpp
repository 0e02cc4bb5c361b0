/*
 * Drives a rate limiter on a fake clock, so waits are exact numbers and no test sleeps in real
 * time. Blocking calls run on their own threads: a test waits until the caller is asleep on the
 * clock, reads the recorded wait, then moves time or requests a stop to release it. The later
 * tests bind the limiter to a mail store on disk, where a cool-down is kept as a wall-clock end
 * time beside the one in memory. Refusals come in two kinds, a cool-down with its seconds left and
 * a call not dispatched, and the tests tell them apart.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/gmail/error.h"
#include "core/limiter/limiter.h"
#include "core/store/mail_db.h"
#include "core/store/quota.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace core::limiter {
namespace {

using namespace std::chrono_literals;
using Kind = Refusal::Kind;

// A fake clock that also notes every wait asked of it.
class RecordingClock final : public Clock {
public:
    std::int64_t now_ms() const override { return fake.now_ms(); }
    SteadyTime steady_now() const override { return fake.steady_now(); }
    // The wait is noted before the sleep starts, so once wait_for_sleepers returns, waits()
    // already holds it. The lock ends before the sleep; held across it, it would block waits() and
    // other callers until time moved.
    bool sleep_until(SteadyTime deadline, std::stop_token stop) const override {
        {
            std::lock_guard lock(mutex_);
            waits_.push_back(deadline - fake.steady_now());
        }
        return fake.sleep_until(deadline, std::move(stop));
    }
    std::vector<SteadyTime::duration> waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }

    test::FakeClock fake;

private:
    mutable std::mutex mutex_;
    mutable std::vector<SteadyTime::duration> waits_;
};

// Success and refusals of another kind both give nullopt, so comparing with a number fails for
// either.
std::optional<std::uint64_t> rate_limited_secs(const std::expected<void, Refusal>& r) {
    if (r || r.error().kind != Kind::RateLimited) return std::nullopt;
    return r.error().retry_after_secs;
}

// Runs acquire on a thread; the fake clock releases it.
struct Pending {
    // A default value here means success, so read it only after joining the thread. It and done
    // are declared before thread, so both exist when the lambda starts and outlive the join in the
    // destructor.
    std::expected<void, Refusal> result;
    std::atomic<bool> done{false};
    std::jthread thread;
    // The lambda sees only the token passed in, not the jthread's own. Destroying a Pending
    // therefore joins without ending its wait: the test must first move the clock far enough or
    // request a stop.
    Pending(const RateLimiter& l, std::uint32_t cost, std::stop_token stop = {})
        : thread([this, &l, cost, stop] {
              result = l.acquire(cost, stop);
              done = true;
          }) {}
};

TEST(RateLimiterBucket, BurstOf160ThenPacedAt80PerSecond) {
    RecordingClock clock;
    RateLimiter l(clock);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(l.acquire(40));
    EXPECT_TRUE(clock.waits().empty());
    EXPECT_DOUBLE_EQ(l.tokens(), 0.0);

    // Four calls of 40 emptied the 160, so this one must earn 40 tokens at 80 per second: 500 ms.
    Pending fifth(l, 40);
    clock.fake.wait_for_sleepers(1);
    ASSERT_EQ(clock.waits().size(), 1u);
    EXPECT_EQ(clock.waits()[0], 500ms);
    clock.fake.advance(499ms);
    EXPECT_FALSE(fifth.done);
    clock.fake.advance(1ms);
    fifth.thread.join();
    EXPECT_TRUE(fifth.result);
    // Half a second has earned 40 tokens by now, yet tokens() shows 0 - 40, because reading it
    // adds no refill.
    EXPECT_DOUBLE_EQ(l.tokens(), -40.0);  // the debt as of its refill
}

TEST(RateLimiterBucket, LargeCostTakesAtOnceAndOwesTheDebt) {
    RecordingClock clock;
    RateLimiter l(clock);
    ASSERT_TRUE(l.acquire(100));
    EXPECT_DOUBLE_EQ(l.tokens(), 60.0);
    // 60 covers 50, leaving 10, so there is still no wait.
    ASSERT_TRUE(l.acquire(50));
    EXPECT_TRUE(clock.waits().empty());

    Pending big(l, 100);  // 10 left: waits (100 - 10) / 80 s
    clock.fake.wait_for_sleepers(1);
    EXPECT_EQ(clock.waits().at(0), 1125ms);
    clock.fake.advance(1125ms);
    big.thread.join();
    EXPECT_TRUE(big.result);
}

TEST(RateLimiterBucket, ConcurrentCallersQueueBehindEachOthersDebt) {
    RecordingClock clock;
    RateLimiter l(clock);
    ASSERT_TRUE(l.acquire(160));
    Pending first(l, 80);
    clock.fake.wait_for_sleepers(1);
    Pending second(l, 80);
    clock.fake.wait_for_sleepers(2);
    auto waits = clock.waits();
    std::sort(waits.begin(), waits.end());
    // From an empty bucket the first caller needs 80 tokens, 1 s, and leaves a debt of 80. The
    // second must cover that debt and its own 80: 160 / 80 = 2 s.
    EXPECT_EQ(waits, (std::vector<SteadyTime::duration>{1s, 2s}));
    // Releases both sleepers, or the joins at scope end would hang.
    clock.fake.advance(2s);
}

TEST(RateLimiterBucket, NeverHoldsMoreThanCapacity) {
    RecordingClock clock;
    RateLimiter l(clock);
    ASSERT_TRUE(l.acquire(160));
    clock.fake.advance(std::chrono::hours(5));
    // A cost of 0 takes nothing but applies the refill, which tokens() alone would not show.
    ASSERT_TRUE(l.acquire(0));
    EXPECT_DOUBLE_EQ(l.tokens(), 160.0);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(l.acquire(40));
    Pending over(l, 1);
    clock.fake.wait_for_sleepers(1);
    // One token at 80 per second takes 12.5 ms; the 13 ms advance below covers it.
    EXPECT_EQ(clock.waits().at(0), 12500us);
    clock.fake.advance(13ms);
}

TEST(RateLimiterBucket, StopRequestEndsTheWaitUnsent) {
    RecordingClock clock;
    RateLimiter l(clock);
    ASSERT_TRUE(l.acquire(160));
    std::stop_source stop;
    Pending waiting(l, 80, stop.get_token());
    // The clock never moves in this test, so only the stop request can end the wait.
    clock.fake.wait_for_sleepers(1);
    stop.request_stop();
    waiting.thread.join();
    ASSERT_FALSE(waiting.result);
    EXPECT_EQ(waiting.result.error().kind, Kind::NotDispatched);
}

// Places in flight: kMaxInFlight at once; the next caller waits for one to
// be given back (not for the clock), and a stop request ends its wait.
TEST(RateLimiterPlaces, OnlyKMaxInFlightAtOnceAndTheNextWaitsForAPlace) {
    RecordingClock clock;
    RateLimiter l(clock);
    // Each Slot holds its place until destroyed, so removing one from this vector gives the place
    // back.
    std::vector<RateLimiter::Slot> held;
    for (int i = 0; i < kMaxInFlight; ++i) {
        auto slot = l.enter();
        ASSERT_TRUE(slot);
        held.push_back(std::move(*slot));
    }
    EXPECT_EQ(l.in_flight_for_testing(), kMaxInFlight);

    std::stop_source cancelled;
    // Starts as a success, so the later check for a refusal proves that enter returned one.
    std::expected<RateLimiter::Slot, Refusal> gave_up = RateLimiter::Slot{};
    std::jthread quitter([&] { gave_up = l.enter(cancelled.get_token()); });
    std::atomic<bool> entered{false};
    std::jthread next([&] {
        auto slot = l.enter();
        entered = slot.has_value();
    });
    // The stop may arrive before or during the wait; with every place taken, both must end in a
    // refusal.
    cancelled.request_stop();
    quitter.join();
    ASSERT_FALSE(gave_up);
    EXPECT_EQ(gave_up.error().kind, Kind::NotDispatched);
    EXPECT_FALSE(entered);
    EXPECT_EQ(l.in_flight_for_testing(), kMaxInFlight);

    held.pop_back();  // one place given back: the waiting caller takes it
    next.join();
    EXPECT_TRUE(entered);
    EXPECT_EQ(l.in_flight_for_testing(), kMaxInFlight - 1);  // and gave it back in turn
    held.clear();
    EXPECT_EQ(l.in_flight_for_testing(), 0);
    EXPECT_TRUE(clock.waits().empty());
}

TEST(RateLimiterCooldown, DeferNeverShortensARunningCooldown) {
    struct Case {
        const char* name;
        std::uint64_t first;
        std::chrono::milliseconds later;
        std::uint64_t second;
        std::uint64_t remaining;
    };
    // The first row has 110 - 10 = 100 s left, which outlasts 30. In the third, 9.8 s rounded up
    // and a fresh 10 s both read as 10, so the steps after the loop check the fraction itself.
    const Case cases[] = {
        {"30 s while 100 s remain", 110, 10s, 30, 100},
        {"60 s while 10 s remain", 20, 10s, 60, 60},
        {"equal seconds keep the fraction", 10, 200ms, 10, 10},
        {"after expiry", 5, 6s, 3, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeClock clock;
        RateLimiter l(clock);
        l.defer(c.first);
        clock.advance(c.later);
        l.defer(c.second);
        EXPECT_EQ(rate_limited_secs(l.check()), c.remaining);
    }
    // The fraction: 10 s deferred at 9.8 s remaining keeps 9.8 -> after 9.9 s it is over.
    test::FakeClock clock;
    RateLimiter l(clock);
    l.defer(10);
    clock.advance(200ms);
    // 9 s is shorter than the 9.8 s left, so the end stays at 10,000 ms. Had it replaced the old
    // one, the cool-down would end at 9,200 ms; instead 1 ms remains at 9,999 ms and reads as 1 s.
    l.defer(9);
    clock.advance(9799ms);
    EXPECT_EQ(rate_limited_secs(l.check()), 1u);
    clock.advance(1ms);
    EXPECT_TRUE(l.check());
}

TEST(RateLimiterCooldown, RemainingSecondsRoundUpAndTakeNoUnits) {
    test::FakeClock clock;
    RateLimiter l(clock);
    l.defer(60);
    clock.advance(800ms);  // 59.2 s remain
    EXPECT_EQ(rate_limited_secs(l.check()), 60u);
    // During a cool-down acquire refuses at once instead of sleeping until it ends.
    EXPECT_EQ(rate_limited_secs(l.acquire(40)), 60u);
    clock.advance(59200ms);
    EXPECT_TRUE(l.check());
    ASSERT_TRUE(l.acquire(160));  // the refused acquire took nothing
}

TEST(RateLimiterCooldown, HugeDeferSaturates) {
    test::FakeClock clock;
    RateLimiter l(clock);
    // So many seconds overflow a 64-bit count of milliseconds, so the deadline cannot be found by
    // plain conversion and addition.
    l.defer(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(rate_limited_secs(l.check()), std::numeric_limits<std::uint64_t>::max());
}

TEST(RateLimiterCooldown, DeferDuringSleepStopsTheSleeper) {
    RecordingClock clock;
    RateLimiter l(clock);
    ASSERT_TRUE(l.acquire(160));
    Pending sleeper(l, 40);
    clock.fake.wait_for_sleepers(1);
    l.defer(10);
    // The sleeper's 500 ms are over, but acquire must look at the cool-down again before it
    // succeeds: 9.5 s remain, reported as 10.
    clock.fake.advance(500ms);
    sleeper.thread.join();
    EXPECT_EQ(rate_limited_secs(sleeper.result), 10u);
}

class RateLimiterStore : public ::testing::Test {
protected:
    // pool_ is filled last. A failed ASSERT here skips the test body, so tests may use *pool_
    // without checking it.
    void SetUp() override {
        auto p = store::open_pool(path());
        ASSERT_TRUE(p) << p.error().text();
        auto c = p->get();
        ASSERT_TRUE(c);
        ASSERT_TRUE((*c)->execute("INSERT INTO accounts (id) VALUES (?1)", kAccount));
        pool_.emplace(std::move(*p));
    }
    std::filesystem::path path() const { return dir_ / "mail.db"; }
    RateLimiter bound(const Clock& clock) { return RateLimiter(clock).with_store(*pool_, std::string(kAccount)); }
    // A failed read is reported by EXPECT_TRUE and then returned as nullopt, the same value as no
    // entry.
    std::optional<store::quota::Backoff> stored() {
        auto c = pool_->get();
        EXPECT_TRUE(c);
        auto b = store::quota::read(**c, kAccount);
        EXPECT_TRUE(b);
        return b.value_or(std::nullopt);
    }
    // Writes the text as given, without the quota code, so tests can store malformed state. The
    // key must end in the same account as kAccount, or a bound limiter would not see it.
    void put_raw(std::string_view value) {
        auto c = pool_->get();
        ASSERT_TRUE(c);
        ASSERT_TRUE(store::set_kv(**c, "sync:warmup-backoff:a@example.com", value));
    }

    static constexpr std::string_view kAccount = "a@example.com";
    // Declared before pool_, so the pool closes before the directory object is destroyed.
    test::TempDir dir_;
    std::optional<store::ConnectionPool> pool_;
};

TEST_F(RateLimiterStore, DeferPersistsWithoutCountingAFailure) {
    test::FakeClock clock;
    RateLimiter l = bound(clock);
    l.defer(30);
    EXPECT_EQ(stored(), (store::quota::Backoff{clock.now_ms() + 30'000, 0}));
    l.defer(0);  // persisted wait at least 1 s; until never moves back
    EXPECT_EQ(stored()->until_ms, clock.now_ms() + 30'000);
}

TEST_F(RateLimiterStore, CooldownSurvivesAReopenedStore) {
    test::FakeClock clock;
    {
        // The inner scope ends this limiter before its pool is closed.
        RateLimiter l = bound(clock);
        l.defer(30);
    }
    pool_.reset();

    auto reopened = store::open_pool(path());
    ASSERT_TRUE(reopened) << reopened.error().text();
    // This limiter was never deferred, so the 30 s can only come from the store.
    RateLimiter fresh = RateLimiter(clock).with_store(*reopened, std::string(kAccount));
    EXPECT_EQ(rate_limited_secs(fresh.check()), 30u);
    EXPECT_EQ(rate_limited_secs(fresh.acquire(1)), 30u);
    clock.advance(29'999ms);
    EXPECT_EQ(rate_limited_secs(fresh.check()), 1u);
    clock.advance(1ms);
    EXPECT_TRUE(fresh.check());
    EXPECT_TRUE(fresh.acquire(1));
}

TEST_F(RateLimiterStore, PersistedUntilRoundsUpAndExpiredEntryStays) {
    test::FakeClock clock;
    RateLimiter l = bound(clock);
    put_raw(R"({"until_ms":)" + std::to_string(clock.now_ms() + 1500) + R"(,"failures":3})");
    // 1,500 ms left rounds up to 2 s; the failure count of 3 does not change the wait.
    EXPECT_EQ(rate_limited_secs(l.check()), 2u);
    clock.set_now_ms(clock.now_ms() + 1500);
    EXPECT_TRUE(l.check());
    EXPECT_TRUE(stored().has_value());  // only read here
    // The persisted entry starts no memory cool-down.
    clock.set_now_ms(clock.now_ms() - 1500);
    put_raw("");
    EXPECT_TRUE(l.check());
}

TEST_F(RateLimiterStore, UnreadableStateIsNotDispatchedAndDeferStillCoolsDown) {
    test::FakeClock clock;
    RateLimiter l = bound(clock);
    put_raw("garbage");
    auto r = l.check();
    ASSERT_FALSE(r);
    // State that cannot be read refuses the call rather than counting as no cool-down.
    EXPECT_EQ(r.error(), Refusal::not_dispatched("quota state unavailable"));
    // The Gmail client hands it on as its own error.
    EXPECT_EQ(core::gmail::error::GmailError(r.error()).text(), "not dispatched: quota state unavailable");
    auto a = l.acquire(1);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind, Kind::NotDispatched);

    l.defer(45);  // the store write fails; the memory cool-down holds
    // The memory cool-down decides here, although the stored text is still unreadable.
    EXPECT_EQ(rate_limited_secs(l.check()), 45u);
}

TEST_F(RateLimiterStore, UnboundLimiterLeavesTheStoreAlone) {
    test::FakeClock clock;
    put_raw("garbage");  // a bound limiter could not read this
    RateLimiter l(clock);
    EXPECT_TRUE(l.check());
    l.defer(5);
    // Exactly 5 s: the cool-down is over at its deadline, not just after it.
    clock.advance(5s);
    EXPECT_TRUE(l.acquire(1));
    auto c = pool_->get();
    ASSERT_TRUE(c);
    // The unchanged text shows that defer wrote nothing to the store.
    EXPECT_EQ(store::get_kv(**c, "sync:warmup-backoff:a@example.com").value(), "garbage");
}

}  // namespace
}  // namespace core::limiter
