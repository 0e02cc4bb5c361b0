// The one source of time. Every wait, deadline, back-off and expiry reads an
// injected Clock, so tests can move time without sleeping.
// Thread-safety: implementations are safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace core {

using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    // UTC wall clock, Unix epoch milliseconds.
    virtual std::int64_t now_ms() const = 0;
    // Monotonic clock for durations and timers.
    virtual SteadyTime steady_now() const = 0;
    // Blocks until steady_now() >= deadline or a stop is requested.
    // Returns false when woken by the stop request.
    virtual bool sleep_until(SteadyTime deadline, std::stop_token stop = {}) const = 0;

    bool sleep_for(std::chrono::milliseconds d, std::stop_token stop = {}) const {
        return sleep_until(steady_now() + d, std::move(stop));
    }
};

// The process's real clock.
const Clock& system_clock();

}  // namespace core
