// The signed-in sessions of the running application, one per address: put
// on sign-in and restore, taken away on sign-out, looked up for every Gmail
// request and listed for the account commands. Beside them, the addresses
// whose refresh token the keyring keeps but could not give (locked, or its
// unlock prompt dismissed): such an account is still signed in, only its
// session waits for the keyring.
// Thread-safety: every method may be called from any thread; look-ups take
// the lock for reading only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/auth/session.h"
#include "core/thread_safety.h"

namespace core::auth {

class SessionRegistry {
public:
    using SessionPtr = std::shared_ptr<const AccountSession>;

    // Puts the session under its address, replacing any session of it; the
    // address no longer waits for the keyring.
    SessionPtr put(AccountSession session);
    // True when there was one. The address no longer waits either.
    bool remove(std::string_view email);
    // The address's token is in the keyring, which cannot give it now.
    void mark_waiting_for_keyring(std::string_view email);
    bool waits_for_keyring(std::string_view email) const;
    // Puts the session only while its address still waits for the keyring
    // (not removed or signed in again meanwhile); null otherwise.
    SessionPtr put_if_waiting(AccountSession session);
    // Null when the address has none.
    SessionPtr find(std::string_view email) const;
    // The addresses, sorted.
    std::vector<std::string> emails() const;

private:
    mutable core::SharedMutex mutex_;
    std::unordered_map<std::string, SessionPtr> sessions_ QY_GUARDED_BY(mutex_);
    std::unordered_set<std::string> waiting_ QY_GUARDED_BY(mutex_);
};

}  // namespace core::auth
