// The thread view, the fetches that complete a thread, and attachment
// downloads into the cache.
#include "core/sync/thread.h"
#include "core/sync/thread_internal.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/fs/safe_files.h"
#include "core/json.h"
#include "core/mime/parse.h"
#include "core/mime/sanitize.h"
#include "core/result.h"
#include "core/store/attachment_cache.h"
#include "core/store/mail_db.h"
#include "core/store/sync_rows.h"
#include "core/store/threads.h"
#include "core/sync/sync_error.h"
#include "core/text.h"
#include "logging/logging.h"

namespace core::sync::thread {
namespace {

constexpr std::string_view kLogTarget = "larkspur_lib::core::sync::thread";

namespace fs = std::filesystem;
namespace st = core::store;
namespace msgs = core::store::messages;
using core::gmail::client::GmailClient;
using core::gmail::client::MessageFormat;
using core::gmail::error::GmailError;
using Json = nlohmann::ordered_json;

st::StoreError io_error(std::string_view text) { return st::StoreError(IoError::other(std::string(text))); }

fs::path full_path(const fs::path& cache_root, std::string_view stored) {
    fs::path p(stored);
    return p.is_absolute() ? p : cache_root / p;
}

std::string path_text(const fs::path& p) { return core::text::utf8_lossy(p.native()); }

// Rows written from thread metadata have no reply-to list; a full fetch
// always stores one.
bool needs_full_fetch(const msgs::StoredMessage& m) { return !m.fetched_full || !m.reply_to; }

bool eligible_inline(const msgs::StoredAttachment& a) {
    return a.is_inline && a.size <= static_cast<std::int64_t>(kInlineImageLimit);
}

// The subject of the thread row; the empty text when the row has none.
// (threads' own look-up refuses a NULL subject; the view shows it empty.)
[[nodiscard]] st::Result<std::string> thread_row_subject(st::Connection& conn, std::string_view account,
                                                         std::string_view thread_id) {
    auto subject = QY_TRY(st::sync_rows::thread_subject(conn, account, thread_id));
    if (!subject) return std::unexpected(io_error(kThreadNotFoundText));
    return std::move(*subject);
}

// A plain-text body as the page to render: escaped, in a pre element.
std::string text_page(std::string_view text) {
    std::string out = "<pre>";
    out.reserve(text.size() + 11);
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out.push_back(c);
        }
    }
    out += "</pre>";
    return out;
}

template <class T>
Json or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// What the snapshot read gives each message before it is rendered.
struct StoredView {
    msgs::StoredMessage message;
    std::vector<msgs::StoredAttachment> attachments;
    bool images_allowed = false;
};

ThreadMessageView render_view(StoredView sv, const fs::path& cache_root,
                              const cid_protocol::CidResourceRegistry& registry) {
    msgs::StoredMessage& m = sv.message;
    std::vector<core::mime::sanitize::InlineImage> cid_map;
    std::size_t looked_at = 0;
    for (const auto& a : sv.attachments) {
        if (!eligible_inline(a)) continue;
        if (looked_at++ == kInlineImagesPerMessage) break;
        if (!a.local_path || !a.content_id) continue;
        if (auto url = registry.register_image(cache_root, full_path(cache_root, *a.local_path), a.mime_type))
            cid_map.emplace_back(*a.content_id, std::move(*url));
    }
    std::string source;
    if (m.body_html) source = *m.body_html;
    else if (m.body_text) source = text_page(*m.body_text);
    auto page = core::mime::sanitize::render(source, cid_map, sv.images_allowed);

    ThreadMessageView v;
    v.id = std::move(m.id);
    v.thread_id = std::move(m.thread_id);
    v.from = std::move(m.from);
    v.to = std::move(m.to);
    v.cc = std::move(m.cc);
    v.bcc = std::move(m.bcc);
    v.reply_to = std::move(m.reply_to);
    v.in_reply_to_header = std::move(m.in_reply_to);
    v.subject = std::move(m.subject);
    v.snippet = std::move(m.snippet);
    v.internal_date = m.internal_date;
    v.body_text = std::move(m.body_text);
    v.html = std::move(page.html);
    v.message_id_header = std::move(m.message_id_header);
    v.references_header = std::move(m.references_header);
    v.fetched_full = m.fetched_full;
    v.blocked_images = page.blocked_images;
    v.rejected_images = page.rejected_images;
    v.resource_limit_hit = page.resource_limit_hit;
    v.is_unread = m.is_unread;
    v.is_starred = m.is_starred;
    v.is_draft = m.is_draft;
    for (auto& a : sv.attachments)
        if (!a.is_inline) v.attachments.push_back(std::move(a));
    return v;
}

