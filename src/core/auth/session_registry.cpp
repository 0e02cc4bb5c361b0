// The registry's map under its reader-writer lock.
#include "core/auth/session_registry.h"

#include <algorithm>

namespace core::auth {

SessionRegistry::SessionPtr SessionRegistry::put(AccountSession session) {
    auto shared = std::make_shared<const AccountSession>(std::move(session));
    core::WriteLock lock(mutex_);
    sessions_[shared->email()] = shared;
    return shared;
}

bool SessionRegistry::remove(std::string_view email) {
    core::WriteLock lock(mutex_);
    return sessions_.erase(std::string(email)) > 0;
}

SessionRegistry::SessionPtr SessionRegistry::find(std::string_view email) const {
    core::ReadLock lock(mutex_);
    auto it = sessions_.find(std::string(email));
    return it == sessions_.end() ? nullptr : it->second;
}

std::vector<std::string> SessionRegistry::emails() const {
    std::vector<std::string> out;
    {
        core::ReadLock lock(mutex_);
        for (const auto& [email, _] : sessions_) out.push_back(email);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace core::auth
