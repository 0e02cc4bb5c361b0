// Opening a Gmail draft: find it, answer a bound local draft, or import it.
#include "core/sync/remote_draft.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/mime/address.h"
#include "core/mime/build.h"
#include "core/mime/parse.h"
#include "core/result.h"
#include "core/sentences.h"
#include "core/store/queue.h"
#include "core/sync/draft_recovery.h"
#include "core/sync/forward.h"
#include "core/sync/page_tokens.h"
#include "core/records/queue.h"
#include "core/sync/thread.h"
#include "core/uuid.h"

namespace core::sync::remote_draft {
namespace {

namespace st = core::store;
namespace parse = core::mime::parse;
using core::gmail::client::GmailClient;
using core::gmail::client::MessageFormat;
using st::drafts::DraftRow;

SyncError refusal(std::string_view text) { return st::StoreError::invariant(std::string(text)); }

// The id of the first Gmail draft holding the message, page by page; a
// token seen before (or an empty one, which would start the listing over)
// ends the listing as a token-less page would.
[[nodiscard]] Result<std::string> find_draft(const GmailClient& client, std::string_view message_id) {
    std::optional<std::string> token;
    core::sync::PageTokens seen;
    while (true) {
        auto page = client.list_drafts(std::nullopt, token);
        if (!page) return std::unexpected(std::move(page.error()));
        for (const auto& d : page->drafts)
            if (d.message.id == message_id) return d.id;
        if (!page->next_page_token || !seen.accept(*page->next_page_token))
            return std::unexpected(refusal(sentence(Sentence::RemoteDraftGone)));
        token = std::move(page->next_page_token);
    }
}

// The local draft bound to the Gmail draft, refused while its send is queued.
[[nodiscard]] Result<std::optional<DraftRow>> bound_draft(const st::ConnectionPool& pool, std::string_view account,
                                                          std::string_view draft_id) {
    auto conn = QY_TRY(pool.get());
    auto row = QY_TRY(st::drafts::get_by_remote(*conn, account, draft_id));
    if (row && QY_TRY(st::queue::has_dedupe_key(*conn, account, core::records::queue::send_dedupe_key(row->local_id))))
        return std::unexpected(refusal(sentence(Sentence::RemoteDraftSendQueued)));
    return row;
}

// The text and HTML bodies of the draft's raw form, for a "full" form that
// left its body out. The decode is bounded by the client's response cap,
// which the raw text cannot exceed anyway.
[[nodiscard]] Result<void> take_raw_bodies(const GmailClient& client, std::string_view draft_id,
                                           std::string_view message_id, parse::ParsedMessage& parsed) {
    auto raw = client.get_draft(draft_id, MessageFormat::Raw);
    if (!raw) return std::unexpected(std::move(raw.error()));
    if (raw->message.id != message_id) return std::unexpected(refusal(sentence(Sentence::RemoteDraftChangedRaw)));
    if (!raw->message.raw) return std::unexpected(refusal(sentence(Sentence::RemoteDraftNoRaw)));
    auto bytes = parse::decode_gmail_data_limited(*raw->message.raw, core::gmail::client::kBodyLimit);
    if (!bytes) return std::unexpected(refusal(bytes.error().text()));
    auto from_raw = parse::parse_raw_rfc822(std::span<const std::uint8_t>(*bytes));
    if (!from_raw) return std::unexpected(refusal(from_raw.error().text()));
    parsed.text = std::move(from_raw->text);
    parsed.html = std::move(from_raw->html);
    parsed.body_unavailable = false;
    return {};
}

// The journal row of an uncertain creation of this very draft: the first
// of the account whose draft Message-ID is the message's Message-ID header.
[[nodiscard]] Result<std::optional<draft_recovery::JournalRow>> journal_match(
    const st::ConnectionPool& pool, std::string_view account, const core::records::types::RemoteDraft& draft) {
    const auto header = draft_recovery::message_id_header(draft);
    if (!header) return std::optional<draft_recovery::JournalRow>{};
    const std::string_view bare = draft_recovery::bare_message_id(*header);
    auto conn = QY_TRY(pool.get());
    for (auto& row : QY_TRY(draft_recovery::pending(*conn)))
        if (row.account_id == account && core::mime::build::message_id_for(row.local_id) == bare)
            return std::optional<draft_recovery::JournalRow>(std::move(row));
    return std::optional<draft_recovery::JournalRow>{};
}

bool body_omitted(const parse::ParsedMessage& p) {
    const std::string omitted = sentence(Sentence::MimeBodyOmitted);
    return p.text == omitted || p.html == omitted;
}

bool attachments_fit(const parse::ParsedMessage& p) {
    std::vector<std::int64_t> sizes;
    sizes.reserve(p.attachments.size());
    for (const auto& a : p.attachments)
        sizes.push_back(a.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                            ? -1
                            : static_cast<std::int64_t>(a.size));
    return forward::fits_send_limit(sizes);
}

std::optional<std::string> list_json(const std::vector<core::mime::address::Participant>& list) {
    return core::mime::address::participants_to_json(list);
}

}  // namespace

[[nodiscard]] Result<DraftRow> open(const GmailClient& client, const st::ConnectionPool& pool, std::string_view account,
                                    std::string_view message_id, const std::filesystem::path& cache_root,
                                    const core::Clock& clock) {
    const std::string draft_id = QY_TRY(find_draft(client, message_id));
    if (auto row = QY_TRY(bound_draft(pool, account, draft_id))) return std::move(*row);

    auto full = client.get_draft(draft_id, MessageFormat::Full);
    if (!full) return std::unexpected(std::move(full.error()));
    const core::records::types::Message& message = full->message;
    if (message.id != message_id) return std::unexpected(refusal(sentence(Sentence::RemoteDraftChanged)));

    // A draft whose creation here is still uncertain is settled by the
    // reconciliation, never imported as a second local copy.
    if (auto journal = QY_TRY(journal_match(pool, account, *full))) {
        if (auto settled = draft_recovery::reconcile(client, pool, account, journal->local_id, journal->generation);
            !settled)
            return std::unexpected(refusal(settled.error().text()));
        auto row = QY_TRY(bound_draft(pool, account, draft_id));
        if (!row) return std::unexpected(refusal(sentence(Sentence::RemoteDraftReconciling)));
        return std::move(*row);
    }

    parse::ParsedMessage parsed = parse::parse_gmail_message(message);
    if (parsed.body_unavailable) QY_TRY_VOID(take_raw_bodies(client, draft_id, message_id, parsed));

    DraftRow row;
    row.local_id = core::uuid::v4();
    if (body_omitted(parsed)) return std::unexpected(refusal(sentence(Sentence::RemoteDraftBodyTooLarge)));

    // Gmail gives every message a thread; the message's own id stands in.
    const std::string thread_id = message.thread_id.value_or(message.id);
    // Bytes that came with the payload reach the cache before the size
    // check; they stay there, with the stored message, if it refuses.
    QY_TRY_VOID(thread::store_full_message(pool, account, thread_id, message, parsed, cache_root));
    if (!attachments_fit(parsed)) return std::unexpected(refusal(sentence(Sentence::AttachmentsOver25MB)));
    for (const auto& a : parsed.attachments) {
        if (QY_TRY(thread::cached_attachment_path(pool, account, message_id, a.key, cache_root))) continue;
        QY_TRY_VOID(thread::download_attachment(client, pool, account, message_id, a.key, cache_root));
    }

    std::vector<st::staged_attachments::AttachmentRef> staged;
    {
        auto conn = QY_TRY(pool.get());
        staged = QY_TRY(
            st::staged_attachments::stage_received(*conn, account, row.local_id, message_id, cache_root, true));
    }

    row.remote_draft_id = draft_id;
    row.thread_id = message.thread_id;
    row.in_reply_to_message_id = std::move(parsed.in_reply_to);
    row.references = std::move(parsed.references);
    row.mode = "compose";
    row.to_json = list_json(parsed.to);
    row.cc_json = list_json(parsed.cc);
    row.bcc_json = list_json(parsed.bcc);
    row.subject = std::move(parsed.subject);
    row.body_html = std::move(parsed.html);
    row.attachments_json = core::json::dump(nlohmann::ordered_json(staged));
    row.updated_at = clock.now_ms();
    row.dirty = false;
    {
        auto conn = QY_TRY(pool.get());
        QY_TRY_VOID(st::drafts::upsert(*conn, account, row));
    }
    return row;
}

}  // namespace core::sync::remote_draft
