// The steps of a synchronisation round that its tests reach directly.
#pragma once

#include "core/sync/rounds.h"

namespace core::sync::history {

// Clears body_html, body_text and fetched_full of every fully fetched
// message older than now - 90 days, over all accounts, except messages of
// threads labelled INBOX or STARRED. Answers the number of rows cleared.
[[nodiscard]] core::store::Result<std::int64_t> evict_old_bodies(core::store::Connection& conn, std::int64_t now_ms);

}  // namespace core::sync::history
