// The warm-up's quota back-off as the synchronisation steps and the commands
// record it: one more quota failure of the account, and the rule that any
// step's quota refusal also holds the background warm-up back.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/mail_db.h"
#include "core/sync/sync_error.h"

namespace core::sync::history {

// One more quota failure (core::store::quota::defer with an increment of 1):
// the retry-after when given (at least 1 s), else 60 s doubled per failure up
// to 3600 s; a running back-off is never shortened; an account without a row
// gets nothing.
[[nodiscard]] core::store::Result<void> record_warmup_backoff(const core::store::ConnectionPool& pool,
                                                              std::string_view account, std::int64_t now_ms,
                                                              std::optional<std::uint64_t> retry_after_secs);

// A Gmail quota refusal (RateLimited) is recorded with its retry-after and
// answers true; any other error answers false and touches nothing; a store
// failure while recording answers that error.
[[nodiscard]] core::store::Result<bool> persist_warmup_backoff_for_error(
    const core::store::ConnectionPool& pool, std::string_view account, const core::sync::initial::SyncError& error,
    std::int64_t now_ms);

}  // namespace core::sync::history
