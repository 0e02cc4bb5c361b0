// The command runtime's state registry and shutdown order.
#include "commands/runtime.h"

namespace commands {

Runtime::~Runtime() {
    tasks_.stop();
    blocking_.stop();
}

void Runtime::manage(std::shared_ptr<const state::AppState> state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
}

std::shared_ptr<const state::AppState> Runtime::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

}  // namespace commands