// The body of a message whose "full" form left it out, from its raw form.
[[nodiscard]] core::gmail::client::Result<core::mime::parse::ParsedMessage> raw_bodies(const GmailClient& client,
                                                                                       const std::string& id) {
    auto raw_message = client.get_message(id, MessageFormat::Raw);
    if (!raw_message) return std::unexpected(std::move(raw_message.error()));
    if (!raw_message->raw) return std::unexpected(GmailError::invalid("message " + id + " has no raw body"));
    // Bounded by the client's response cap: the raw text cannot exceed it.
    auto bytes = core::mime::parse::decode_gmail_data_limited(*raw_message->raw, core::gmail::client::kBodyLimit);
    if (!bytes) return std::unexpected(GmailError::invalid("message " + id + " raw body: " + bytes.error().text()));
    auto parsed = core::mime::parse::parse_raw_rfc822(std::span<const std::uint8_t>(*bytes));
    if (!parsed) return std::unexpected(GmailError::invalid("message " + id + " raw body: " + parsed.error().text()));
    if (!parsed->html && !parsed->text)
        return std::unexpected(GmailError::invalid("message " + id + " raw body has no renderable content"));
    return std::move(*parsed);
}

}  // namespace

void to_json(Json& j, const ThreadMessageView& m) {
    j = Json::object();
    j["id"] = m.id;
    j["threadId"] = m.thread_id;
    j["from"] = m.from;
    j["to"] = m.to;
    j["cc"] = m.cc;
    j["bcc"] = m.bcc;
    j["replyTo"] = or_null(m.reply_to);
    j["inReplyToHeader"] = or_null(m.in_reply_to_header);
    j["subject"] = m.subject;
    j["snippet"] = or_null(m.snippet);
    j["internalDate"] = m.internal_date;
    j["bodyText"] = or_null(m.body_text);
    j["html"] = m.html;
    j["messageIdHeader"] = or_null(m.message_id_header);
    j["referencesHeader"] = or_null(m.references_header);
    j["fetchedFull"] = m.fetched_full;
    j["blockedImages"] = m.blocked_images;
    j["rejectedImages"] = m.rejected_images;
    j["resourceLimitHit"] = m.resource_limit_hit;
    j["isUnread"] = m.is_unread;
    j["isStarred"] = m.is_starred;
    j["isDraft"] = m.is_draft;
    j["attachments"] = m.attachments;
}

void to_json(Json& j, const ThreadDetail& d) {
    j = Json::object();
    j["id"] = d.id;
    j["subject"] = d.subject;
    j["labels"] = d.labels;
    j["messages"] = d.messages;
    j["needsRemoteContent"] = d.needs_remote_content;
}

std::string to_json_text(const ThreadDetail& d) { return core::json::dump(Json(d)); }

namespace {
std::optional<bool> remote_images_rule(const ImageRule& rule, bool listed) {
    if (listed) return true;
    if (rule.automatic || rule.spam) return !rule.spam;
    return std::nullopt;
}

// "images:auto": on unless the stored value is exactly "0".
bool automatic_images(const std::optional<std::string>& setting) { return !(setting && *setting == "0"); }
}  // namespace

std::vector<std::string> limit_prefetch_candidates(std::vector<std::string> thread_ids, std::size_t count) {
    if (thread_ids.size() > count) thread_ids.resize(count);
    return thread_ids;
}

// --- the attachment cache ---

namespace {
// The full path of a stored path (absolute, or relative to the cache root)
// when the cached file is usable; touches it so the cache keeps it longer.
std::optional<fs::path> cached_path(const fs::path& cache_root, std::string_view stored_path) {
    fs::path full = full_path(cache_root, stored_path);
    if (!st::attachment_cache::touch(cache_root, full)) return std::nullopt;
    return full;
}
}  // namespace

[[nodiscard]] Result<std::optional<std::string>> cached_attachment_path(const st::ConnectionPool& pool,
                                                                        std::string_view account,
                                                                        std::string_view message_id,
                                                                        std::string_view attachment_id,
                                                                        const fs::path& cache_root) {
    std::optional<msgs::StoredAttachment> row;
    {
        auto conn = QY_TRY(pool.get());
        row = QY_TRY(msgs::get_attachment(*conn, account, message_id, attachment_id));
    }
    if (!row || !row->local_path) return std::optional<std::string>{};
    auto found = cached_path(cache_root, *row->local_path);
    if (!found) return std::optional<std::string>{};
    return std::optional<std::string>(path_text(*found));
}

