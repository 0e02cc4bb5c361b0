// The registry of account gates and the gate itself.
#include "core/sync/coordinator.h"

namespace core::sync::coordinator {

bool Gate::acquire(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ++waiters_;
    // A waiter that is notified re-checks the flag before the stop token, so
    // a release is never lost to a waiter that is being stopped.
    const bool free = freed_.wait(lock, stop, [this] { return !held_; });
    --waiters_;
    if (free) held_ = true;
    lock.unlock();
    freed_.notify_all();  // a yielding holder waits for this hand-over
    return free;
}

bool Gate::yield(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (waiters_ == 0) return true;
    held_ = false;
    freed_.notify_all();
    // Hand over: until a waiter has taken it (or none is left), then back
    // once it is free again.
    freed_.wait(lock, [this] { return held_ || waiters_ == 0; });
    if (!freed_.wait(lock, stop, [this] { return !held_; })) return false;
    held_ = true;
    return true;
}

std::size_t Gate::waiters() const {
    std::lock_guard lock(mutex_);
    return waiters_;
}

bool Gate::try_acquire() {
    std::lock_guard lock(mutex_);
    if (held_) return false;
    held_ = true;
    return true;
}

void Gate::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    freed_.notify_all();
}

Guard& Guard::operator=(Guard&& o) noexcept {
    if (this != &o) {
        if (gate_) gate_->release();
        gate_ = std::move(o.gate_);
    }
    return *this;
}

bool Guard::yield(std::stop_token stop) {
    if (!gate_) return false;
    if (gate_->yield(std::move(stop))) return true;
    gate_.reset();  // given up and not taken back
    return false;
}

Guard::~Guard() {
    if (gate_) gate_->release();
}

std::shared_ptr<Gate> AccountSyncCoordinator::mutex_for(std::string_view account) {
    std::lock_guard lock(mutex_);
    std::erase_if(gates_, [](const auto& entry) { return entry.second.expired(); });
    std::string key(account);
    if (auto it = gates_.find(key); it != gates_.end()) {
        if (auto live = it->second.lock()) return live;
    }
    auto gate = std::make_shared<Gate>();
    gates_[std::move(key)] = gate;
    return gate;
}

std::optional<Guard> AccountSyncCoordinator::lock(std::string_view account, std::stop_token stop) {
    auto gate = mutex_for(account);
    if (!gate->acquire(std::move(stop))) return std::nullopt;
    return Guard(std::move(gate));
}

std::optional<Guard> AccountSyncCoordinator::try_lock(std::string_view account) {
    auto gate = mutex_for(account);
    if (!gate->try_acquire()) return std::nullopt;
    return Guard(std::move(gate));
}

std::size_t AccountSyncCoordinator::entries() const {
    std::lock_guard lock(mutex_);
    return gates_.size();
}

}  // namespace core::sync::coordinator
