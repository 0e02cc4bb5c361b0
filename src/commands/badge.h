// The dock badge: the unread INBOX messages of all accounts (on Linux the
// launcher count through AppHandle::set_badge). Refreshed after every change
// of local unread state made by a command, a synchronisation or a worker.
#pragma once

#include "commands/app_handle.h"
#include "core/store/pool.h"

namespace commands {

// Takes one pooled connection of its own, so a caller gives its connection
// back first (with a pool of one it would otherwise wait out the pool's
// time-out). Shows the sum when it is above 0, else no badge. Never fails:
// without a connection, or on a store error, the badge stays as it was.
void refresh_unread(AppHandle& app, const core::store::ConnectionPool& pool);

}  // namespace commands
