// Paces one account's Gmail requests (a 160-unit token bucket refilled at 80
// units per second, so no minute sees more than 4,960 units, under Gmail's
// 6,000 per user), keeps at most kMaxInFlight of them in flight at once
// (Gmail refuses a user's requests beyond a few at a time), and stops them
// all while Gmail's quota is exhausted (a cool-down kept in memory and, when
// bound to the store, persisted as the account's quota back-off so it
// survives restarts).
// Thread-safety: check, acquire and defer may be called concurrently.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/limiter/refusal.h"
#include "core/store/pool.h"
#include "core/thread_safety.h"

namespace core::limiter {

inline constexpr double kCapacity = 160.0;
inline constexpr double kRefillPerSec = 80.0;
// Requests of one account in flight at once, until their answer's head.
inline constexpr int kMaxInFlight = 8;
inline constexpr std::string_view kQuotaStateUnavailable = "quota state unavailable";

// The requests a cool-down stops: every request of the account, or only
// those that send mail (Gmail's sending limit leaves reading and sync open).
enum class Family { Any, Sending };

class RateLimiter {
public:
    // A full bucket, no cool-down, not bound to the store.
    explicit RateLimiter(const Clock& clock = system_clock());
    RateLimiter(RateLimiter&& other) noexcept;
    RateLimiter& operator=(RateLimiter&&) = delete;

    // The same limiter, persisting its cool-down for `account` in `pool`.
    // Bind once, before the limiter is shared.
    RateLimiter with_store(store::ConnectionPool pool, std::string account) &&;

    // Fails with RateLimited (remaining seconds, rounded up) while a
    // cool-down is active, or NotDispatched when the persisted state cannot
    // be read.
    // A Sending request also waits out the sending cool-down.
    [[nodiscard]] std::expected<void, Refusal> check(Family family = Family::Any) const;
    // Takes `cost` units at once, possibly into debt, and waits until the
    // bucket is back at zero. A stop request ends the wait with
    // NotDispatched: the request was never sent.
    [[nodiscard]] std::expected<void, Refusal> acquire(std::uint32_t cost, std::stop_token stop = {},
                                                       Family family = Family::Any) const;
    // Starts (or restarts from now, never shorter) the cool-down and
    // persists it. Cannot fail; a store failure is logged.
    // A Sending cool-down stops only Sending requests and is kept in memory
    // (the persisted back-off stops the background reading too).
    void defer(std::uint64_t secs, Family family = Family::Any) const;

    // One of the kMaxInFlight places of a request in flight, held until
    // destroyed (or moved from).
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Slot& operator=(Slot&& other) noexcept;
        ~Slot();

    private:
        friend class RateLimiter;
        explicit Slot(const RateLimiter* owner) : owner_(owner) {}
        const RateLimiter* owner_ = nullptr;
    };
    // Waits for a free place (other requests' answers, not the clock); a stop
    // request ends the wait with NotDispatched.
    [[nodiscard]] std::expected<Slot, Refusal> enter(std::stop_token stop = {}) const;
    // Places taken now.
    int in_flight_for_testing() const;

    // Units in the bucket as of the last refill (negative while in debt).
    double tokens() const;

private:
    struct Cooldown {
        SteadyTime start;
        __int128 length_ns;  // wide enough for any number of seconds
    };
    struct State {
        std::optional<Cooldown> cooldown;
        std::optional<Cooldown> sending_cooldown;
        double tokens = kCapacity;
        double refill_per_sec = kRefillPerSec;
        double capacity = kCapacity;
        SteadyTime last_refill;
    };
    struct Store {
        store::ConnectionPool pool;
        std::string account;
    };

    static __int128 remaining_of(const std::optional<Cooldown>& c, SteadyTime now);
    // Remaining cool-down; 0 when none.
    __int128 remaining_ns_locked(SteadyTime now, Family family = Family::Any) const QY_REQUIRES(mutex_);
    // The same in whole seconds, rounded up.
    std::uint64_t remaining_secs_locked(SteadyTime now, Family family = Family::Any) const QY_REQUIRES(mutex_);

    void leave() const;

    const Clock* clock_;
    std::optional<Store> store_;
    mutable core::Mutex mutex_;
    mutable State state_ QY_GUARDED_BY(mutex_);
    mutable int in_flight_ QY_GUARDED_BY(mutex_) = 0;
    mutable std::condition_variable_any place_freed_;
};

}  // namespace core::limiter
