// What the commands run with: the framework seam, the registry of the
// managed state (empty until the set-up hook hands the state over), the
// task pool of the asynchronous commands, the blocking pool, and the stop
// sources of the commands that a newer call of themselves outdates.
// Thread-safety: safe for concurrent use. Destruction requests stop and
// joins every task (a task still waiting for a lock gives up through its
// stop token), then the blocking pool.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "commands/app_handle.h"
#include "commands/pools.h"
#include "core/thread_safety.h"
#include "state/state.h"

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

    // A new call of `command` arrived: the stop of the one before it is
    // requested, and the new call's stop source is returned. Called in the
    // order the calls arrive, so the newest is the one the page waits for.
    std::stop_source supersede(std::string_view command);

private:
    AppHandle& app_;
    mutable core::Mutex mutex_;
    std::shared_ptr<const state::AppState> state_ QY_GUARDED_BY(mutex_);
    std::map<std::string, std::stop_source, std::less<>> newest_ QY_GUARDED_BY(mutex_);
    BlockingPool blocking_;
    CommandPool tasks_;  // last: its tasks use everything above
};

}  // namespace commands
