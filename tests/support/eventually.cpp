// The poll behind test::eventually.
#include "support/eventually.h"

#include <thread>

namespace test {

bool eventually(const std::function<bool()>& holds, const Patience& patience) {
    const core::Clock& clock = *patience.clock;
    const auto end = clock.steady_now() + patience.limit;
    while (!holds()) {
        // The deadline counts as passed only strictly after `end`, and the condition gets one more
        // look, so one that came true during the last pause still counts.
        if (clock.steady_now() > end) return holds();
        if (patience.between) patience.between();
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace test
