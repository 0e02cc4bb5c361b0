// The step its tests reach directly: an attachment download under a size
// limit.
#pragma once

#include "core/sync/thread.h"

namespace core::sync::thread {

// download_attachment with a lower limit: at most min(limit, 25 MiB)
// decoded bytes.
[[nodiscard]] Result<std::string> download_attachment_limited(const core::gmail::client::GmailClient& client,
                                                              const core::store::ConnectionPool& pool,
                                                              std::string_view account, std::string_view message_id,
                                                              std::string_view attachment_id,
                                                              const std::filesystem::path& cache_root,
                                                              std::uint64_t limit);

}  // namespace core::sync::thread
