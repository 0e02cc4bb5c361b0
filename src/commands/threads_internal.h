// The steps of the synchronisation commands that their tests reach directly:
// the quota back-off and the new-mail setting.
#pragma once

#include "commands/threads.h"

namespace commands::threads {

// A quota refusal among the error's causes is stored as the account's
// warm-up back-off (WARN "Gmail quota reached; background warmup deferred");
// a failure to store it is logged (WARN "failed to persist Gmail quota
// backoff"); any other error does nothing. Never changes the caller's
// outcome.
void persist_quota_backoff(const state::AppState& state, std::string_view account,
                           const core::sync::initial::SyncError& error);

// Whether new mail is announced: every value of "notify:enabled" but
// exactly "0" (also "false", "off", none), and a pool or store failure, count
// as on. The setting check of notify_new_mail, which the new-mail records of
// the incremental synchronisation complete.
bool notifications_enabled(const state::AppState& state);

}  // namespace commands::threads
