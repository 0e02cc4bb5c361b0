// Bringing an account's local mirror up to date: the dispatch between the
// first synchronisation and the incremental one, the incremental step from
// Gmail's history (listing, record checks, metadata fetch and one write
// transaction), and the rule for which new messages are announced.
//
// Every step blocks the calling thread; its caller holds the account's
// synchronisation lock (coordinator.h) for the whole call. No pooled
// connection is held across a Gmail request. The write transaction begins
// "BEGIN IMMEDIATE".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/gmail/client.h"
#include "core/records/types.h"
#include "core/store/pool.h"
#include "core/sync/sync_error.h"

namespace core::sync::history {

using core::sync::initial::SyncError;

// One newly arrived message to announce.
struct NewMail {
    std::string account;
    std::string thread_id;
    std::string title;    // the From header as sent; the NewMailNoSender sentence without one
    std::string subject;  // the Subject header; the NewMailNoSubject sentence without one
    bool operator==(const NewMail&) const = default;
};

// What one synchronisation changed. invalidate_all: the first
// synchronisation ran (both lists are then empty).
struct Changes {
    std::vector<std::string> thread_ids;  // each once, ascending bytewise
    std::vector<NewMail> new_mail;        // in the order found
    bool invalidate_all = false;
    bool operator==(const Changes&) const = default;
};

// What one synchronisation changed for one account, as announced to the
// page ("threads:changed"): callers forward a Changes' thread_ids and
// invalidate_all into it.
struct AccountSyncChange {
    std::string account;                  // the account e-mail
    std::vector<std::string> thread_ids;  // changed Gmail thread ids (may be empty)
    bool invalidate_all = false;          // after a first or authoritative full synchronisation
    bool labels_changed = false;          // label definitions or counts changed
};

// Gmail no longer knows the stored history id; nothing was written and the
// caller runs the full re-synchronisation.
struct HistoryExpired {
    bool operator==(const HistoryExpired&) const = default;
};

using AccountSyncOutcome = std::variant<Changes, HistoryExpired>;

template <class T>
using Result = std::expected<T, SyncError>;

// The GmailError::Invalid text of a history listing whose next-page token
// was empty or repeated one it had named before.
inline constexpr std::string_view kBadHistoryPageToken = "Gmail returned an invalid history page token";

// The incremental step when a history id of at least 1 is stored (a 404 of
// the history becomes HistoryExpired), else the first synchronisation.
[[nodiscard]] Result<AccountSyncOutcome> sync_account(const core::gmail::client::GmailClient& client,
                                                      const core::store::ConnectionPool& pool,
                                                      std::string_view account, const Clock& clock = system_clock());

// The incremental step alone, from `start_history_id` (at least 1). A 404
// of any history page is HistoryExpired, with nothing applied.
[[nodiscard]] Result<AccountSyncOutcome> sync_incremental(const core::gmail::client::GmailClient& client,
                                                          const core::store::ConnectionPool& pool,
                                                          std::string_view account, std::int64_t start_history_id,
                                                          const Clock& clock = system_clock());

}  // namespace core::sync::history
