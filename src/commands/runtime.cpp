// The command runtime's state registry and shutdown order.
#include "commands/runtime.h"

namespace commands {

// Tasks stop first because they may still be inside blocking().run(); with the blocking pool
// stopped before them, their calls would come back as cancelled.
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

std::stop_source Runtime::supersede(std::string_view command) {
    core::Lock lock(mutex_);
    auto [it, first] = newest_.try_emplace(std::string(command));
    // A first call has no predecessor to stop. The source stored next shares its stop state with
    // the returned copy, which lets the following call reach it.
    if (!first) it->second.request_stop();
    it->second = std::stop_source();
    return it->second;
}

}  // namespace commands
