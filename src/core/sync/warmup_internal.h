// The steps of the mailbox warm-up that its tests reach directly: the
// rotation's labels and the clean-up of an expired back-off.
#pragma once

#include "core/sync/warmup.h"

namespace core::sync::history {

// "INBOX", "STARRED", "SENT", "DRAFT", then the visible user labels, most
// unread first (ties by id, bytewise).
[[nodiscard]] core::store::Result<std::vector<std::string>> warmup_candidates(core::store::Connection& conn,
                                                                             std::string_view account);

// The first candidate after the remembered one (round the list) that is not
// fully paged; none when all are.
[[nodiscard]] core::store::Result<std::optional<std::string>> next_warmup_label(const core::store::ConnectionPool& pool,
                                                                               std::string_view account);

// Deletes the back-off once it has expired at the clock's current time.
[[nodiscard]] core::store::Result<void> clear_warmup_backoff(const core::store::ConnectionPool& pool,
                                                             std::string_view account,
                                                             const Clock& clock = system_clock());

}  // namespace core::sync::history
