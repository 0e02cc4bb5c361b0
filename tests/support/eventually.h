// Waiting on state in tests: a condition looked at again and again until it
// holds. The time limit is only a safety net, long enough for a loaded
// machine; a test that needs time to pass moves its fake clock instead.
#pragma once

#include <chrono>
#include <functional>

#include "core/clock.h"

namespace test {

inline constexpr std::chrono::milliseconds kSafetyNet = std::chrono::seconds(90);

struct Patience {
    // The clock the safety net is read on.
    const core::Clock* clock = &core::system_clock();
    std::chrono::milliseconds limit = kSafetyNet;
    // Runs between two looks (turning a main loop, moving a fake clock);
    // without it the look waits a millisecond of real time.
    std::function<void()> between;
};

// True once `holds` is true; false when the safety net passed first and
// `holds` was still false at the last look.
[[nodiscard]] bool eventually(const std::function<bool()>& holds, const Patience& patience = {});

}  // namespace test
