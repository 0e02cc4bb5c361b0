// The seam to the background workers (the outbox, the synchronisation
// timers and workers, the warm-up and the draft upload). The set-up hook
// starts them once, after the recovery of operations left dispatching; the
// exit stops them with a bounded wait. Starting builds the workers' context
// from the application state and the handle; the workers share both, so a
// worker still ending after the bounded stop never uses a freed handle.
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

std::unique_ptr<BackgroundWorkers> start_background_workers(std::shared_ptr<commands::AppHandle> app,
                                                            std::shared_ptr<const state::AppState> state);

// Runs workers->stop() on a thread of its own but waits at most `bound` on
// `clock`. Workers that have not ended by then go on with that thread,
// owning what they use, until they end or the process does. True when they
// ended in time; false is the caller's to report.
bool stop_background_workers(std::unique_ptr<BackgroundWorkers> workers, std::chrono::milliseconds bound,
                             const core::Clock& clock = core::system_clock());

inline constexpr std::chrono::milliseconds kSendFinishGrace{10'000};
// The send's grace and then the rest ending.
inline constexpr std::chrono::milliseconds kWorkerStopBound = kSendFinishGrace + std::chrono::milliseconds{5'000};

}  // namespace shell
