// The signed-in sessions of the running application, one per address: put
// on sign-in and restore, taken away on sign-out, looked up for every Gmail
// request and listed for the account commands.
// Thread-safety: every method may be called from any thread; look-ups take
// the lock for reading only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/auth/session.h"
#include "core/thread_safety.h"

namespace core::auth {

class SessionRegistry {
public:
    using SessionPtr = std::shared_ptr<const AccountSession>;

    // Puts the session under its address, replacing any session of it.
    SessionPtr put(AccountSession session);
    // True when there was one.
    bool remove(std::string_view email);
    // Null when the address has none.
    SessionPtr find(std::string_view email) const;
    // The addresses, sorted.
    std::vector<std::string> emails() const;

private:
    mutable core::SharedMutex mutex_;
    std::unordered_map<std::string, SessionPtr> sessions_ QY_GUARDED_BY(mutex_);
};

}  // namespace core::auth
