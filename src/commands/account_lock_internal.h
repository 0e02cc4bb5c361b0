// The lock's waiting counts, which the tests of the command bounds watch.
#pragma once

#include "commands/account_lock.h"

namespace commands {

// Tasks waiting in lock_account right now, all and for one account.
std::size_t lock_waiters();
std::size_t lock_waiters(std::string_view account);

}  // namespace commands
