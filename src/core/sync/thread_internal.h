// The steps of the thread view that its tests reach directly: the view as
// the page's text, an attachment download under a size limit and the fetch
// of missing inline images.
#pragma once

#include "core/sync/thread.h"

namespace core::sync::thread {

// The compact JSON text the page receives.
std::string to_json_text(const ThreadDetail& d);

// download_attachment with a lower limit: at most min(limit, 25 MiB)
// decoded bytes.
[[nodiscard]] Result<std::string> download_attachment_limited(const core::gmail::client::GmailClient& client,
                                                              const core::store::ConnectionPool& pool,
                                                              std::string_view account, std::string_view message_id,
                                                              std::string_view attachment_id,
                                                              const std::filesystem::path& cache_root,
                                                              std::uint64_t limit);

// Downloads up to 128 eligible inline images the cache lacks, one after
// another. An offline failure stops and is returned; any other failure of
// one image is logged and the next one tried.
[[nodiscard]] Result<void> fetch_missing_inline(const core::gmail::client::GmailClient& client,
                                                const core::store::ConnectionPool& pool, std::string_view account,
                                                std::string_view thread_id, const std::filesystem::path& cache_root);

}  // namespace core::sync::thread
