// The thread view: built from the store alone (load_cached_thread), the
// thread's subject, labels and messages, each body rendered into a sanitised
// page whose cached inline images are registered as "mail-cid" URLs, and
// remote images shown only where the image rule allows. load_thread first
// completes what the store lacks (full bodies, missing inline images) when
// Gmail can be reached. Its error is the store's or Gmail's own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cid_protocol/cid_protocol.h"
#include "core/gmail/client.h"
#include "core/gmail/error.h"
#include "core/store/error.h"
#include "core/store/messages.h"
#include "core/store/pool.h"
#include "core/sync/thread.h"

namespace core::sync::thread {

class ViewError {
public:
    enum class Kind { Store, Gmail };

    ViewError(core::store::StoreError e) : v_(std::move(e)) {}
    ViewError(core::gmail::error::GmailError e) : v_(std::move(e)) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    const core::store::StoreError* store() const { return std::get_if<core::store::StoreError>(&v_); }
    const core::gmail::error::GmailError* gmail() const { return std::get_if<core::gmail::error::GmailError>(&v_); }
    // A Gmail transport failure or a request that never left the machine.
    bool is_offline() const { return gmail() && gmail()->is_offline(); }
    // The wrapped error's own text.
    std::string text() const { return store() ? store()->text() : gmail()->text(); }

private:
    std::variant<core::store::StoreError, core::gmail::error::GmailError> v_;
};
template <class T>
using ViewResult = std::expected<T, ViewError>;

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

// Builds the view from the store in one read transaction; no network.
// `allowed_remote` lists the message ids whose remote images the user asked
// to see (exact comparison).
[[nodiscard]] ViewResult<ThreadDetail> load_cached_thread(const core::store::ConnectionPool& pool,
                                                      std::string_view account, std::string_view thread_id,
                                                      const std::filesystem::path& cache_root,
                                                      const cid_protocol::CidResourceRegistry& registry,
                                                      const std::optional<std::vector<std::string>>& allowed_remote);

// Fetches what the store lacks (full bodies, then missing inline images)
// and builds the view. A transport failure or a request that never left
// the machine is dropped: the view shows the stored state.
[[nodiscard]] ViewResult<ThreadDetail> load_thread(const core::gmail::client::GmailClient& client,
                                               const core::store::ConnectionPool& pool, std::string_view account,
                                               std::string_view thread_id, const std::filesystem::path& cache_root,
                                               const cid_protocol::CidResourceRegistry& registry,
                                               const std::optional<std::vector<std::string>>& allowed_remote);

// Whether a message's remote images are shown: listed by the request, else
// (automatic images on, or a spam thread) exactly outside spam, else the
// sender's standing allowance, which is none here: the caller reads it.
struct ImageRule {
    bool automatic = true;  // "images:auto" is not exactly "0"
    bool spam = false;      // the thread carries "SPAM"
};

}  // namespace core::sync::thread
