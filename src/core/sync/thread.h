// The thread view and the attachment cache's downloads. The view is built
// from the store alone (load_cached_thread): the thread's subject, labels and
// messages, each body rendered into a sanitised page whose cached inline
// images are registered as "mail-cid" URLs, and remote images shown only where
// the image rule allows. load_thread first completes what the store lacks
// (full bodies, missing inline images) when Gmail can be reached.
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
inline constexpr std::string_view kThreadNotFoundText = "thread not found";

// One message of the view; JSON keys in the order of the fields.
struct ThreadMessageView {
    std::string id;
    std::string thread_id;
    Participant from;
    std::vector<Participant> to, cc, bcc;
    std::optional<std::vector<Participant>> reply_to;  // null: never stored
    std::optional<std::string> in_reply_to_header;
    std::string subject;
    std::optional<std::string> snippet;
    std::int64_t internal_date = 0;
    std::optional<std::string> body_text;
    std::string html;  // the rendered page
    std::optional<std::string> message_id_header;
    std::optional<std::string> references_header;
    bool fetched_full = false;
    std::uint32_t blocked_images = 0;
    std::uint32_t rejected_images = 0;
    bool resource_limit_hit = false;
    bool is_unread = false;
    bool is_starred = false;
    bool is_draft = false;
    std::vector<core::store::messages::StoredAttachment> attachments;  // not inline, row order
};

// The view of one thread as the page receives it.
struct ThreadDetail {
    std::string id;  // as requested
    std::string subject;
    std::vector<std::string> labels;  // ascending
    std::vector<ThreadMessageView> messages;  // oldest first
    bool needs_remote_content = false;
};

// id, threadId, from, to, cc, bcc, replyTo, inReplyToHeader, subject,
// snippet, internalDate, bodyText, html, messageIdHeader, referencesHeader,
// fetchedFull, blockedImages, rejectedImages, resourceLimitHit, isUnread,
// isStarred, isDraft, attachments; absent values as null.
void to_json(nlohmann::ordered_json& j, const ThreadMessageView& m);
// id, subject, labels, messages, needsRemoteContent.
void to_json(nlohmann::ordered_json& j, const ThreadDetail& d);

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

// --- the thread view ---

// Builds the view from the store in one read transaction; no network.
// `allowed_remote` lists the message ids whose remote images the user asked
// to see (exact comparison).
[[nodiscard]] Result<ThreadDetail> load_cached_thread(const core::store::ConnectionPool& pool,
                                                      std::string_view account, std::string_view thread_id,
                                                      const std::filesystem::path& cache_root,
                                                      const cid_protocol::CidResourceRegistry& registry,
                                                      const std::optional<std::vector<std::string>>& allowed_remote);

// Fetches what the store lacks (full bodies, then missing inline images)
// and builds the view. A transport failure or a request that never left
// the machine is dropped: the view shows the stored state.
[[nodiscard]] Result<ThreadDetail> load_thread(const core::gmail::client::GmailClient& client,
                                               const core::store::ConnectionPool& pool, std::string_view account,
                                               std::string_view thread_id, const std::filesystem::path& cache_root,
                                               const cid_protocol::CidResourceRegistry& registry,
                                               const std::optional<std::vector<std::string>>& allowed_remote);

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

// The first `count` ids; a shorter list unchanged.
std::vector<std::string> limit_prefetch_candidates(std::vector<std::string> thread_ids, std::size_t count);

// Whether a message's remote images are shown: listed by the request, else
// (automatic images on, or a spam thread) exactly outside spam, else the
// sender's standing allowance, which is none here: the caller reads it.
struct ImageRule {
    bool automatic = true;  // "images:auto" is not exactly "0"
    bool spam = false;      // the thread carries "SPAM"
};

}  // namespace core::sync::thread
