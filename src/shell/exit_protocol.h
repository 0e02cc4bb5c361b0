// The exit protocol: every way of quitting (the page's app_finish_exit,
// Ctrl+Q, the tray, SIGTERM and SIGINT, the end of the session) asks here.
// While commands::EXIT_READY is false a request is refused: the main window
// comes to the front and the page is told "draft-flush" true, so it saves
// its drafts and calls app_finish_exit, whose request then finds the flag
// set and ends the process. A page that never answers (it never loaded,
// hangs, or cannot save) would block quitting and logging out for ever, so
// the first refused request also starts a grace period: when it runs out
// the process exits 0 anyway, with a WARN. Later requests still flush.
// Thread-safety: main thread only (the GTK handle posts to it).
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "core/clock.h"

namespace shell {

inline constexpr std::chrono::milliseconds kExitGrace{10'000};

struct ExitHooks {
    std::function<void()> show_main;
    // Sends "draft-flush" with this payload to every target.
    std::function<void(bool)> draft_flush;
    // Calls check_deadline() at (or after) this time.
    std::function<void(core::SteadyTime)> arm_deadline;
    // Ends the process with the code (workers stopped, the loop left).
    std::function<void(int)> quit;
};

class ExitProtocol {
public:
    ExitProtocol(const core::Clock& clock, std::chrono::milliseconds grace, ExitHooks hooks);

    // One exit request.
    void request(int code);
    // The grace timer: exits 0 once the deadline has passed, re-arms when
    // called early, and does nothing when no request is pending.
    void check_deadline();

    bool quitting() const { return quitting_; }
    std::optional<core::SteadyTime> deadline() const { return deadline_; }

private:
    void quit(int code);

    const core::Clock& clock_;
    std::chrono::milliseconds grace_;
    ExitHooks hooks_;
    std::optional<core::SteadyTime> deadline_;
    bool quitting_ = false;
};

}  // namespace shell
