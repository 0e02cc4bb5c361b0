// The registry of account gates and the gate itself.
#include "core/sync/coordinator.h"

#include <utility>

namespace core::sync::coordinator {

bool Gate::wait_for_turn(core::Lock& lock, std::stop_token stop, Priority priority) {
    const std::uint64_t ticket = next_ticket_++;
    auto& mine = priority == Priority::User ? users_ : background_;
    mine.insert(ticket);
    // A waiter that is notified re-checks the flag before the stop token, so
    // a release is never lost to a waiter that is being stopped.
    const bool free = freed_.wait(lock.native(), stop, [this, priority]() QY_REQUIRES(mutex_) {
        return !held_ && (priority == Priority::User || users_.empty());
    });
    mine.erase(ticket);
    if (free) held_ = true;
    return free;
}

bool Gate::acquire(std::stop_token stop, Priority priority) {
    core::Lock lock(mutex_);
    const bool free = wait_for_turn(lock, std::move(stop), priority);
    lock.unlock();
    // A yielding holder waits for this hand-over; a user waiter that gave
    // up may leave the gate to a background one.
    freed_.notify_all();
    return free;
}

bool Gate::yield(std::stop_token stop) {
    core::Lock lock(mutex_);
    if (users_.empty() && background_.empty()) return true;
    // Every waiter with a ticket below this one has its turn first; later
    // ones wait for the next yield, so the holder is never starved.
    const std::uint64_t upto = next_ticket_;
    held_ = false;
    freed_.notify_all();
    const bool back = freed_.wait(lock.native(), stop, [this, upto]() QY_REQUIRES(mutex_) {
        const bool users_done = users_.empty() || *users_.begin() >= upto;
        const bool background_done = background_.empty() || *background_.begin() >= upto;
        return !held_ && users_done && background_done;
    });
    if (!back) return false;
    held_ = true;
    return true;
}

std::size_t Gate::waiters() const {
    core::Lock lock(mutex_);
    return users_.size() + background_.size();
}

bool Gate::try_acquire() {
    core::Lock lock(mutex_);
    // Someone waiting is served first: a try never takes the turn of a
    // command woken by the last release.
    if (held_ || !users_.empty() || !background_.empty()) return false;
    held_ = true;
    return true;
}

void Gate::release() {
    {
        core::Lock lock(mutex_);
        held_ = false;
    }
    freed_.notify_all();
}

void Guard::let_go() {
    if (!gate_) return;
    gate_->release();
    gate_.reset();
}

Guard& Guard::operator=(Guard&& o) noexcept {
    if (this != &o) {
        let_go();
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

std::function<bool()> Guard::yielder(std::stop_token stop) {
    return [this, stop] { return yield(stop); };
}

Guard::~Guard() { let_go(); }

std::shared_ptr<Gate> AccountSyncCoordinator::mutex_for(std::string_view account) {
    core::Lock lock(mutex_);
    std::erase_if(gates_, [](const auto& entry) { return entry.second.expired(); });
    std::string key(account);
    if (auto it = gates_.find(key); it != gates_.end()) {
        if (auto live = it->second.lock()) return live;
    }
    auto gate = std::make_shared<Gate>();
    gates_[std::move(key)] = gate;
    return gate;
}

std::optional<Guard> AccountSyncCoordinator::lock(std::string_view account, std::stop_token stop,
                                                  Priority priority) {
    auto gate = mutex_for(account);
    if (!gate->acquire(std::move(stop), priority)) return std::nullopt;
    return Guard(std::move(gate));
}

std::optional<Guard> AccountSyncCoordinator::try_lock(std::string_view account) {
    auto gate = mutex_for(account);
    if (!gate->try_acquire()) return std::nullopt;
    return Guard(std::move(gate));
}

std::size_t AccountSyncCoordinator::entries() const {
    core::Lock lock(mutex_);
    return gates_.size();
}

}  // namespace core::sync::coordinator
