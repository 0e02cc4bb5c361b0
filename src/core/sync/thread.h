// A thread's full messages and the attachment cache's downloads, which the
// thread view (core/sync/thread_view.h) completes the store with.
//
// Attachments are found in the cache, or streamed from Gmail into a new
// cache file that is complete or absent: length exactly the decoded bytes,
// marked as from mail, synced, committed, its path recorded on the row.
//
// Every step blocks the calling thread and takes no lock: callers that reach
// Gmail hold the account's synchronisation lock around the call. A pooled
// connection is taken for one store step and never held across a Gmail
// request; writes begin "BEGIN IMMEDIATE".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cid_protocol/cid_protocol.h"
#include "core/gmail/client.h"
#include "core/mime/parse.h"
#include "core/store/messages.h"
#include "core/store/pool.h"
#include "core/sync/sync_error.h"

namespace core::sync::thread {

using initial::SyncError;
template <class T>
using Result = std::expected<T, SyncError>;
using core::store::threads::Participant;

inline constexpr std::uint64_t kAttachmentLimit = 26'214'400;
// Inline images: eligible up to this declared size, downloaded within it.
inline constexpr std::uint64_t kInlineImageLimit = 8'388'608;
// Eligible inline images looked at per message (offline test, cid map).
inline constexpr std::size_t kInlineImagesPerMessage = 128;
// Inline downloads per thread request.
inline constexpr std::size_t kInlineDownloadsPerRequest = 128;
inline constexpr std::string_view kAttachmentNotFoundText = "attachment not found";

// --- the attachment cache ---

// The row's cached file as text; none without a row, a stored path or the file.
[[nodiscard]] Result<std::optional<std::string>> cached_attachment_path(const core::store::ConnectionPool& pool,
                                                                        std::string_view account,
                                                                        std::string_view message_id,
                                                                        std::string_view attachment_id,
                                                                        const std::filesystem::path& cache_root);

// The attachment's local file: the cached one, else a new cache file of at
// most 25 MiB decoded bytes streamed from Gmail, its path recorded on the
// row. A failure before the commit leaves no file behind and the row's path
// as it was.
[[nodiscard]] Result<std::string> download_attachment(const core::gmail::client::GmailClient& client,
                                                      const core::store::ConnectionPool& pool, std::string_view account,
                                                      std::string_view message_id, std::string_view attachment_id,
                                                      const std::filesystem::path& cache_root);

// Stores every message of the thread in full, message by message (a
// failure keeps the ones stored before it), with the attachment bytes
// Gmail sent inside the payload written to the cache. A body Gmail left out
// of the "full" form is taken from the raw form.
[[nodiscard]] Result<void> fetch_full(const core::gmail::client::GmailClient& client,
                                      const core::store::ConnectionPool& pool, std::string_view account,
                                      std::string_view thread_id, const std::filesystem::path& cache_root);

// Stores a message read in the "full" form as fully fetched (with `parsed`,
// its snippet and internal date) and writes the attachment bytes its payload
// carried into the cache, recording each file on its row. A failure keeps
// what was written before it.
[[nodiscard]] Result<void> store_full_message(const core::store::ConnectionPool& pool, std::string_view account,
                                              std::string_view thread_id, const core::records::types::Message& message,
                                              const core::mime::parse::ParsedMessage& parsed,
                                              const std::filesystem::path& cache_root);

// Downloads up to 128 eligible inline images the cache lacks, one after
// another. An offline failure stops and is returned; any other failure of
// one image is logged and the next one tried.
[[nodiscard]] Result<void> fetch_missing_inline(const core::gmail::client::GmailClient& client,
                                                const core::store::ConnectionPool& pool, std::string_view account,
                                                std::string_view thread_id, const std::filesystem::path& cache_root);

// A stored path as a full one: absolute, or relative to the cache root.
std::filesystem::path full_path(const std::filesystem::path& cache_root, std::string_view stored);
// Whether an attachment is an inline image the view shows and fetches.
bool eligible_inline(const core::store::messages::StoredAttachment& a);
// The full path of a stored path when the cached file is usable; touches it
// so the cache keeps it longer.
std::optional<std::filesystem::path> cached_path(const std::filesystem::path& cache_root,
                                                 std::string_view stored_path);

// The first `count` ids; a shorter list unchanged.
std::vector<std::string> limit_prefetch_candidates(std::vector<std::string> thread_ids, std::size_t count);

}  // namespace core::sync::thread
