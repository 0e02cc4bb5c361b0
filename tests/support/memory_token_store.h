// An in-memory token store for tests, with injected failures: each queued
// failure fails the next call of its operation, and a locked store fails
// every call until unlocked. An observer sees every call before it runs.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/auth/keychain.h"

namespace test {

class MemoryTokenStore final : public core::auth::keychain::TokenStore {
public:
    enum class Op { Save, Load, Remove };
    using Observer = std::function<void(Op, std::string_view account)>;

    std::expected<void, core::auth::AuthError> save(std::string_view account, std::string_view secret) override;
    std::expected<std::optional<std::string>, core::auth::AuthError> load(std::string_view account) override;
    std::expected<void, core::auth::AuthError> remove(std::string_view account) override;

    void fail_next_save(core::auth::AuthError e = core::auth::AuthError::keychain_unavailable());
    void fail_next_load(core::auth::AuthError e = core::auth::AuthError::keychain_unavailable());
    void fail_next_remove(core::auth::AuthError e = core::auth::AuthError::keychain_unavailable());
    // While locked every call fails with KeychainUnavailable.
    void set_locked(bool locked);
    void set_observer(Observer observer);

    // Direct access, bypassing failures, counters and the observer.
    void put(std::string_view account, std::string_view secret);
    std::optional<std::string> secret(std::string_view account) const;
    std::map<std::string, std::string> items() const;
    // Calls made of one operation, failed ones included.
    int calls(Op op) const;

private:
    std::optional<core::auth::AuthError> begin_call(Op op, std::string_view account);

    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> items_;
    std::deque<core::auth::AuthError> failures_[3];
    int calls_[3] = {0, 0, 0};
    bool locked_ = false;
    Observer observer_;
};

}  // namespace test
