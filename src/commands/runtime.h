// What the commands run with: the framework seam, the registry of the
// managed state (empty until the set-up hook hands the state over), the
// task pool of the asynchronous commands and the blocking pool.
// Thread-safety: safe for concurrent use. Destruction requests stop and
// joins every task (a task still waiting for a lock gives up through its
// stop token), then the blocking pool.
#pragma once

#include <memory>
#include <mutex>

#include "commands/app_handle.h"
#include "commands/pools.h"
#include "core/thread_safety.h"
#include "state.h"

namespace commands {

class Runtime {
public:
    // `app` must outlive the runtime.
    explicit Runtime(AppHandle& app) : app_(app) {}
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Registers the state; commands invoked before see it missing.
    void manage(std::shared_ptr<const state::AppState> state);
    std::shared_ptr<const state::AppState> state() const;

    AppHandle& app() const { return app_; }
    CommandPool& tasks() { return tasks_; }
    BlockingPool& blocking() { return blocking_; }

private:
    AppHandle& app_;
    mutable core::Mutex mutex_;
    std::shared_ptr<const state::AppState> state_ QY_GUARDED_BY(mutex_);
    BlockingPool blocking_;
    CommandPool tasks_;  // last: its tasks use everything above
};

}  // namespace commands
