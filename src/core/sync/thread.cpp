// The fetches that complete a thread and the attachment downloads into the
// cache.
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

// Fetches a thread's messages from Gmail into the store and keeps attachment files in a cache
// directory, with the rows holding the path of each file. fetch_full stores every message with the
// attachment data that came along with it; fetch_missing_inline then downloads small inline images
// that still have no cached file. Downloads go through download_attachment_limited, which answers
// from the cache where it can and records a path only after the file is complete. Pooled
// connections are held for store and file steps and given back before a Gmail request starts.
constexpr std::string_view kLogTarget = "larkspur_lib::core::sync::thread";

namespace fs = std::filesystem;
namespace st = core::store;
namespace msgs = core::store::messages;
using core::gmail::client::GmailClient;
using core::gmail::client::MessageFormat;
using core::gmail::error::GmailError;
using Json = nlohmann::ordered_json;

st::StoreError io_error(std::string_view text) { return st::StoreError(IoError::other(std::string(text))); }

std::string path_text(const fs::path& p) { return core::text::utf8_lossy(p.native()); }

// The body of a message whose "full" form left it out, from its raw form.
[[nodiscard]] core::gmail::client::Result<core::mime::parse::ParsedMessage> raw_bodies(const GmailClient& client,
                                                                                       const std::string& id) {
    // A failed request is passed on as it came, so the caller can still tell a lost network; a
    // reply that arrived but cannot be used becomes an invalid error naming the message.
    auto raw_message = client.get_message(id, MessageFormat::Raw);
    if (!raw_message) return std::unexpected(std::move(raw_message.error()));
    if (!raw_message->raw) return std::unexpected(GmailError::invalid("message " + id + " has no raw body"));
    // Bounded by the client's response cap: the raw text cannot exceed it.
    auto bytes = core::mime::parse::decode_gmail_data_limited(*raw_message->raw, core::gmail::client::kBodyLimit);
    if (!bytes) return std::unexpected(GmailError::invalid("message " + id + " raw body: " + bytes.error().text()));
    auto parsed = core::mime::parse::parse_raw_rfc822(std::span<const std::uint8_t>(*bytes));
    if (!parsed) return std::unexpected(GmailError::invalid("message " + id + " raw body: " + parsed.error().text()));
    // One of the two bodies is enough. With neither, this fails, since fetch_full would otherwise
    // mark the message as having its body and store it empty.
    if (!parsed->html && !parsed->text)
        return std::unexpected(GmailError::invalid("message " + id + " raw body has no renderable content"));
    return std::move(*parsed);
}

}  // namespace

// With the root /cache, a stored "a/b.png" becomes /cache/a/b.png, while a stored "/data/b.png" is
// used unchanged.
fs::path full_path(const fs::path& cache_root, std::string_view stored) {
    fs::path p(stored);
    return p.is_absolute() ? p : cache_root / p;
}

// The limit is inclusive: an image of exactly kInlineImageLimit bytes still qualifies.
bool eligible_inline(const msgs::StoredAttachment& a) {
    return a.is_inline && a.size <= static_cast<std::int64_t>(kInlineImageLimit);
}

// Keeps the front of the list in its given order, so callers put the threads that matter most
// first: five ids with a count of 3 leave the first three, and two ids stay two.
std::vector<std::string> limit_prefetch_candidates(std::vector<std::string> thread_ids, std::size_t count) {
    if (thread_ids.size() > count) thread_ids.resize(count);
    return thread_ids;
}

// --- the attachment cache ---

std::optional<fs::path> cached_path(const fs::path& cache_root, std::string_view stored_path) {
    // A false answer from touch counts as not cached, which makes the callers download the file
    // again and not hand out its path.
    fs::path full = full_path(cache_root, stored_path);
    if (!st::attachment_cache::touch(cache_root, full)) return std::nullopt;
    return full;
}

[[nodiscard]] Result<std::optional<std::string>> cached_attachment_path(const st::ConnectionPool& pool,
                                                                        std::string_view account,
                                                                        std::string_view message_id,
                                                                        std::string_view attachment_id,
                                                                        const fs::path& cache_root) {
    std::optional<msgs::StoredAttachment> row;
    {
        // The block ends the connection's use before the cache file is looked at.
        auto conn = QY_TRY(pool.get());
        row = QY_TRY(msgs::get_attachment(*conn, account, message_id, attachment_id));
    }
    // No row, a row without a path and a path whose file is not usable all give an empty success;
    // an error means that the store step itself failed. A caller that must know whether the row
    // exists has to look it up, as download_attachment_limited does.
    if (!row || !row->local_path) return std::optional<std::string>{};
    auto found = cached_path(cache_root, *row->local_path);
    if (!found) return std::optional<std::string>{};
    return std::optional<std::string>(path_text(*found));
}