[[nodiscard]] Result<std::string> download_attachment_limited(const GmailClient& client, const st::ConnectionPool& pool,
                                                              std::string_view account, std::string_view message_id,
                                                              std::string_view attachment_id,
                                                              const fs::path& cache_root, std::uint64_t limit) {
    if (auto hit = QY_TRY(cached_attachment_path(pool, account, message_id, attachment_id, cache_root))) return *hit;

    std::optional<msgs::StoredAttachment> row;
    {
        auto conn = QY_TRY(pool.get());
        row = QY_TRY(msgs::get_attachment(*conn, account, message_id, attachment_id));
    }
    if (!row) return std::unexpected(io_error(kAttachmentNotFoundText));
    // The row's declared size is checked against the limit only; the file
    // keeps whatever length the body decodes to.
    if (row->size < 0 || static_cast<std::uint64_t>(row->size) > limit)
        return std::unexpected(st::StoreError(core::fs::safe_files::too_large()));

    // Room is made for the whole limit before anything is received.
    auto write = st::attachment_cache::CacheWrite::begin(cache_root, account, message_id, row->filename, limit);
    if (!write) return std::unexpected(st::StoreError(std::move(write.error())));
    // The transfer writes into the cache file; on a failure the cache write
    // is dropped on return, which removes the partial file.
    core::gmail::client::FileSink sink(write->fd());
    auto got = client.download_attachment_to(message_id, attachment_id, sink, limit);
    if (!got) return std::unexpected(std::move(got.error()));
    if (auto sealed = write->finish(*got); !sealed) return std::unexpected(st::StoreError(sealed.error()));

    const std::string path = path_text(write->path());
    {
        // A failure here leaves the committed file unreferenced, for the
        // cache's sweep of files no row names.
        auto conn = QY_TRY(pool.get());
        QY_TRY_VOID(msgs::set_attachment_path(*conn, account, message_id, attachment_id, path));
    }
    return path;
}

[[nodiscard]] Result<std::string> download_attachment(const GmailClient& client, const st::ConnectionPool& pool,
                                                      std::string_view account, std::string_view message_id,
                                                      std::string_view attachment_id, const fs::path& cache_root) {
    return download_attachment_limited(client, pool, account, message_id, attachment_id, cache_root,
                                       kAttachmentLimit);
}

// --- the thread view ---

[[nodiscard]] Result<ThreadDetail> load_cached_thread(const st::ConnectionPool& pool, std::string_view account,
                                                      std::string_view thread_id, const fs::path& cache_root,
                                                      const cid_protocol::CidResourceRegistry& registry,
                                                      const std::optional<std::vector<std::string>>& allowed_remote) {
    auto conn = QY_TRY(pool.get());
    ThreadDetail detail;
    detail.id = std::string(thread_id);
    std::vector<StoredView> stored;
    {
        // One snapshot for every read; nothing is written.
        auto tx = QY_TRY(st::Transaction::read(*conn));
        detail.subject = QY_TRY(thread_row_subject(*conn, account, thread_id));
        auto messages = QY_TRY(msgs::list_thread_messages(*conn, account, thread_id));
        detail.labels = QY_TRY(st::threads::list_label_ids(*conn, account, thread_id));
        const ImageRule rule{automatic_images(QY_TRY(st::get_kv(*conn, "images:auto"))),
                             std::find(detail.labels.begin(), detail.labels.end(), "SPAM") != detail.labels.end()};
        detail.needs_remote_content = messages.empty() || std::any_of(messages.begin(), messages.end(), needs_full_fetch);

        stored.reserve(messages.size());
        for (auto& m : messages) {
            StoredView sv;
            sv.attachments = QY_TRY(msgs::list_attachments(*conn, account, m.id));
            std::size_t looked_at = 0;
            for (auto& a : sv.attachments) {
                a.available_offline = a.local_path && cached_path(cache_root, *a.local_path);
                if (eligible_inline(a) && looked_at++ < kInlineImagesPerMessage && !a.available_offline)
                    detail.needs_remote_content = true;
            }
            const bool listed = allowed_remote && std::find(allowed_remote->begin(), allowed_remote->end(), m.id) !=
                                                      allowed_remote->end();
            if (auto decided = remote_images_rule(rule, listed)) sv.images_allowed = *decided;
            else sv.images_allowed = QY_TRY(msgs::images_allowed(*conn, account, m.from.email));
            sv.message = std::move(m);
            stored.push_back(std::move(sv));
        }
        QY_TRY_VOID(tx.commit());
    }
    detail.messages.reserve(stored.size());
    for (auto& sv : stored) detail.messages.push_back(render_view(std::move(sv), cache_root, registry));
    return detail;
}

