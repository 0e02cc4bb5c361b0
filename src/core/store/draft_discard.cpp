// Draft discard and the tombstones the draft worker drains.
#include "core/store/draft_discard.h"

#include "core/json.h"
#include "core/result.h"
#include "core/sentences.h"
#include "core/store/accounts.h"
#include "core/store/drafts.h"
#include "core/store/queue.h"

namespace core::store::draft_discard {

// drafts::upsert binds this same key in its own insert, so a tombstone stored under any other form
// would no longer stop saves.
std::string key(std::string_view account, std::string_view local_id) { return keys::draft_discard(account, local_id); }

[[nodiscard]] Result<bool> is_pending(Connection& conn, std::string_view account, std::string_view local_id,
                        std::string_view remote_id) {
    // No tombstone gives false, and an emptied one equals no real remote id, so it gives false
    // too.
    auto value = QY_TRY(get_kv(conn, key(account, local_id)));
    return value && *value == remote_id;
}

[[nodiscard]] Result<void> require_editable(Connection& conn, std::string_view account, std::string_view local_id) {
    // Tests that the key exists, not what it holds: a tombstone emptied by complete still refuses
    // edits.
    if (QY_TRY(get_kv(conn, key(account, local_id))))
        return std::unexpected(StoreError::invariant(sentence(Sentence::DraftDiscarded)));
    return {};
}

[[nodiscard]] Result<void> record_late_remote(Connection& conn, std::string_view account, std::string_view local_id,
                                std::string_view remote_id) {
    // The empty-value condition makes this a compare-and-set. With no tombstone, or one already
    // naming a remote draft, no row changes and the call still succeeds.
    QY_TRY_VOID(conn.execute("UPDATE kv SET value = ?2 WHERE key = ?1 AND value = ''", key(account, local_id),
                             remote_id));
    return {};
}

[[nodiscard]] Result<void> discard(Connection& conn, std::string_view account, std::string_view local_id) {
    // Takes the write lock up front, so the send and tombstone checks below still hold when the
    // writes commit.
    auto tx = QY_TRY(Transaction::immediate(conn));
    QY_TRY_VOID(accounts::require_account(conn, account));
    // A send that failed for good goes with its draft; any other send keeps it.
    (void)QY_TRY(queue::delete_failed(conn, account, "send:" + std::string(local_id)));
    if (QY_TRY(queue::has_dedupe_key(conn, account, "send:" + std::string(local_id))))
        return std::unexpected(StoreError::invariant(sentence(Sentence::DraftDiscardSendQueued)));
    const auto tomb = key(account, local_id);
    // A repeated discard must keep the first tombstone: the draft row is gone by then, so writing
    // again would replace a remote id still to delete with an empty value.
    if (!QY_TRY(get_kv(conn, tomb))) {
        auto draft = QY_TRY(drafts::get(conn, account, local_id));
        std::string remote;
        // Read before the row is removed below, which holds the id. A missing or never uploaded
        // draft leaves an empty tombstone, which blocks saves but is not listed by pending.
        if (draft && draft->remote_draft_id) remote = *draft->remote_draft_id;
        QY_TRY_VOID(set_kv(conn, tomb, remote));
    }
    QY_TRY_VOID(drafts::remove(conn, account, local_id));
    // The staged files go with the next storage reclaim.
    QY_TRY_VOID(conn.execute("DELETE FROM staged_attachments WHERE account_id = ?1 AND draft_id = ?2", account,
                             local_id));
    QY_TRY_VOID(set_kv(conn, keys::kReclaimPending, "1"));
    return tx.commit();
}

[[nodiscard]] Result<void> discard_local(const ConnectionPool& pool, std::string_view account, std::string_view local_id) {
    auto conn = QY_TRY(pool.get());
    return discard(*conn, account, local_id);
}

[[nodiscard]] Result<std::vector<PendingDeletion>> pending(Connection& conn) {
    auto st = QY_TRY(conn.prepare("SELECT key, value FROM kv WHERE key GLOB ?1 AND value <> ''"));
    QY_TRY_VOID(st.bind(1, keys::glob_prefix(keys::kDraftDiscardPrefix)));
    std::vector<PendingDeletion> out;
    while (QY_TRY(st.step())) {
        const auto k = QY_TRY(st.text(0));
        auto parts = core::json::parse(std::string_view(k).substr(keys::kDraftDiscardPrefix.size()));
        // A key that is not an array of two strings is skipped, so one bad row does not fail the
        // whole list. The size is tested before the elements are indexed.
        if (!parts || !parts->is_array() || parts->size() != 2 || !(*parts)[0].is_string() ||
            !(*parts)[1].is_string())
            continue;
        out.push_back({(*parts)[0].get<std::string>(), (*parts)[1].get<std::string>(), QY_TRY(st.text(1))});
    }
    return out;
}

[[nodiscard]] Result<void> complete(Connection& conn, std::string_view account, std::string_view local_id,
                      std::string_view remote_id) {
    // Empties the value instead of deleting the row, since require_editable and drafts::upsert go
    // on refusing the draft by the key alone.
    QY_TRY_VOID(conn.execute("UPDATE kv SET value = '' WHERE key = ?1 AND value = ?2", key(account, local_id),
                             remote_id));
    return {};
}

}  // namespace core::store::draft_discard