[[nodiscard]] Result<std::string> download_attachment_limited(const GmailClient& client, const st::ConnectionPool& pool,
                                                              std::string_view account, std::string_view message_id,
                                                              std::string_view attachment_id,
                                                              const fs::path& cache_root, std::uint64_t limit) {
    // A hit returns before the limit is looked at, so the limit bounds new downloads only.
    if (auto hit = QY_TRY(cached_attachment_path(pool, account, message_id, attachment_id, cache_root))) return *hit;

    std::optional<msgs::StoredAttachment> row;
    {
        // The row is read again because the cache lookup returns just a path, and the file name
        // and declared size are needed below. The connection is given back before the transfer,
        // which may take long.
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
    // The limit is passed here too, because the declared size checked above does not prove how
    // much will arrive.
    auto got = client.download_attachment_to(message_id, attachment_id, sink, limit);
    if (!got) return std::unexpected(std::move(got.error()));
    // The file has to be finished before its path is recorded below; in the other order a failure
    // here would leave the row naming an incomplete file.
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

[[nodiscard]] Result<void> fetch_full(const GmailClient& client, const st::ConnectionPool& pool,
                                      std::string_view account, std::string_view thread_id,
                                      const fs::path& cache_root) {
    // One request brings the whole thread, and its messages are then stored one at a time. If the
    // third fails, the first two stay stored and the error is returned; a repeated call goes over
    // them again through the upsert.
    auto thread = client.get_thread(thread_id, MessageFormat::Full);
    if (!thread) return std::unexpected(std::move(thread.error()));
    for (const auto& message : thread->messages) {
        auto parsed = core::mime::parse::parse_gmail_message(message);
        if (parsed.body_unavailable) {
            // Only the bodies come from the raw form; headers, addresses and
            // attachments stay those of the "full" form.
            auto raw = raw_bodies(client, message.id);
            // The message is not stored without its body: the fetch stops here, before anything of
            // this message is written.
            if (!raw) return std::unexpected(std::move(raw.error()));
            parsed.html = std::move(raw->html);
            parsed.text = std::move(raw->text);
            parsed.body_unavailable = false;
        }
        // Takes its own connection for each message, so none is held while raw_bodies waits for
        // Gmail in the next round.
        QY_TRY_VOID(store_full_message(pool, account, thread_id, message, parsed, cache_root));
    }
    return {};
}

[[nodiscard]] Result<void> store_full_message(const st::ConnectionPool& pool, std::string_view account,
                                              std::string_view thread_id, const core::records::types::Message& message,
                                              const core::mime::parse::ParsedMessage& parsed,
                                              const fs::path& cache_root) {
    auto conn = QY_TRY(pool.get());
    // The message is written first, as the set_attachment_path calls below refer to its
    // attachments. A message without a readable internal date is stored with 0.
    QY_TRY_VOID(msgs::upsert_full_message(*conn, account, thread_id, message.id, parsed, message.snippet,
                                          message.internal_date_ms().value_or(0)));
    for (const auto& a : parsed.attachments) {
        // An attachment whose data did not come with the message gets no path here; a small inline
        // one can be picked up later by fetch_missing_inline, others when they are downloaded.
        if (!a.data) continue;
        auto write = QY_TRY(msgs::write_attachment_bytes(cache_root, account, message.id, a.filename, *a.data));
        // The path is recorded after the bytes are written, so a failed write leaves the row
        // without a new path.
        QY_TRY_VOID(msgs::set_attachment_path(*conn, account, message.id, a.key, path_text(write.path())));
    }
    return {};
}

[[nodiscard]] Result<void> fetch_missing_inline(const GmailClient& client, const st::ConnectionPool& pool,
                                                std::string_view account, std::string_view thread_id,
                                                const fs::path& cache_root) {
    // The missing images are collected first and downloaded afterwards, so the connection is free
    // again before the first request.
    std::vector<std::pair<std::string, std::string>> missing;  // message id, attachment id
    {
        auto conn = QY_TRY(pool.get());
        auto messages = QY_TRY(msgs::list_thread_messages(*conn, account, thread_id));
        for (const auto& m : messages) {
            // The check is needed in both loops: the inner break leaves only the current message's
            // attachments, and this one then ends the walk without another query. Images beyond
            // the cap wait for a later call, which passes over those cached by then.
            if (missing.size() == kInlineDownloadsPerRequest) break;
            auto attachments = QY_TRY(msgs::list_attachments(*conn, account, m.id));
            for (const auto& a : attachments) {
                if (missing.size() == kInlineDownloadsPerRequest) break;
                if (!eligible_inline(a)) continue;
                // A recorded path alone is not enough: when its file is no longer usable, the
                // image is collected and downloaded again.
                if (a.local_path && cached_path(cache_root, *a.local_path)) continue;
                missing.emplace_back(m.id, a.attachment_id);
            }
        }
    }
    for (const auto& [message_id, attachment_id] : missing) {
        auto r = download_attachment_limited(client, pool, account, message_id, attachment_id, cache_root,
                                             kInlineImageLimit);
        if (r) continue;
        // Without a network the remaining downloads would fail as well, so the loop ends and the
        // caller learns of it. Any other error, a store error included, costs just this one image:
        // it is logged and the next is tried, so success does not mean that every image is there.
        if (r.error().is_offline()) return std::unexpected(std::move(r.error()));
        LOG_WARN("inline attachment fetch failed",
                 {{"message_id", message_id}, {"attachment_id", attachment_id}, {"error", log_kind(r.error())}});
    }
    return {};
}

}  // namespace core::sync::thread