[[nodiscard]] Result<ThreadDetail> load_thread(const GmailClient& client, const st::ConnectionPool& pool,
                                               std::string_view account, std::string_view thread_id,
                                               const fs::path& cache_root,
                                               const cid_protocol::CidResourceRegistry& registry,
                                               const std::optional<std::vector<std::string>>& allowed_remote) {
    bool needs_full = false;
    {
        auto conn = QY_TRY(pool.get());
        auto messages = QY_TRY(msgs::list_thread_messages(*conn, account, thread_id));
        needs_full = messages.empty() || std::any_of(messages.begin(), messages.end(), needs_full_fetch);
    }
    bool online = true;
    if (needs_full) {
        if (auto r = fetch_full(client, pool, account, thread_id, cache_root); !r) {
            if (!r.error().is_offline()) return std::unexpected(std::move(r.error()));
            online = false;
        }
    }
    if (online) {
        if (auto r = fetch_missing_inline(client, pool, account, thread_id, cache_root); !r && !r.error().is_offline())
            return std::unexpected(std::move(r.error()));
    }
    return load_cached_thread(pool, account, thread_id, cache_root, registry, allowed_remote);
}

[[nodiscard]] Result<void> fetch_full(const GmailClient& client, const st::ConnectionPool& pool,
                                      std::string_view account, std::string_view thread_id,
                                      const fs::path& cache_root) {
    auto thread = client.get_thread(thread_id, MessageFormat::Full);
    if (!thread) return std::unexpected(std::move(thread.error()));
    for (const auto& message : thread->messages) {
        auto parsed = core::mime::parse::parse_gmail_message(message);
        if (parsed.body_unavailable) {
            // Only the bodies come from the raw form; headers, addresses and
            // attachments stay those of the "full" form.
            auto raw = raw_bodies(client, message.id);
            if (!raw) return std::unexpected(std::move(raw.error()));
            parsed.html = std::move(raw->html);
            parsed.text = std::move(raw->text);
            parsed.body_unavailable = false;
        }
        QY_TRY_VOID(store_full_message(pool, account, thread_id, message, parsed, cache_root));
    }
    return {};
}

[[nodiscard]] Result<void> store_full_message(const st::ConnectionPool& pool, std::string_view account,
                                              std::string_view thread_id, const core::records::types::Message& message,
                                              const core::mime::parse::ParsedMessage& parsed,
                                              const fs::path& cache_root) {
    auto conn = QY_TRY(pool.get());
    QY_TRY_VOID(msgs::upsert_full_message(*conn, account, thread_id, message.id, parsed, message.snippet,
                                          message.internal_date_ms().value_or(0)));
    for (const auto& a : parsed.attachments) {
        if (!a.data) continue;
        auto write = QY_TRY(msgs::write_attachment_bytes(cache_root, account, message.id, a.filename, *a.data));
        QY_TRY_VOID(msgs::set_attachment_path(*conn, account, message.id, a.key, path_text(write.path())));
    }
    return {};
}

[[nodiscard]] Result<void> fetch_missing_inline(const GmailClient& client, const st::ConnectionPool& pool,
                                                std::string_view account, std::string_view thread_id,
                                                const fs::path& cache_root) {
    std::vector<std::pair<std::string, std::string>> missing;  // message id, attachment id
    {
        auto conn = QY_TRY(pool.get());
        auto messages = QY_TRY(msgs::list_thread_messages(*conn, account, thread_id));
        for (const auto& m : messages) {
            if (missing.size() == kInlineDownloadsPerRequest) break;
            auto attachments = QY_TRY(msgs::list_attachments(*conn, account, m.id));
            for (const auto& a : attachments) {
                if (missing.size() == kInlineDownloadsPerRequest) break;
                if (!eligible_inline(a)) continue;
                if (a.local_path && cached_path(cache_root, *a.local_path)) continue;
                missing.emplace_back(m.id, a.attachment_id);
            }
        }
    }
    for (const auto& [message_id, attachment_id] : missing) {
        auto r = download_attachment_limited(client, pool, account, message_id, attachment_id, cache_root,
                                             kInlineImageLimit);
        if (r) continue;
        if (r.error().is_offline()) return std::unexpected(std::move(r.error()));
        LOG_WARN("inline attachment fetch failed",
                 {{"message_id", message_id}, {"attachment_id", attachment_id}, {"error", log_kind(r.error())}});
    }
    return {};
}

}  // namespace core::sync::thread
