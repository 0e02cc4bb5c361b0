// Starting the background workers, and stopping them within a bound.
#include "shell/workers.h"

#include <stop_token>
#include <thread>

namespace shell {

namespace {

class NoWorkers final : public BackgroundWorkers {
public:
    void stop() override {}
};

}  // namespace

std::unique_ptr<BackgroundWorkers> start_background_workers(commands::AppHandle& /*app*/,
                                                            std::shared_ptr<const state::AppState> /*state*/) {
    return std::make_unique<NoWorkers>();
}

bool stop_background_workers(std::unique_ptr<BackgroundWorkers> workers, std::chrono::milliseconds bound,
                             const core::Clock& clock) {
    if (!workers) return true;
    // The stopping thread owns the workers and signals the end through a
    // stop request, which wakes the bounded sleep below. If the bound
    // passes first it simply goes on with them until the process ends.
    auto ended = std::make_shared<std::stop_source>();
    std::thread([ended, w = std::move(workers)]() mutable {
        w->stop();
        w.reset();
        ended->request_stop();
    }).detach();
    const bool timed_out = clock.sleep_until(clock.steady_now() + bound, ended->get_token());
    return !timed_out || ended->stop_requested();
}

}  // namespace shell
