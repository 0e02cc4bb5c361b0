// Settles Gmail draft creations whose outcome was left uncertain: each row
// of the creation journal is looked up in Gmail by the draft's Message-ID
// and the draft found is bound to its local draft, or deleted when no local
// draft wants it, before the row goes.
// The caller holds the account's synchronisation lock; connections are
// taken per statement and never held across a Gmail request.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/gmail/client.h"
#include "core/store/draft_journal.h"
#include "core/store/mail_db.h"
#include "core/sync/sync_error.h"

namespace core::sync::draft_recovery {

// One row of the creation journal.
using JournalRow = core::store::draft_journal::Entry;

// Every journal row of every account, in the order the store yields them.
[[nodiscard]] core::store::Result<std::vector<JournalRow>> pending(core::store::Connection& conn);

// What one reconciliation learnt, for callers that schedule the next.
struct ReconcileInfo {
    bool settled = false;  // the journal row is gone
    bool offline = false;  // a Gmail request failed for lack of network
    bool none_found = false;  // the search completed and Gmail holds no draft of it
};

// Settles one journal row. Success also when there is nothing to do yet
// (no draft found, several, or more pages): the row then stays. A Gmail,
// pool or store error leaves the row too.
[[nodiscard]] std::expected<void, initial::SyncError> reconcile(const core::gmail::client::GmailClient& client,
                                                                const core::store::ConnectionPool& pool,
                                                                std::string_view account, std::string_view local_id,
                                                                std::int64_t generation,
                                                                ReconcileInfo* info = nullptr);

// The Message-ID header's value as reconcile compares it: white space,
// then every '<' and '>', trimmed from both ends.
std::string_view bare_message_id(std::string_view header_value);

// The value of the first header of the draft's message named Message-ID
// (ASCII case ignored); none without a payload or such a header.
std::optional<std::string_view> message_id_header(const core::records::types::RemoteDraft& draft);

}  // namespace core::sync::draft_recovery
