// A clock that moves only when told. Sleepers wake when advance() carries
// the time past their deadline, or on a stop request; with auto-advance on,
// each sleeper carries the time to its own deadline at once.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>

#include "core/clock.h"

namespace test {

class FakeClock final : public core::Clock {
public:
    explicit FakeClock(std::int64_t start_ms = 1'700'000'000'000);

    std::int64_t now_ms() const override;
    core::SteadyTime steady_now() const override;
    bool sleep_until(core::SteadyTime deadline, std::stop_token stop = {}) const override;

    void advance(std::chrono::milliseconds d);
    void set_now_ms(std::int64_t ms);  // wall clock only
    // When on, a sleeper moves both clocks to its deadline at once instead of
    // waiting for advance(): back-off and pacing waits take no real time.
    void set_auto_advance(bool on);
    // Number of threads currently blocked in sleep_until.
    int sleepers() const;
    // Blocks (really) until at least n threads sleep on this clock.
    void wait_for_sleepers(int n) const;
    // Sleepers whose deadline lies ahead (a sleeper whose deadline has been
    // reached counts as awake even before it has run again).
    int waiting_sleepers() const;
    // The earliest deadline ahead of the clock; none without one.
    std::optional<core::SteadyTime> next_deadline() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable_any cv_;
    // Mutable: an auto-advancing sleeper moves them.
    mutable std::int64_t wall_ms_;
    mutable core::SteadyTime steady_;
    mutable int sleepers_ = 0;
    mutable std::multiset<core::SteadyTime> deadlines_;
    bool auto_advance_ = false;
};

}  // namespace test
