// The requests a list of new mail becomes, which its tests table.
#pragma once

#include "commands/notifications.h"

namespace commands::notifications {

// The requests for a list, in list order; none for an empty list. A
// summary reports the first mail's account with an empty thread id.
std::vector<NotificationRequest> requests_for(const std::vector<core::sync::history::NewMail>& mail);

}  // namespace commands::notifications
