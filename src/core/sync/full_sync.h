// The authoritative full re-synchronisation: one account's local mailbox
// rebuilt from a complete listing of its Gmail threads (spam and trash
// included), with everything Gmail no longer has deleted, the labels
// replaced, every cursor marked fully paged and the history id read before
// the listing stored.
//
// The caller holds the account's synchronisation lock (coordinator.h),
// letting it go only where `between_steps` runs. No pooled connection is held across a Gmail request; the
// write transaction begins "BEGIN IMMEDIATE".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "core/gmail/client.h"
#include "core/store/mail_db.h"
#include "core/store/pool.h"
#include "core/sync/initial.h"

namespace core::sync::initial {

// The local records a full re-synchronisation deleted, each list in
// ascending id order.
struct StaleRecords {
    std::vector<std::string> message_ids;
    std::vector<std::string> thread_ids;
};

// Rebuilds the account's mailbox from Gmail; returns the number of threads
// kept (threads that vanished during the fetch are not counted).
// Only threads that are new or whose history id differs from the stored
// one are fetched, and the result is written in short transactions; the
// labels, cursors and history id move last, when the run commits.
// `between_steps` runs between listing pages and fetch groups (the caller
// lets other work of the account take its lock there); false from it stops
// the run as not dispatched.
[[nodiscard]] Result<std::size_t> sync_full_authoritative(const GmailClient& client, const ConnectionPool& pool,
                                                          std::string_view account,
                                                          const Clock& clock = system_clock(),
                                                          const std::function<bool()>& between_steps = {});

// Recomputes the attachment flag of every thread of the account from its
// attachment rows; a set flag stays while some message of the thread is not
// fully fetched (its attachments are not known yet).
[[nodiscard]] core::store::Result<void> refresh_attachment_flags(core::store::Transaction& tx,
                                                                 std::string_view account);

}  // namespace core::sync::initial
