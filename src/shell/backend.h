// The back-end half of the set-up hook: the application state, the repair
// of operations a previous run left dispatching, the state handed to the
// commands, and the background workers, in that order.
// Thread-safety: main thread, once.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "commands/app_handle.h"
#include "commands/runtime.h"
#include "shell/workers.h"
#include "state/state.h"

namespace shell {

using WorkerStarter = std::function<std::unique_ptr<BackgroundWorkers>(std::shared_ptr<commands::AppHandle>,
                                                                       std::shared_ptr<const state::AppState>)>;

struct BackendOptions {
    state::InitOptions init{};
    std::shared_ptr<cid_protocol::CidResourceRegistry> cid_registry;
    WorkerStarter start_workers = start_background_workers;
};

struct Backend {
    std::shared_ptr<state::AppState> state;
    std::unique_ptr<BackgroundWorkers> workers;
};

// AppState::init over the handle's directories; then, with one pooled
// connection, recover_dispatching at the clock's current time (no
// connection: skipped silently, retried at the next start; a store error
// fails); then the state is managed by the runtime and the workers start.
// The text of the first failure. The workers get a share of the handle.
[[nodiscard]] std::expected<Backend, std::string> setup_backend(std::shared_ptr<commands::AppHandle> app,
                                                                commands::Runtime& runtime, BackendOptions options);

// The clean exit's last store step, after the workers stopped: the
// write-ahead log checkpointed into the database file, so the file alone
// holds everything. A failure (busy, no connection) is logged; the log
// stays valid and is replayed at the next start.
void finish_store(const state::AppState& state);

}  // namespace shell
