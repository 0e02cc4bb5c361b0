// Opening a Gmail draft for editing: the Gmail draft that holds a message is
// found by listing the drafts, and answered by the local draft already bound
// to it, or imported as a new local draft: the message stored in full, its
// attachments brought into the cache and staged, and a clean draft row bound
// to the Gmail draft written last. Later edits of that row reach Gmail as
// updates of the same draft.
//
// Blocks its thread; the caller holds the account's synchronisation lock for
// the whole call. Pooled connections are taken for one step each and never
// held across a Gmail request. A failure leaves what was stored before it.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/clock.h"
#include "core/gmail/client.h"
#include "core/store/drafts.h"
#include "core/store/pool.h"
#include "core/store/staged_attachments.h"
#include "core/sync/sync_error.h"

namespace core::sync::remote_draft {

using initial::SyncError;
template <class T>
using Result = std::expected<T, SyncError>;


// The local draft for the Gmail draft holding `message_id`. Every refusal
// above is the store's Invariant error with its text; Gmail and store
// failures come back as they are. `clock` gives the new row's updated_at.
[[nodiscard]] Result<core::store::drafts::DraftRow> open(const core::gmail::client::GmailClient& client,
                                                         const core::store::ConnectionPool& pool,
                                                         std::string_view account, std::string_view message_id,
                                                         const std::filesystem::path& cache_root,
                                                         const core::Clock& clock = core::system_clock());

}  // namespace core::sync::remote_draft
