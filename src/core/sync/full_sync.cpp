// The authoritative full re-synchronisation and its store steps.
#include "core/sync/full_sync.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/result.h"
#include "core/store/accounts.h"
#include "core/store/labels.h"
#include "core/store/sync_retry.h"
#include "core/store/thread_metadata.h"
#include "core/sync/page_tokens.h"
#include "core/sync/queue_ops.h"

namespace core::sync::initial {
namespace {

namespace gt = core::gmail::types;
using core::store::Transaction;

constexpr std::string_view kBadPageToken = "Gmail returned an invalid full-sync page token";

// Every thread id of the mailbox, spam and trash included, sorted and
// unique. A page token that is empty or came before fails the listing.
[[nodiscard]] Result<std::vector<std::string>> list_every_thread(const GmailClient& client) {
    std::vector<std::string> ids;
    std::optional<std::string> token;
    core::sync::PageTokens seen;
    for (;;) {
        auto page = QY_TRY(client.list_all_threads_including_spam_trash(token));
        for (auto& t : page.threads) ids.push_back(std::move(t.id));
        if (!page.next_page_token) break;
        if (!seen.accept(*page.next_page_token))
            return std::unexpected(GmailError::invalid(std::string(kBadPageToken)));
        token = std::move(page.next_page_token);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (!ids.empty() && ids.front().empty())  // sorted: an empty id comes first
        return std::unexpected(GmailError::invalid(std::string(core::gmail::client::kEmptyCollectionIdText)));
    return ids;
}

// The account's ids of one table in id order that are not in `kept`.
[[nodiscard]] core::store::Result<std::vector<std::string>> not_kept(core::store::Connection& db,
                                                                     std::string_view sql, std::string_view account,
                                                                     const std::unordered_set<std::string>& kept) {
    auto st = QY_TRY(db.prepare(sql));
    QY_TRY_VOID(st.bind_all(account));
    std::vector<std::string> out;
    while (QY_TRY(st.step())) {
        auto id = QY_TRY(st.text(0));
        if (!kept.contains(id)) out.push_back(std::move(id));
    }
    return out;
}

}  // namespace

[[nodiscard]] core::store::Result<StaleRecords> remove_stale_mailbox_records(
    Transaction& tx, std::string_view account, const std::unordered_set<std::string>& kept_thread_ids,
    const std::unordered_set<std::string>& kept_message_ids) {
    auto& db = tx.conn();
    StaleRecords stale;
    stale.message_ids =
        QY_TRY(not_kept(db, "SELECT id FROM messages WHERE account_id = ?1 ORDER BY id", account, kept_message_ids));
    {
        auto attachments = QY_TRY(db.prepare("DELETE FROM attachments WHERE account_id = ?1 AND message_id = ?2"));
        auto labels = QY_TRY(db.prepare("DELETE FROM message_labels WHERE account_id = ?1 AND message_id = ?2"));
        auto messages = QY_TRY(db.prepare("DELETE FROM messages WHERE account_id = ?1 AND id = ?2"));
        for (const auto& id : stale.message_ids) {
            for (auto* st : {&attachments, &labels, &messages}) {
                st->reset();
                QY_TRY_VOID(st->bind_all(account, id));
                QY_TRY(st->run());
            }
        }
    }
    stale.thread_ids =
        QY_TRY(not_kept(db, "SELECT id FROM threads WHERE account_id = ?1 ORDER BY id", account, kept_thread_ids));
    {
        auto labels = QY_TRY(db.prepare("DELETE FROM thread_labels WHERE account_id = ?1 AND thread_id = ?2"));
        auto threads = QY_TRY(db.prepare("DELETE FROM threads WHERE account_id = ?1 AND id = ?2"));
        for (const auto& id : stale.thread_ids) {
            for (auto* st : {&labels, &threads}) {
                st->reset();
                QY_TRY_VOID(st->bind_all(account, id));
                QY_TRY(st->run());
            }
        }
    }
    QY_TRY(db.execute(
        "DELETE FROM attachments WHERE account_id = ?1 AND NOT EXISTS (SELECT 1 FROM messages m"
        " WHERE m.account_id = attachments.account_id AND m.id = attachments.message_id)",
        account));
    QY_TRY(db.execute(
        "DELETE FROM message_labels WHERE account_id = ?1 AND NOT EXISTS (SELECT 1 FROM messages m"
        " WHERE m.account_id = message_labels.account_id AND m.id = message_labels.message_id)",
        account));
    QY_TRY(db.execute(
        "DELETE FROM thread_labels WHERE account_id = ?1 AND NOT EXISTS (SELECT 1 FROM threads t"
        " WHERE t.account_id = thread_labels.account_id AND t.id = thread_labels.thread_id)",
        account));
    return stale;
}

[[nodiscard]] core::store::Result<void> refresh_attachment_flags(Transaction& tx, std::string_view account) {
    // Attachment rows exist only for fully fetched messages; while some
    // message of a thread is known from its metadata alone, a flag set from
    // Gmail's metadata stays (as when one thread is recomputed).
    QY_TRY(tx.conn().execute(
        "UPDATE threads SET has_attachment = CASE"
        " WHEN EXISTS (SELECT 1 FROM messages m JOIN attachments a ON a.account_id = m.account_id"
        " AND a.message_id = m.id WHERE m.account_id = threads.account_id AND m.thread_id = threads.id) THEN 1"
        " WHEN has_attachment <> 0 AND EXISTS (SELECT 1 FROM messages m WHERE m.account_id = threads.account_id"
        " AND m.thread_id = threads.id AND m.fetched_full = 0) THEN 1 ELSE 0 END"
        " WHERE account_id = ?1",
        account));
    return {};
}

[[nodiscard]] core::store::Result<void> reset_account_cursors(Transaction& tx, std::string_view account,
                                                              const std::vector<std::string>& label_ids) {
    auto& db = tx.conn();
    // A prefix test in code: in LIKE or GLOB the "_" or "*" of an address
    // would match other accounts' keys.
    const std::string prefix = cursor_key(account, "");
    std::vector<std::string> doomed;
    {
        auto st = QY_TRY(db.prepare("SELECT key FROM kv ORDER BY key"));
        while (QY_TRY(st.step())) {
            auto key = QY_TRY(st.text(0));
            if (key.starts_with(prefix)) doomed.push_back(std::move(key));
        }
    }
    for (const auto& key : doomed) QY_TRY(db.execute("DELETE FROM kv WHERE key = ?1", key));
    std::set<std::string> labels(label_ids.begin(), label_ids.end());
    labels.insert(std::string(kAllMail));
    labels.insert("INBOX");
    for (const auto& label : labels) QY_TRY_VOID(core::store::set_kv(db, cursor_key(account, label), ""));
    return {};
}

[[nodiscard]] core::store::Result<void> write_full_sync(core::store::Connection& conn, std::string_view account,
                                                        const std::vector<gt::Thread>& kept,
                                                        const std::vector<gt::Label>& labels,
                                                        std::int64_t history_id, std::int64_t now_ms) {
    std::unordered_set<std::string> kept_threads, kept_messages;
    for (const auto& t : kept) {
        kept_threads.insert(t.id);
        for (const auto& m : t.messages) kept_messages.insert(m.id);
    }
    std::vector<std::string> label_ids;
    for (const auto& l : labels) label_ids.push_back(l.id);

    // Begun IMMEDIATE rather than deferred, like every write here: a deferred
    // transaction that reads first fails at once, without the busy wait, when
    // a user action wrote meanwhile.
    auto tx = QY_TRY(Transaction::immediate(conn));
    for (const auto& t : kept)
        QY_TRY_VOID(core::store::threads::upsert_thread_from_metadata_in_transaction(tx, account, t));
    const auto stale = QY_TRY(remove_stale_mailbox_records(tx, account, kept_threads, kept_messages));
    QY_TRY_VOID(refresh_attachment_flags(tx, account));
    QY_TRY_VOID(core::sync::queue::prune_deleted_messages_from_open_snapshots(tx, account, stale.message_ids));
    QY_TRY_VOID(core::sync::queue::prune_deleted_threads_from_open_deltas(tx, account, stale.thread_ids));
    QY_TRY_VOID(core::sync::queue::rebase_open_operations(tx, account, kept));
    QY_TRY_VOID(core::store::labels::replace_labels_in_transaction(conn, account, labels));
    QY_TRY_VOID(reset_account_cursors(tx, account, label_ids));
    QY_TRY_VOID(core::store::accounts::set_history_id(conn, account, history_id, now_ms));
    QY_TRY_VOID(core::store::sync_retry::clear_account(conn, account));
    return tx.commit();
}

[[nodiscard]] Result<std::size_t> sync_full_authoritative(const GmailClient& client, const ConnectionPool& pool,
                                                          std::string_view account, const Clock& clock) {
    {
        auto conn = QY_TRY(pool.get());
        QY_TRY_VOID(core::store::accounts::upsert_account(*conn, account));
    }
    const auto profile = QY_TRY(client.get_profile());
    const std::int64_t history_id = QY_TRY(parse_history_id(profile.history_id));
    const auto listing = QY_TRY(list_every_thread(client));
    {
        auto conn = QY_TRY(pool.get());
        QY_TRY_VOID(core::store::sync_retry::replace_scope_ids(*conn, account, kFullScope, listing, clock.now_ms()));
    }
    const std::unordered_set<std::string> listed(listing.begin(), listing.end());
    auto fetched = QY_TRY(fetch_thread_metadata_complete(client, pool, account, kFullScope, listing, clock));
    std::vector<gt::Thread> kept;
    kept.reserve(fetched.size());
    for (auto& t : fetched)
        if (listed.contains(t.id)) kept.push_back(std::move(t));
    const auto labels = QY_TRY(client.list_labels_with_counts());

    auto conn = QY_TRY(pool.get());
    QY_TRY_VOID(write_full_sync(*conn, account, kept, labels, history_id, clock.now_ms()));
    return kept.size();
}

}  // namespace core::sync::initial
