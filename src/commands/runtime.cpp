// The command runtime's state registry and shutdown order.
#include "commands/runtime.h"

namespace commands {

Runtime::~Runtime() {
    tasks_.stop();
    blocking_.stop();
}

void Runtime::manage(std::shared_ptr<const state::AppState> state) {
    core::Lock lock(mutex_);
    state_ = std::move(state);
}

std::shared_ptr<const state::AppState> Runtime::state() const {
    core::Lock lock(mutex_);
    return state_;
}

}  // namespace commands
