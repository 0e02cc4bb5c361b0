// The workers' context over the shell's handle and state, which the tests
// build the workers from.
#pragma once

#include "shell/workers.h"

namespace shell {

// The workers' view of the application: the state's store, locks, HTTP
// client, clock and sessions, the handle's cache directory and events. The
// context owns a share of both.
core::sync::workers::Context worker_context(std::shared_ptr<commands::AppHandle> app,
                                            std::shared_ptr<const state::AppState> state);

}  // namespace shell
