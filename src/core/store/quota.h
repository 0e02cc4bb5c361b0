// The persisted quota back-off of one account, in the key-value entry
// "sync:warmup-backoff:" + account. The rate limiter's cool-down and the
// background warm-up both extend it and read it, so it survives restarts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/mail_db.h"

namespace core::store::quota {

struct Backoff {
    std::int64_t until_ms = 0;   // Unix ms until which quota-limited work waits
    std::uint32_t failures = 0;  // consecutive quota failures of the warm-up

    bool operator==(const Backoff&) const = default;
};

// {"until_ms":…,"failures":…}
std::string to_json(const Backoff& b);
// Both keys required; anything else fails with StoreError::Json.
[[nodiscard]] Result<Backoff> from_json(std::string_view text);

// None when there is no entry or it is empty.
[[nodiscard]] Result<std::optional<Backoff>> read(Connection& conn, std::string_view account);

// Extends the back-off in its own immediate transaction: failures +=
// increment; delay = the hint (at least 1 s), or without one 60 s doubled per
// failure up to 3600 s; until_ms never moves back. An account without a row
// gets nothing written.
[[nodiscard]] Result<void> defer(Connection& conn, std::string_view account, std::int64_t now_ms,
                   std::optional<std::uint64_t> wait_hint_secs, std::uint32_t failure_increment);

// Deletes the entry once now has reached until_ms; keeps it otherwise.
[[nodiscard]] Result<void> clear_expired(Connection& conn, std::string_view account, std::int64_t now_ms);

}  // namespace core::store::quota
