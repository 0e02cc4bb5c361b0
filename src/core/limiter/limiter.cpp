// Token bucket and quota cool-down of one account.
#include "core/limiter/limiter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/store/quota.h"
#include "logging/logging.h"

namespace core::limiter {

constexpr std::string_view kLogTarget = "larkspur_lib::core::limiter";

namespace {

constexpr __int128 kNsPerSec = 1'000'000'000;

// Rounding up keeps a running cool-down from reading as 0, which callers take for "none": 1 ns
// gives 1 s. Values beyond 64 bits are clamped.
std::uint64_t ceil_secs(__int128 ns) {
    if (ns <= 0) return 0;
    const __int128 secs = (ns + kNsPerSec - 1) / kNsPerSec;
    if (secs > static_cast<__int128>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(secs);
}

}  // namespace

RateLimiter::RateLimiter(const Clock& clock) : clock_(&clock) { state_.last_refill = clock.steady_now(); }

// The running count of places is not carried over and starts at 0 here, while existing Slots still
// point at the old limiter. Move only before the first enter().
RateLimiter::RateLimiter(RateLimiter&& other) noexcept : clock_(other.clock_), store_(std::move(other.store_)) {
    core::Lock lock(other.mutex_);
    state_ = other.state_;
}

RateLimiter RateLimiter::with_store(store::ConnectionPool pool, std::string account) && {
    store_.emplace(Store{std::move(pool), std::move(account)});
    return std::move(*this);
}

// An expired cool-down clamps to 0, so nothing has to clear it.
__int128 RateLimiter::remaining_of(const std::optional<Cooldown>& c, SteadyTime now) {
    if (!c) return 0;
    const __int128 elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - c->start).count();
    return std::max<__int128>(c->length_ns - elapsed, 0);
}

// A cool-down for the whole account also stops sending, hence the longer of the two.
__int128 RateLimiter::remaining_ns_locked(SteadyTime now, Family family) const {
    const __int128 any = remaining_of(state_.cooldown, now);
    if (family == Family::Any) return any;
    return std::max(any, remaining_of(state_.sending_cooldown, now));
}

std::uint64_t RateLimiter::remaining_secs_locked(SteadyTime now, Family family) const {
    return ceil_secs(remaining_ns_locked(now, family));
}

[[nodiscard]] std::expected<void, Refusal> RateLimiter::check(Family family) const {
    {
        // Memory is asked first, and the lock is released before the store is read, so a slow
        // database does not hold up other threads.
        core::Lock lock(mutex_);
        if (const auto secs = remaining_secs_locked(clock_->steady_now(), family); secs > 0)
            return std::unexpected(Refusal::rate_limited(secs));
    }
    if (!store_) return {};

    std::optional<store::quota::Backoff> backoff;
    {
        auto conn = store_->pool.get();
        if (!conn) return std::unexpected(Refusal::not_dispatched(std::string(kQuotaStateUnavailable)));
        auto read = store::quota::read(**conn, store_->account);
        if (!read) return std::unexpected(Refusal::not_dispatched(std::string(kQuotaStateUnavailable)));
        backoff = *read;
    }
    // The persisted end is wall-clock time, because steady time means nothing after a restart.
    // With 1,500 ms left the refusal says 2 s.
    const std::int64_t now_ms = clock_->now_ms();
    if (backoff && backoff->until_ms > now_ms) {
        const __int128 ms = static_cast<__int128>(backoff->until_ms) - now_ms;
        return std::unexpected(Refusal::rate_limited(ceil_secs(ms * 1'000'000)));
    }
    return {};
}

[[nodiscard]] std::expected<void, Refusal> RateLimiter::acquire(std::uint32_t cost, std::stop_token stop, Family family) const {
    // Refuses before any units are taken, so a refused request costs nothing.
    QY_TRY_VOID(check(family));

    SteadyTime deadline;
    bool must_wait = false;
    {
        core::Lock lock(mutex_);
        const SteadyTime now = clock_->steady_now();
        // Asked again under the lock, since another thread may have called defer() after the check
        // above.
        if (const auto secs = remaining_secs_locked(now, family); secs > 0)
            return std::unexpected(Refusal::rate_limited(secs));

        const double elapsed = std::chrono::duration<double>(now - state_.last_refill).count();
        state_.tokens = std::min(state_.tokens + elapsed * state_.refill_per_sec, state_.capacity);
        state_.last_refill = now;
        // The balance may go negative, which queues callers without a list. From a full 160, a
        // cost of 200 leaves -40 and waits 0.5 s; a further 40 at the same instant leaves -80 and
        // waits 1 s.
        state_.tokens -= static_cast<double>(cost);

        const double wait = std::max(0.0, -state_.tokens / state_.refill_per_sec);
        if (wait > 0) {
            must_wait = true;
            deadline = now + std::chrono::duration_cast<SteadyTime::duration>(std::chrono::duration<double>(wait));
        }
    }
    // The sleep runs without the lock, so others can book their units meanwhile. A cancelled wait
    // does not give its units back.
    if (must_wait && !clock_->sleep_until(deadline, stop))
        return std::unexpected(Refusal::not_dispatched("request cancelled"));

    // A cool-down may have begun during the sleep.
    return check(family);
}

void RateLimiter::defer(std::uint64_t secs, Family family) const {
    {
        core::Lock lock(mutex_);
        const SteadyTime now = clock_->steady_now();
        auto& target = family == Family::Sending ? state_.sending_cooldown : state_.cooldown;
        // With 30 s left, defer(10) keeps 30 s and defer(60) extends to 60 s, both counted from
        // now.
        const __int128 remaining = remaining_of(target, now);
        const __int128 wanted = static_cast<__int128>(secs) * kNsPerSec;
        target = Cooldown{now, std::max(remaining, wanted)};
    }
    // The store is written after the lock is released; the cool-down in memory already holds by
    // then.
    if (!store_ || family == Family::Sending) return;

    auto conn = store_->pool.get();
    bool ok = false;
    if (conn) ok = store::quota::defer(**conn, store_->account, clock_->now_ms(), secs, 0).has_value();
    if (!ok) LOG_ERROR("quota cooldown persistence failed; memory cooldown remains active");
}

RateLimiter::Slot& RateLimiter::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        // The place held so far is given back before the other one is taken over; otherwise it
        // would stay counted for good.
        if (owner_) owner_->leave();
        owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
}

RateLimiter::Slot::~Slot() {
    if (owner_) owner_->leave();
}

[[nodiscard]] std::expected<RateLimiter::Slot, Refusal> RateLimiter::enter(std::stop_token stop) const {
    core::Lock lock(mutex_);
    // The wait returns the predicate's last value, so false means stopped with no place free. If a
    // place is free, it is granted even when a stop was already requested.
    const bool free = place_freed_.wait(lock.native(), stop, [this]() QY_REQUIRES(mutex_) {
        return in_flight_ < kMaxInFlight;
    });
    if (!free) return std::unexpected(Refusal::not_dispatched("request cancelled"));
    ++in_flight_;
    return Slot(this);
}

void RateLimiter::leave() const {
    {
        core::Lock lock(mutex_);
        --in_flight_;
    }
    // One place was freed, so one waiter is enough. Notifying after the unlock spares it from
    // waking into a held mutex.
    place_freed_.notify_one();
}

int RateLimiter::in_flight_for_testing() const {
    core::Lock lock(mutex_);
    return in_flight_;
}

double RateLimiter::tokens() const {
    core::Lock lock(mutex_);
    return state_.tokens;
}

}  // namespace core::limiter
