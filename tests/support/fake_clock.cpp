/*
 * Keeps a wall time and a steady time under one mutex and parks sleepers on one condition
 * variable. A sleeper enters its deadline in a shared multiset, which the queries about waiting
 * threads read, and takes it out on waking. Sleepers and wait_for_sleepers use the same variable,
 * so changes of time and newly arrived sleepers notify all waiters.
 */
#include "support/fake_clock.h"

#include <iterator>

namespace test {

FakeClock::FakeClock(std::int64_t start_ms) : wall_ms_(start_ms), steady_(core::SteadyTime{} + std::chrono::hours(1)) {}

std::int64_t FakeClock::now_ms() const {
    std::lock_guard lock(mutex_);
    return wall_ms_;
}

core::SteadyTime FakeClock::steady_now() const {
    std::lock_guard lock(mutex_);
    return steady_;
}

bool FakeClock::sleep_until(core::SteadyTime deadline, std::stop_token stop) const {
    std::unique_lock lock(mutex_);
    // The mode is read once, on entry: a thread already waiting below stays there when
    // auto-advance is turned on later.
    if (auto_advance_) {
        if (stop.stop_requested()) return false;
        if (steady_ < deadline) {
            wall_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_).count();
            steady_ = deadline;
            cv_.notify_all();
        }
        return true;
    }
    ++sleepers_;
    // The iterator lets the sleeper erase its own entry; erasing by value would drop equal
    // deadlines of other threads.
    const auto mine = deadlines_.insert(deadline);
    cv_.notify_all();
    bool reached = cv_.wait(lock, stop, [&] { return steady_ >= deadline; });
    deadlines_.erase(mine);
    --sleepers_;
    return reached;
}

void FakeClock::advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    wall_ms_ += d.count();
    steady_ += d;
    cv_.notify_all();
}

void FakeClock::set_auto_advance(bool on) {
    std::lock_guard lock(mutex_);
    auto_advance_ = on;
    cv_.notify_all();
}

void FakeClock::set_now_ms(std::int64_t ms) {
    std::lock_guard lock(mutex_);
    wall_ms_ = ms;
    cv_.notify_all();
}

int FakeClock::sleepers() const {
    std::lock_guard lock(mutex_);
    return sleepers_;
}

void FakeClock::wait_for_sleepers(int n) const {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return sleepers_ >= n; });
}

int FakeClock::waiting_sleepers() const {
    std::lock_guard lock(mutex_);
    // upper_bound leaves out deadlines equal to the current time.
    return static_cast<int>(std::distance(deadlines_.upper_bound(steady_), deadlines_.end()));
}

std::optional<core::SteadyTime> FakeClock::next_deadline() const {
    std::lock_guard lock(mutex_);
    auto it = deadlines_.upper_bound(steady_);
    if (it == deadlines_.end()) return std::nullopt;
    return *it;
}

}  // namespace test
