// Refusing, flushing and finally allowing the exit.
#include "shell/exit_protocol.h"

#include "commands/mod.h"
#include "logging/logging.h"

namespace shell {

// Answers an exit request with an immediate quit, or with a flush and a deadline. request() arms
// the timer through the hooks, the timer returns through check_deadline(), and quitting_ makes
// both do nothing once quit() has run.
constexpr std::string_view kLogTarget = "larkspur_lib::shell";

ExitProtocol::ExitProtocol(const core::Clock& clock, std::chrono::milliseconds grace, ExitHooks hooks)
    : clock_(clock), grace_(grace), hooks_(std::move(hooks)) {}

void ExitProtocol::request(int code) {
    if (quitting_) return;
    if (commands::EXIT_READY.load(std::memory_order_acquire)) {
        quit(code);
        return;
    }
    hooks_.show_main();
    hooks_.draft_flush(true);
    // Repeated requests must not postpone the end: refused at 0 s and 8 s with 10 s of grace, it
    // still comes at 10 s.
    if (!deadline_) {
        deadline_ = clock_.steady_now() + grace_;
        hooks_.arm_deadline(*deadline_);
    }
}

void ExitProtocol::check_deadline() {
    if (quitting_ || !deadline_) return;
    if (clock_.steady_now() < *deadline_) {
        hooks_.arm_deadline(*deadline_);
        return;
    }
    LOG_WARN("exiting without app_finish_exit: the page did not finish saving in time",
             {{"grace_ms", static_cast<std::int64_t>(grace_.count())}});
    quit(0);
}

void ExitProtocol::quit(int code) {
    quitting_ = true;
    hooks_.quit(code);
}

}  // namespace shell
