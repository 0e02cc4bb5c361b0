// Forward preparation: checks, cache completion, then one staging step.
#include "core/sync/forward.h"

#include <limits>
#include <string>

#include "core/result.h"
#include "core/sentences.h"
#include "core/store/accounts.h"
#include "core/store/draft_discard.h"
#include "core/store/messages.h"
#include "core/store/sync_rows.h"
#include "core/sync/thread.h"

namespace core::sync::forward {
namespace {

namespace st = core::store;

st::StoreError invariant(std::string_view text) { return st::StoreError::invariant(std::string(text)); }

}  // namespace

// Exactly the limit still fits, and an empty list does too. The sum is tested after each addition,
// so with a limit of 25 MiB two sizes of 13 MiB pass the first round and fail the second at 26.
bool fits_send_limit(std::span<const std::int64_t> declared_sizes) {
    constexpr auto limit = static_cast<std::int64_t>(core::store::staged_attachments::kMaxList);
    std::int64_t total = 0;
    for (std::int64_t size : declared_sizes) {
        // The order matters: a negative size is refused before it could lower the sum, and the
        // limit is compared only with a sum that did not overflow.
        if (size < 0 || __builtin_add_overflow(total, size, &total) || total > limit) return false;
    }
    return true;
}

[[nodiscard]] Result<std::vector<AttachmentRef>> prepare(const core::gmail::client::GmailClient* client,
                                                         const st::ConnectionPool& pool, std::string_view account,
                                                         std::string_view local_id, std::string_view message_id,
                                                         const std::filesystem::path& cache_root) {
    std::vector<st::messages::StoredAttachment> regular;
    {
        // This connection lives only within the block, so none is held here during the downloads
        // below.
        auto conn = QY_TRY(pool.get());
        QY_TRY_VOID(st::accounts::require_account(*conn, account));
        QY_TRY_VOID(st::draft_discard::require_editable(*conn, account, local_id));
        if (!QY_TRY(st::sync_rows::message_fetched_full(*conn, account, message_id)) || local_id.empty())
            return std::unexpected(invariant(sentence(Sentence::ForwardSourceNotFetched)));
        for (auto& a : QY_TRY(st::messages::list_attachments(*conn, account, message_id)))
            if (!a.is_inline) regular.push_back(std::move(a));
    }

    std::vector<std::int64_t> sizes;
    sizes.reserve(regular.size());
    for (const auto& a : regular) sizes.push_back(a.size);
    // Judged on the stored sizes of the regular attachments alone; inline images do not count.
    if (!fits_send_limit(sizes)) return std::unexpected(invariant(sentence(Sentence::AttachmentsOver25MB)));

    for (const auto& a : regular) {
        // The cache is asked before the client is needed, so a null client fails only at the first
        // missing file. A repeated call skips what an earlier one fetched.
        if (QY_TRY(thread::cached_attachment_path(pool, account, message_id, a.attachment_id, cache_root))) continue;
        if (!client) return std::unexpected(invariant(sentence(Sentence::ForwardNotCachedOffline)));
        QY_TRY_VOID(thread::download_attachment(*client, pool, account, message_id, a.attachment_id, cache_root));
    }

    // Reached only once the loop has found or downloaded every regular attachment. Staging gets
    // the message id, not the list gathered above.
    auto conn = QY_TRY(pool.get());
    return QY_TRY(st::staged_attachments::stage_received(*conn, account, local_id, message_id, cache_root, false));
}

}  // namespace core::sync::forward
