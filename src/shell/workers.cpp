// Starting the background workers over the application's state and handle,
// and stopping them within a bound.
#include "shell/workers.h"
#include "shell/workers_internal.h"

#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <thread>

#include "commands/error_text.h"
#include "commands/events.h"
#include "commands/threads.h"
#include "logging/logging.h"

namespace shell {

namespace {

constexpr std::string_view kLogTarget = "larkspur_lib::shell";

class RunningWorkers final : public BackgroundWorkers {
public:
    explicit RunningWorkers(std::unique_ptr<core::sync::workers::Workers> w) : workers_(std::move(w)) {}
    void stop() override { workers_->stop(kSendFinishGrace); }

private:
    std::unique_ptr<core::sync::workers::Workers> workers_;
};

}  // namespace

core::sync::workers::Context worker_context(std::shared_ptr<commands::AppHandle> app,
                                            std::shared_ptr<const state::AppState> state) {
    auto gmail = state->gmail_options();
    gmail.on_reachability = [app, state](bool offline) { commands::events::report_reachability(*app, *state, offline); };
    return core::sync::workers::Context{
        .pool = state->pool,
        .locks = state->sync_coordinator,
        .http = state->http,
        .clock = &state->clock,
        .cache_dir = [app] { return app->directory(commands::AppDir::Cache); },
        .session = [state](std::string_view account) { return state->session(account); },
        .gmail = std::move(gmail),
        .emit = [app](std::string_view event, std::string payload) {
            return app->emit(event, commands::EmitTarget::Main, std::move(payload));
        },
        .emit_threads_changed =
            [app, state](const core::sync::history::AccountSyncChange& change) {
                commands::events::emit_threads_changed(*app, *state, change);
            },
        .publish_network_state =
            [app, state](bool offline) { commands::events::publish_network_state(*app, *state, offline); },
        .notify_new_mail =
            [app, state](const std::vector<core::sync::history::NewMail>& mail) {
                commands::threads::notify_new_mail(*app, *state, mail);
            },
        .failure_keys = [](std::string_view error) { return commands::stored_failure_keys(error); },
    };
}

std::unique_ptr<BackgroundWorkers> start_background_workers(std::shared_ptr<commands::AppHandle> app,
                                                            std::shared_ptr<const state::AppState> state) {
    return std::make_unique<RunningWorkers>(
        core::sync::workers::Workers::start(worker_context(std::move(app), std::move(state))));
}

bool stop_background_workers(std::unique_ptr<BackgroundWorkers> workers, std::chrono::milliseconds bound,
                             const core::Clock& clock, const LateWorkers& late) {
    if (!workers) return true;
    // The stopping thread signals the end through a stop request, which
    // wakes the bounded sleep below. Declared after `ended`, it is joined
    // before `ended` goes, on every way out.
    std::stop_source ended;
    std::jthread stopping([&ended, w = std::move(workers)]() mutable {
        w->stop();
        w.reset();
        ended.request_stop();
    });
    const bool timed_out = clock.sleep_until(clock.steady_now() + bound, ended.get_token());
    if (!timed_out || ended.stop_requested()) return true;
    LOG_WARN("background workers did not stop in time");
    if (late) late();
    // Whatever they use stays until they end.
    stopping.join();
    return false;
}

void end_process_now(int status) {
    // The log writes each line as it comes; only standard streams buffer.
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace shell
