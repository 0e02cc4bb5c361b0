/*
 * Supplies the process's real time through one stateless shared object: wall time and steady time
 * come straight from the standard library, and a sleep can be cut short by a stop request.
 */
#include "core/clock.h"

#include <condition_variable>
#include <mutex>

namespace core {
namespace {

class SystemClock final : public Clock {
public:
    std::int64_t now_ms() const override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    }
    SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
    bool sleep_until(SteadyTime deadline, std::stop_token stop) const override {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // Nothing notifies this local condition variable; the false predicate sends spurious
        // wake-ups back to waiting, so it ends at the deadline or on a stop.
        cv.wait_until(lock, stop, deadline, [] { return false; });
        return !stop.stop_requested();
    }
};

}  // namespace

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

}  // namespace core
