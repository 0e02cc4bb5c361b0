// Draft-creation reconciliation: search by Message-ID, bind under the
// generation guard or delete, then drop the journal row.
#include "core/sync/draft_recovery.h"

#include <optional>

#include "core/mime/build.h"
#include "core/result.h"
#include "core/store/draft_journal.h"
#include "core/store/drafts.h"
#include "core/sync/store_step.h"
#include "core/text.h"

namespace core::sync::draft_recovery {
namespace {

using core::store::Connection;
using core::store::drafts::DraftRemoteOutcome;
using core::sync::store_step;
namespace journal = core::store::draft_journal;

}  // namespace

std::optional<std::string_view> message_id_header(const core::records::types::RemoteDraft& draft) {
    if (!draft.message.payload) return std::nullopt;
    for (const auto& h : draft.message.payload->headers)
        if (core::text::iequals_ascii(h.name, "Message-ID")) return std::string_view(h.value);
    return std::nullopt;
}

core::store::Result<std::vector<JournalRow>> pending(Connection& conn) {
    return journal::list(conn);
}

std::string_view bare_message_id(std::string_view header_value) {
    return core::text::trim_ascii(core::text::trim_unicode(header_value), "<>");
}

std::expected<void, initial::SyncError> reconcile(const core::gmail::client::GmailClient& client,
                                                  const core::store::ConnectionPool& pool, std::string_view account,
                                                  std::string_view local_id, std::int64_t generation,
                                                  ReconcileInfo* info) {
    ReconcileInfo ignored;
    ReconcileInfo& learnt = info ? *info : ignored;
    learnt = {};
    const auto gmail_failure = [&](const core::gmail::error::GmailError& e) {
        if (e.is_offline()) learnt.offline = true;
        return std::unexpected(initial::SyncError(e));
    };
    const std::string mid = core::mime::build::message_id_for(local_id);
    const auto page = client.list_drafts("rfc822msgid:" + mid, std::nullopt);
    if (!page) return gmail_failure(page.error());
    // Only one draft on the only page can be this creation's; anything else
    // waits for a later attempt.
    if (page->drafts.empty() && !page->next_page_token) learnt.none_found = true;
    if (page->drafts.size() != 1 || page->next_page_token) return {};
    const std::string remote_id = page->drafts.front().id;

    const auto draft = client.get_draft(remote_id, core::gmail::client::MessageFormat::Full);
    if (!draft) return gmail_failure(draft.error());
    const auto header = message_id_header(*draft);
    if (!header || bare_message_id(*header) != mid) {
        learnt.none_found = true;  // the one match is not this creation's
        return {};
    }

    const auto outcome = QY_TRY(store_step(pool, [&](Connection& conn) {
        return core::store::drafts::set_remote_if_generation(conn, account, local_id, remote_id, generation,
                                                             std::nullopt);
    }));
    if (outcome == DraftRemoteOutcome::Missing || outcome == DraftRemoteOutcome::Conflict) {
        // No local draft owns it: the local draft was discarded or sent, or
        // it already has another Gmail copy.
        if (auto deleted = client.delete_draft(remote_id); !deleted && !deleted.error().is_not_found())
            return gmail_failure(deleted.error());
    }
    QY_TRY_VOID(store_step(pool, [&](Connection& conn) { return journal::remove(conn, account, local_id); }));
    learnt.settled = true;
    return {};
}

}  // namespace core::sync::draft_recovery
