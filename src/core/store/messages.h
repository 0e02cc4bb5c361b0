// Stored messages and their attachment rows: the full-message upsert over
// the metadata row, the reader's message list, attachment rows with the
// cached file's path, attachment bytes into the cache, per-sender remote
// image permission, contact suggestions and the warm-up's body look-up.
// Synchronous; no state or locks of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/mime/parse.h"
#include "core/store/attachment_cache.h"
#include "core/store/mail_db.h"
#include "core/store/threads.h"

namespace core::store::messages {

using threads::Participant;

struct StoredMessage {
    std::string id;
    std::string thread_id;
    Participant from;
    std::vector<Participant> to, cc, bcc;
    std::string subject;
    std::optional<std::string> snippet;
    std::int64_t internal_date = 0;
    std::optional<std::string> body_text;
    std::optional<std::string> body_html;
    std::optional<std::string> message_id_header;
    std::optional<std::string> references_header;
    bool fetched_full = false;
    bool is_unread = false;
    bool is_starred = false;
    std::optional<std::vector<Participant>> reply_to;
    std::optional<std::string> in_reply_to;
    bool is_draft = false;
};

struct StoredAttachment {
    std::string attachment_id;
    std::string filename;
    std::string mime_type;
    std::int64_t size = 0;
    std::optional<std::string> content_id;
    bool is_inline = false;
    std::optional<std::string> local_path;  // not serialised
    bool available_offline = false;
    bool operator==(const StoredAttachment&) const = default;
};

// attachmentId, filename, mimeType, size, contentId, isInline, availableOffline.
void to_json(nlohmann::ordered_json& j, const StoredAttachment& a);


[[nodiscard]] Result<std::vector<StoredMessage>> list_thread_messages(Connection& conn, std::string_view account,
                                                        std::string_view thread_id);
// Writes a fully fetched message over its row, replacing its attachment
// rows but keeping the cached path of every attachment id seen again.
[[nodiscard]] Result<void> upsert_full_message(Connection& conn, std::string_view account, std::string_view thread_id,
                                 std::string_view message_id, const core::mime::parse::ParsedMessage& parsed,
                                 const std::optional<std::string>& snippet, std::int64_t internal_date);
[[nodiscard]] Result<std::vector<StoredAttachment>> list_attachments(Connection& conn, std::string_view account,
                                                       std::string_view message_id);
[[nodiscard]] Result<std::optional<StoredAttachment>> get_attachment(Connection& conn, std::string_view account,
                                                       std::string_view message_id, std::string_view attachment_id);
[[nodiscard]] Result<void> set_attachment_path(Connection& conn, std::string_view account, std::string_view message_id,
                                 std::string_view attachment_id, std::string_view path);
// Writes downloaded bytes as a new cache file; returns the committed write.
[[nodiscard]] std::expected<attachment_cache::CacheWrite, StoreError> write_attachment_bytes(
    const std::filesystem::path& cache_dir, std::string_view account, std::string_view message_id,
    std::string_view file_name, std::span<const unsigned char> bytes);

[[nodiscard]] Result<void> allow_images(Connection& conn, std::string_view account, std::string_view message_id);
[[nodiscard]] Result<bool> images_allowed(Connection& conn, std::string_view account, std::string_view sender);

[[nodiscard]] Result<bool> thread_needs_full(Connection& conn, std::string_view account, std::string_view thread_id);
// Of the `limit` newest inbox threads, those with a message lacking its body.
[[nodiscard]] Result<std::vector<std::string>> recent_inbox_threads_needing_full(Connection& conn, std::string_view account,
                                                                   std::int64_t limit);
// Recent senders whose address or name contains the query (LIKE, unescaped).
[[nodiscard]] Result<std::vector<Participant>> suggest_contacts(Connection& conn, std::string_view account, std::string_view query,
                                                  std::int64_t limit);

}  // namespace core::store::messages
