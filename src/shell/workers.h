// The seam to the background workers (the outbox, the synchronisation
// timers and workers, the warm-up and the draft upload). The set-up hook
// starts them once, after the recovery of operations left dispatching; the
// exit stops them with a bounded wait. Starting builds the workers' context
// from the application state and the handle.
// Thread-safety: start and stop on the main thread.
#pragma once

#include <chrono>
#include <memory>

#include "commands/app_handle.h"
#include "core/clock.h"
#include "core/sync/workers.h"
#include "state/state.h"

namespace shell {

// Running workers. stop() asks every worker to stop and returns when they
// have ended; it may take as long as the slowest one. A send already on the
// wire is given kSendFinishGrace to finish: a quit never leaves to chance a
// send that a working (if slow) link can complete.
class BackgroundWorkers {
public:
    virtual ~BackgroundWorkers() = default;
    virtual void stop() = 0;
};

std::unique_ptr<BackgroundWorkers> start_background_workers(commands::AppHandle& app,
                                                            std::shared_ptr<const state::AppState> state);

// Runs workers->stop() but waits at most `bound` on `clock`; workers that
// have not ended by then are left to the end of the process (nothing they
// use is freed). True when they ended in time.
bool stop_background_workers(std::unique_ptr<BackgroundWorkers> workers, std::chrono::milliseconds bound,
                             const core::Clock& clock = core::system_clock());

inline constexpr std::chrono::milliseconds kSendFinishGrace{10'000};
// The send's grace and then the rest ending.
inline constexpr std::chrono::milliseconds kWorkerStopBound = kSendFinishGrace + std::chrono::milliseconds{5'000};

}  // namespace shell
