// In-memory token store with injected failures.
#include "support/memory_token_store.h"

namespace test {

using core::auth::AuthError;

// Shared first step of save, load and remove: it tells the observer, counts the call and returns
// the error the call must fail with, or nullopt to let it go on. It takes mutex_ itself, so
// callers lock only after it returns; the mutex is not recursive.
std::optional<AuthError> MemoryTokenStore::begin_call(Op op, std::string_view account) {
    Observer observer;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock, so set_observer can replace the member while this call still runs
        // the old function.
        observer = observer_;
    }
    // Outside the lock, so the observer may inspect the store.
    if (observer) observer(op, account);
    std::lock_guard lock(mutex_);
    auto i = static_cast<int>(op);
    // Counted after the observer has run, so calls() read from inside the observer does not yet
    // include the current call.
    ++calls_[i];
    // Queued failures come before the locked state and are used up even while locked. With one
    // queued error on a locked store, the first call returns that error and the next one
    // keychain_unavailable. A failure queued by the observer can still hit the current call.
    if (!failures_[i].empty()) {
        AuthError e = failures_[i].front();
        failures_[i].pop_front();
        return e;
    }
    if (locked_) return AuthError::keychain_unavailable();
    return std::nullopt;
}

std::expected<void, AuthError> MemoryTokenStore::save(std::string_view account, std::string_view secret) {
    if (auto e = begin_call(Op::Save, account)) return std::unexpected(*e);
    std::lock_guard lock(mutex_);
    items_.insert_or_assign(std::string(account), std::string(secret));
    return {};
}

std::expected<std::optional<std::string>, AuthError> MemoryTokenStore::load(std::string_view account) {
    if (auto e = begin_call(Op::Load, account)) return std::unexpected(*e);
    std::lock_guard lock(mutex_);
    auto it = items_.find(account);
    // An unknown account is a success holding an empty optional, not an error.
    if (it == items_.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
}

std::expected<void, AuthError> MemoryTokenStore::remove(std::string_view account) {
    if (auto e = begin_call(Op::Remove, account)) return std::unexpected(*e);
    std::lock_guard lock(mutex_);
    // Removing an account that is not there succeeds too.
    if (auto it = items_.find(account); it != items_.end()) items_.erase(it);
    return {};
}

void MemoryTokenStore::fail_next_save(AuthError e) {
    std::lock_guard lock(mutex_);
    // Failures queue up in order: two calls here fail the next two saves, each with its own error.
    failures_[static_cast<int>(Op::Save)].push_back(std::move(e));
}
void MemoryTokenStore::fail_next_load(AuthError e) {
    std::lock_guard lock(mutex_);
    failures_[static_cast<int>(Op::Load)].push_back(std::move(e));
}
void MemoryTokenStore::fail_next_remove(AuthError e) {
    std::lock_guard lock(mutex_);
    failures_[static_cast<int>(Op::Remove)].push_back(std::move(e));
}
void MemoryTokenStore::set_locked(bool locked) {
    std::lock_guard lock(mutex_);
    locked_ = locked;
}
void MemoryTokenStore::set_observer(Observer observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

void MemoryTokenStore::put(std::string_view account, std::string_view secret) {
    std::lock_guard lock(mutex_);
    items_.insert_or_assign(std::string(account), std::string(secret));
}
std::optional<std::string> MemoryTokenStore::secret(std::string_view account) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(account);
    if (it == items_.end()) return std::nullopt;
    return it->second;
}
std::map<std::string, std::string> MemoryTokenStore::items() const {
    std::lock_guard lock(mutex_);
    // Copied element by element because items_ has a transparent comparator and is therefore a
    // different map type.
    return {items_.begin(), items_.end()};
}
int MemoryTokenStore::calls(Op op) const {
    std::lock_guard lock(mutex_);
    return calls_[static_cast<int>(op)];
}

}  // namespace test
