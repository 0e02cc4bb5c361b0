// Forward preparation: the regular attachments of a received message are
// brought into the attachment cache (downloaded where missing) and copied
// into the compose staging area for the forwarding draft. Inline images stay
// behind. The caller holds the account's synchronisation lock throughout.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/gmail/client.h"
#include "core/store/pool.h"
#include "core/store/staged_attachments.h"
#include "core/sync/sync_error.h"

namespace core::sync::forward {

using initial::SyncError;
template <class T>
using Result = std::expected<T, SyncError>;
using core::store::staged_attachments::AttachmentRef;


// Whether declared attachment sizes fit one outgoing message (25 MiB
// together): false for a negative size, an overflowing sum or a larger one.
bool fits_send_limit(std::span<const std::int64_t> declared_sizes);

// Stages the regular attachments of `message_id` for the draft `local_id`.
// Without a client (the account is signed out) it succeeds only when every
// one is cached already. Nothing is downloaded before the account, the
// draft, the source message and the size limit have been checked; a failed
// download keeps the files fetched before it and stages nothing.
[[nodiscard]] Result<std::vector<AttachmentRef>> prepare(const core::gmail::client::GmailClient* client,
                                                         const core::store::ConnectionPool& pool,
                                                         std::string_view account, std::string_view local_id,
                                                         std::string_view message_id,
                                                         const std::filesystem::path& cache_root);

}  // namespace core::sync::forward
