// What one synchronisation pass hands to the shell: the change of one
// account (for the page's "threads:changed") and the new inbox mail to
// announce.
#pragma once

#include <string>
#include <vector>

namespace core::sync::history {

// What one synchronisation changed for one account.
struct AccountSyncChange {
    std::string account;                  // the account e-mail
    std::vector<std::string> thread_ids;  // changed Gmail thread ids (may be empty)
    bool invalidate_all = false;          // after an authoritative full synchronisation
    bool labels_changed = false;          // label definitions or counts changed
};

// One newly arrived inbox message to announce.
struct NewMail {
    std::string account;    // the account id
    std::string thread_id;  // the Gmail thread id
    std::string title;      // the sender as the synchronisation formats it
    std::string subject;
};

}  // namespace core::sync::history
