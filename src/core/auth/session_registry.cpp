// The registry's map under its reader-writer lock.
#include "core/auth/session_registry.h"

#include <algorithm>

namespace core::auth {

// The session moves into its shared object before the lock is taken, so the allocation does not
// hold up readers.
SessionRegistry::SessionPtr SessionRegistry::put(AccountSession session) {
    auto shared = std::make_shared<const AccountSession>(std::move(session));
    core::WriteLock lock(mutex_);
    // Both containers change under one write lock, so a reader never finds an address signed in
    // and waiting at once.
    waiting_.erase(shared->email());
    sessions_[shared->email()] = shared;
    return shared;
}

bool SessionRegistry::remove(std::string_view email) {
    core::WriteLock lock(mutex_);
    waiting_.erase(std::string(email));
    return sessions_.erase(std::string(email)) > 0;
}

void SessionRegistry::mark_waiting_for_keyring(std::string_view email) {
    core::WriteLock lock(mutex_);
    // An address that already has a session is left alone; marking it would put it in both
    // containers.
    if (!sessions_.contains(std::string(email))) waiting_.insert(std::string(email));
}

bool SessionRegistry::waits_for_keyring(std::string_view email) const {
    core::ReadLock lock(mutex_);
    return waiting_.contains(std::string(email));
}

SessionRegistry::SessionPtr SessionRegistry::put_if_waiting(AccountSession session) {
    auto shared = std::make_shared<const AccountSession>(std::move(session));
    core::WriteLock lock(mutex_);
    // The erase is test and claim in one step: of two callers racing for an address, the first
    // gets 1 and stores its session, the second gets 0 and null.
    if (waiting_.erase(shared->email()) == 0) return nullptr;
    sessions_[shared->email()] = shared;
    return shared;
}

SessionRegistry::SessionPtr SessionRegistry::find(std::string_view email) const {
    core::ReadLock lock(mutex_);
    auto it = sessions_.find(std::string(email));
    // The caller shares ownership, so the session outlives a later remove or put.
    return it == sessions_.end() ? nullptr : it->second;
}

std::vector<std::string> SessionRegistry::emails() const {
    std::vector<std::string> out;
    {
        core::ReadLock lock(mutex_);
        for (const auto& [email, _] : sessions_) out.push_back(email);
    }
    // The map has no order; sorting the copy needs no lock.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace core::auth
