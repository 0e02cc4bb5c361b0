// The seam to the background workers (the outbox, the synchronisation
// timers and workers, the warm-up and the draft upload). The set-up hook
// starts them once, after the recovery of operations left dispatching; the
// exit stops them with a bounded wait. Starting builds the workers' context
// from the application state and the handle; the workers share both. Every
// worker is joined before the objects it uses go: a worker still running
// after the bound is reported and the exit ends the process under it.
// Thread-safety: start and stop on the main thread.
#pragma once

#include <chrono>
#include <functional>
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

// What to do about workers that did not stop in time, while they still run.
using LateWorkers = std::function<void()>;

// Runs workers->stop() on a thread of its own and waits at most `bound` on
// `clock`. True when they ended in time: the thread is joined and the
// workers are freed. Otherwise logs the warning "background workers did not
// stop in time" and calls `late` (the application's exit ends the process
// there); should it return, waits for the workers however long they take,
// so nothing they use is freed before they end. False then.
bool stop_background_workers(std::unique_ptr<BackgroundWorkers> workers, std::chrono::milliseconds bound,
                             const core::Clock& clock = core::system_clock(), const LateWorkers& late = {});

// Flushes the standard streams and ends the process with `status` at once:
// no destructor, exit handler or toolkit teardown runs under workers that
// may still use what those would free.
[[noreturn]] void end_process_now(int status);

inline constexpr std::chrono::milliseconds kSendFinishGrace{10'000};
// The send's grace and then the rest ending.
inline constexpr std::chrono::milliseconds kWorkerStopBound = kSendFinishGrace + std::chrono::milliseconds{5'000};

}  // namespace shell
