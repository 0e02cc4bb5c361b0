// The thread view: the stored thread rendered for the page, completed from
// Gmail first when it can be reached.
#include "core/sync/thread_view.h"
#include "core/sync/thread_view_internal.h"

#include <algorithm>
#include <utility>

#include "core/json.h"
#include "core/mime/sanitize.h"
#include "core/result.h"
#include "core/store/mail_db.h"
#include "core/store/sync_rows.h"
#include "core/store/threads.h"
#include "core/sync/sync_error.h"

namespace core::sync::thread {
namespace {

namespace fs = std::filesystem;
namespace st = core::store;
namespace msgs = core::store::messages;
using core::gmail::client::GmailClient;
using core::gmail::error::GmailError;
using Json = nlohmann::ordered_json;

// Builds the page's view of a thread in two stages. load_cached_thread first gathers messages,
// attachments and image decisions inside a read transaction, as StoredView values. Once that
// transaction has ended, render_view turns each value into a ThreadMessageView. load_thread puts
// the Gmail fetches in front and then calls load_cached_thread, so fetched data reaches the view
// only by way of the store. The to_json overloads fix the shape the page receives.
st::StoreError not_found(std::string_view text) { return st::StoreError(IoError::other(std::string(text))); }

// The fetch steps fail with the store's or Gmail's error only.
ViewError view_error(initial::SyncError e) {
    if (const auto* s = e.store()) return *s;
    if (const auto* g = e.gmail()) return *g;
    return GmailError::invalid(e.text());  // a history error: no fetch step makes one
}

// Rows written from thread metadata have no reply-to list; a full fetch
// always stores one.
bool needs_full_fetch(const msgs::StoredMessage& m) { return !m.fetched_full || !m.reply_to; }

// The subject of the thread row; the empty text when the row has none.
// (threads' own look-up refuses a NULL subject; the view shows it empty.)
[[nodiscard]] st::Result<std::string> thread_row_subject(st::Connection& conn, std::string_view account,
                                                         std::string_view thread_id) {
    // A failed read leaves through QY_TRY. An empty optional means there is no row, which becomes
    // an error, so an unknown thread fails the load instead of giving an empty view.
    auto subject = QY_TRY(st::sync_rows::thread_subject(conn, account, thread_id));
    if (!subject) return std::unexpected(not_found(kThreadNotFoundText));
    return std::move(*subject);
}

// A plain-text body as the page to render: escaped, in a pre element.
std::string text_page(std::string_view text) {
    std::string out = "<pre>";
    // 11 is the length of both tags, 5 + 6. Escapes grow the text past the reservation: "a<b"
    // reserves 14 but ends up as 17 characters, and the string then reallocates as usual.
    out.reserve(text.size() + 11);
    // A single pass over the input, so the "&" of an inserted entity is never escaped again.
    // Quotes stay as they are because the text lands in element content, not in an attribute.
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

// Keeps the key in the object with a null value, so the page finds the same keys whether or not
// the value is stored.
template <class T>
Json or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// What the snapshot read gives each message before it is rendered.
struct StoredView {
    msgs::StoredMessage message;
    std::vector<msgs::StoredAttachment> attachments;
    // Settled while the snapshot is open, since it may need the sender's row; render_view has no
    // connection to ask.
    bool images_allowed = false;
};

// Takes the view by value because it moves the fields out. Whatever reads a field must therefore
// run before the line that moves it.
ThreadMessageView render_view(StoredView sv, const fs::path& cache_root,
                              const cid_protocol::CidResourceRegistry& registry) {
    msgs::StoredMessage& m = sv.message;
    std::vector<core::mime::sanitize::InlineImage> cid_map;
    std::size_t looked_at = 0;
    for (const auto& a : sv.attachments) {
        if (!eligible_inline(a)) continue;
        // Counts eligible images before testing for a file, so uncached ones use up places too.
        // With 130 eligible images the 129th meets looked_at == 128 and ends the loop.
        if (looked_at++ == kInlineImagesPerMessage) break;
        if (!a.local_path || !a.content_id) continue;
        // An image the registry declines is left out of the map; the message still renders.
        if (auto url = registry.register_image(cache_root, full_path(cache_root, *a.local_path), a.mime_type))
            cid_map.emplace_back(*a.content_id, std::move(*url));
    }
    std::string source;
    // A stored HTML body wins even when it is empty. With neither body, source stays empty and is
    // still rendered.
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
    // Safe to move only now: text_page may have read it above.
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
    // Inline images are left off the list even when they were not registered. This loop moves
    // attachments away, so it must follow the one that builds cid_map.
    for (auto& a : sv.attachments)
        if (!a.is_inline) v.attachments.push_back(std::move(a));
    return v;
}

// A listed message shows its images even in spam. Otherwise {automatic, spam} of {true, false}
// gives true, {true, true} and {false, true} give false, and {false, false} gives no decision.
std::optional<bool> remote_images_rule(const ImageRule& rule, bool listed) {
    if (listed) return true;
    if (rule.automatic || rule.spam) return !rule.spam;
    return std::nullopt;
}

// "images:auto": on unless the stored value is exactly "0".
bool automatic_images(const std::optional<std::string>& setting) { return !(setting && *setting == "0"); }

}  // namespace

void to_json(Json& j, const ThreadMessageView& m) {
    // ordered_json keeps insertion order, so the order of these assignments is the key order in
    // the text; moving a line changes the output.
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

[[nodiscard]] ViewResult<ThreadDetail> load_cached_thread(const st::ConnectionPool& pool, std::string_view account,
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
        // Comes first, so a thread without a row ends the load before anything else is read.
        detail.subject = QY_TRY(thread_row_subject(*conn, account, thread_id));
        auto messages = QY_TRY(msgs::list_thread_messages(*conn, account, thread_id));
        detail.labels = QY_TRY(st::threads::list_label_ids(*conn, account, thread_id));
        const ImageRule rule{automatic_images(QY_TRY(st::get_kv(*conn, "images:auto"))),
                             std::find(detail.labels.begin(), detail.labels.end(), "SPAM") != detail.labels.end()};
        // The emptiness test is needed because any_of is false for an empty range. load_thread
        // applies the same condition, so the flag stays set when its fetch could not get through.
        detail.needs_remote_content = messages.empty() || std::any_of(messages.begin(), messages.end(), needs_full_fetch);

        stored.reserve(messages.size());
        for (auto& m : messages) {
            StoredView sv;
            sv.attachments = QY_TRY(msgs::list_attachments(*conn, account, m.id));
            std::size_t looked_at = 0;
            for (auto& a : sv.attachments) {
                a.available_offline = a.local_path && cached_path(cache_root, *a.local_path);
                // The order of the conditions matters: only eligible images are counted, and
                // cached ones count as well. This matches the limit in render_view, so an image
                // past the 128th does not raise the flag.
                if (eligible_inline(a) && looked_at++ < kInlineImagesPerMessage && !a.available_offline)
                    detail.needs_remote_content = true;
            }
            const bool listed = allowed_remote && std::find(allowed_remote->begin(), allowed_remote->end(), m.id) !=
                                                      allowed_remote->end();
            // The sender's allowance is read only when the rule leaves the choice open: automatic
            // images off, not spam, not listed.
            if (auto decided = remote_images_rule(rule, listed)) sv.images_allowed = *decided;
            else sv.images_allowed = QY_TRY(msgs::images_allowed(*conn, account, m.from.email));
            // Must follow the uses of m.id and m.from.email above.
            sv.message = std::move(m);
            stored.push_back(std::move(sv));
        }
        QY_TRY_VOID(tx.commit());
    }
    // Rendering waits until the transaction is over, so sanitising large bodies does not prolong
    // the snapshot.
    detail.messages.reserve(stored.size());
    for (auto& sv : stored) detail.messages.push_back(render_view(std::move(sv), cache_root, registry));
    return detail;
}

[[nodiscard]] ViewResult<ThreadDetail> load_thread(const GmailClient& client, const st::ConnectionPool& pool,
                                               std::string_view account, std::string_view thread_id,
                                               const fs::path& cache_root,
                                               const cid_protocol::CidResourceRegistry& registry,
                                               const std::optional<std::vector<std::string>>& allowed_remote) {
    // The inner scope gives the connection back before any Gmail request starts. The messages read
    // here serve only this check.
    bool needs_full = false;
    {
        auto conn = QY_TRY(pool.get());
        auto messages = QY_TRY(msgs::list_thread_messages(*conn, account, thread_id));
        needs_full = messages.empty() || std::any_of(messages.begin(), messages.end(), needs_full_fetch);
    }
    bool online = true;
    if (needs_full) {
        if (auto r = fetch_full(client, pool, account, thread_id, cache_root); !r) {
            if (!r.error().is_offline()) return std::unexpected(view_error(std::move(r.error())));
            online = false;
        }
    }
    // Also reached when no full fetch was needed, so a thread with complete bodies still gets its
    // missing images. After an offline full fetch it is skipped.
    if (online) {
        if (auto r = fetch_missing_inline(client, pool, account, thread_id, cache_root); !r && !r.error().is_offline())
            return std::unexpected(view_error(std::move(r.error())));
    }
    // Reads everything afresh, which picks up what the fetches stored, including partial progress
    // made before going offline.
    return load_cached_thread(pool, account, thread_id, cache_root, registry, allowed_remote);
}

}  // namespace core::sync::thread
