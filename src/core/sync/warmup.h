// Keeping an account's mirror complete between user actions: the label
// refresh (labels and their counts reloaded from Gmail) and the warm-up, one
// page of one label per step, the labels taken in a fixed rotation, held
// back while a quota back-off of the account runs.
//
// The callers hold the account's synchronisation lock across a step. Every
// store step takes a pooled connection of its own and gives it back before
// any Gmail request; writes begin "BEGIN IMMEDIATE".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/gmail/client.h"
#include "core/store/mail_db.h"
#include "core/sync/sync_error.h"
#include "core/sync/warmup_backoff.h"

namespace core::sync::history {

// One warm-up step. deferred: no request because a back-off ran, or the
// page met Gmail's quota and a back-off was recorded. changed: a page was
// fetched and reported a count other than 0.
struct WarmupOutcome {
    bool deferred = false;
    bool changed = false;
    bool operator==(const WarmupOutcome&) const = default;
};

// Threads per warm-up page.
inline constexpr std::uint32_t kWarmupPageSize = 50;

// Labels from Gmail with their counts, stored in one transaction; true when
// any stored label row differs from before. An empty listing is a failure.
[[nodiscard]] std::expected<bool, initial::SyncError> refresh_label_definitions(
    const core::gmail::client::GmailClient& client, const core::store::ConnectionPool& pool,
    std::string_view account);

// One page of the next label in the rotation (the first after the
// remembered one, round the list, that is not fully paged),
// unless a back-off runs. A quota refusal of the page is recorded and
// answers deferred; the rotation moves on even when the page fails.
[[nodiscard]] std::expected<WarmupOutcome, initial::SyncError> warmup_account_once(
    const core::gmail::client::GmailClient& client, const core::store::ConnectionPool& pool,
    std::string_view account, const Clock& clock = system_clock());

// Whether a stored back-off runs past now (until_ms == now is not).
[[nodiscard]] core::store::Result<bool> warmup_is_deferred(const core::store::ConnectionPool& pool,
                                                           std::string_view account, std::int64_t now_ms);

}  // namespace core::sync::history
