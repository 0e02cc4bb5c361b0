// The authoritative full re-synchronisation and its store steps.
#include "core/sync/full_sync.h"
#include "core/sync/full_sync_internal.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>

#include "core/result.h"
#include "core/store/accounts.h"
#include "core/store/labels.h"
#include "core/store/mailbox_rows.h"
#include "core/store/queue.h"
#include "core/store/sync_retry.h"
#include "core/store/thread_metadata.h"
#include "core/sync/page_tokens.h"
#include "core/records/queue.h"
#include "core/sync/queue_ops.h"
#include "core/text.h"

namespace core::sync::initial {
namespace {

namespace gt = core::records::types;
namespace rows = core::store::mailbox_rows;
using core::store::Transaction;

constexpr std::string_view kBadPageToken = "Gmail returned an invalid full-sync page token";

// The ids that are not in `kept`, in their order.
std::vector<std::string> not_kept(std::vector<std::string> ids, const std::unordered_set<std::string>& kept) {
    std::erase_if(ids, [&](const std::string& id) { return kept.contains(id); });
    return ids;
}

// Deletes the account's messages and threads that are not kept, with their
// attachment and label rows, then the account's orphaned rows; inside the
// caller's transaction.
[[nodiscard]] core::store::Result<StaleRecords> remove_stale_mailbox_records(
    Transaction& tx, std::string_view account, const std::unordered_set<std::string>& kept_thread_ids,
    const std::unordered_set<std::string>& kept_message_ids) {
    auto& db = tx.conn();
    StaleRecords stale;
    stale.message_ids = not_kept(QY_TRY(rows::message_ids(db, account)), kept_message_ids);
    QY_TRY_VOID(rows::delete_messages(db, account, stale.message_ids));
    stale.thread_ids = not_kept(QY_TRY(rows::thread_ids(db, account)), kept_thread_ids);
    QY_TRY_VOID(rows::delete_threads(db, account, stale.thread_ids));
    QY_TRY_VOID(rows::delete_orphaned_rows(db, account));
    return stale;
}
}  // namespace

[[nodiscard]] core::store::Result<void> refresh_attachment_flags(Transaction& tx, std::string_view account) {
    return rows::refresh_attachment_flags(tx.conn(), account);
}

[[nodiscard]] core::store::Result<void> reset_account_cursors(Transaction& tx, std::string_view account,
                                                              const std::vector<std::string>& label_ids) {
    auto& db = tx.conn();
    for (const auto& key : QY_TRY(rows::kv_keys_with_prefix(db, cursor_key(account, ""))))
        QY_TRY_VOID(core::store::delete_kv(db, key));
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

namespace {

// Threads per short write transaction: a user action waits for one chunk
// at most, never for the whole run.
constexpr std::size_t kWriteChunk = 200;

// A listed thread: its id and the history id Gmail names for it.
struct Listed {
    std::string id;
    std::optional<std::int64_t> history_id;
};

// Every thread of the mailbox, spam and trash included, with its history
// id; sorted by id and unique. Runs `between` between two pages.
[[nodiscard]] Result<std::vector<Listed>> list_every_thread_with_history(const GmailClient& client,
                                                                         const std::function<bool()>& between) {
    std::vector<Listed> out;
    std::optional<std::string> token;
    core::sync::PageTokens seen;
    for (;;) {
        auto page = QY_TRY(client.list_all_threads_including_spam_trash(token));
        for (auto& t : page.threads) {
            std::optional<std::int64_t> hid;
            if (t.history_id) hid = core::text::parse_int64(*t.history_id);
            out.push_back({std::move(t.id), hid});
        }
        if (!page.next_page_token) break;
        if (!seen.accept(*page.next_page_token))
            return std::unexpected(GmailError::invalid(std::string(kBadPageToken)));
        token = std::move(page.next_page_token);
        if (between && !between()) return std::unexpected(GmailError::not_dispatched("request cancelled"));
    }
    std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.id < b.id; });
    out.erase(std::unique(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.id == b.id; }),
              out.end());
    if (!out.empty() && out.front().id.empty())
        return std::unexpected(GmailError::invalid(std::string(core::gmail::client::kEmptyCollectionIdText)));
    return out;
}

// The account's stored mailbox as the run began: each thread's messages
// and the thread's history id as its messages give it (the largest; none
// when a message has none). Rows written later are never taken as stale.
struct StoredMailbox {
    struct ThreadState {
        std::vector<std::string> messages;
        std::optional<std::int64_t> history_id;
        bool complete = true;  // every message carries a history id
    };
    std::unordered_map<std::string, ThreadState> threads;           // thread rows
    std::unordered_map<std::string, std::vector<std::string>> loose;  // messages of threads without a row
};

[[nodiscard]] core::store::Result<StoredMailbox> read_stored(core::store::Connection& db, std::string_view account) {
    StoredMailbox box;
    for (auto& id : QY_TRY(rows::thread_ids(db, account))) box.threads.emplace(std::move(id), StoredMailbox::ThreadState{});
    for (auto& m : QY_TRY(rows::message_versions(db, account))) {
        auto it = box.threads.find(m.thread_id);
        if (it == box.threads.end()) {
            box.loose[std::move(m.thread_id)].push_back(std::move(m.id));
            continue;
        }
        auto& t = it->second;
        t.messages.push_back(std::move(m.id));
        if (!m.history_id) {
            t.complete = false;
        } else {
            t.history_id = t.history_id ? std::max(*t.history_id, *m.history_id) : *m.history_id;
        }
    }
    return box;
}

bool unchanged(const StoredMailbox& box, const Listed& listed) {
    const auto it = box.threads.find(listed.id);
    if (it == box.threads.end() || !listed.history_id) return false;
    const auto& t = it->second;
    return t.complete && !t.messages.empty() && t.history_id == listed.history_id;
}

// Applies the run in short transactions: the fetched threads chunk by chunk
// (stored, their vanished messages deleted, flags recomputed, open
// operations pruned and re-applied), then the stale threads chunk by chunk,
// and last the labels, cursors, history id and retry rows, which mark the
// run committed.
[[nodiscard]] core::store::Result<void> apply_full_sync(const ConnectionPool& pool, std::string_view account,
                                                        const MetadataFetch& fetch, const StoredMailbox& before,
                                                        const std::vector<core::store::sync_retry::Owed>& owed_before,
                                                        const std::vector<std::string>& stale_threads,
                                                        const std::vector<gt::Label>& labels, std::int64_t history_id,
                                                        const Clock& clock) {
    const auto& fetched = fetch.threads;
    for (std::size_t start = 0; start < fetched.size(); start += kWriteChunk) {
        const std::span<const gt::Thread> chunk(fetched.data() + start, std::min(kWriteChunk, fetched.size() - start));
        std::vector<std::string> ids, vanished;
        for (const auto& t : chunk) {
            ids.push_back(t.id);
            std::unordered_set<std::string> now;
            for (const auto& m : t.messages) now.insert(m.id);
            if (auto it = before.threads.find(t.id); it != before.threads.end())
                for (const auto& m : it->second.messages)
                    if (!now.contains(m)) vanished.push_back(m);
            if (auto it = before.loose.find(t.id); it != before.loose.end())
                for (const auto& m : it->second)
                    if (!now.contains(m)) vanished.push_back(m);
        }
        std::sort(vanished.begin(), vanished.end());
        const std::vector<gt::Thread> threads(chunk.begin(), chunk.end());
        auto conn = QY_TRY(pool.get());
        auto tx = QY_TRY(Transaction::immediate(*conn));
        for (const auto& t : chunk)
            QY_TRY_VOID(core::store::threads::upsert_thread_from_metadata_in_transaction(tx, account, t));
        QY_TRY_VOID(rows::delete_messages(tx.conn(), account, vanished));
        QY_TRY_VOID(rows::refresh_attachment_flags(tx.conn(), account, ids));
        QY_TRY_VOID(core::sync::queue::prune_deleted_messages_from_open_snapshots(tx, account, vanished));
        QY_TRY_VOID(core::sync::queue::rebase_open_operations(tx, account, threads));
        QY_TRY_VOID(tx.commit());
    }
    for (std::size_t start = 0; start < stale_threads.size(); start += kWriteChunk) {
        const std::vector<std::string> ids(
            stale_threads.begin() + static_cast<std::ptrdiff_t>(start),
            stale_threads.begin() + static_cast<std::ptrdiff_t>(std::min(stale_threads.size(), start + kWriteChunk)));
        std::vector<std::string> messages;
        for (const auto& id : ids) {
            if (auto it = before.threads.find(id); it != before.threads.end())
                messages.insert(messages.end(), it->second.messages.begin(), it->second.messages.end());
            if (auto it = before.loose.find(id); it != before.loose.end())
                messages.insert(messages.end(), it->second.begin(), it->second.end());
        }
        std::sort(messages.begin(), messages.end());
        auto conn = QY_TRY(pool.get());
        auto tx = QY_TRY(Transaction::immediate(*conn));
        QY_TRY_VOID(rows::delete_messages(tx.conn(), account, messages));
        QY_TRY_VOID(rows::delete_threads(tx.conn(), account, ids));
        QY_TRY_VOID(core::sync::queue::prune_deleted_messages_from_open_snapshots(tx, account, messages));
        QY_TRY_VOID(core::sync::queue::prune_deleted_threads_from_open_deltas(tx, account, ids));
        QY_TRY_VOID(tx.commit());
    }

    std::vector<std::string> label_ids;
    for (const auto& l : labels) label_ids.push_back(l.id);
    auto conn = QY_TRY(pool.get());
    auto tx = QY_TRY(Transaction::immediate(*conn));
    QY_TRY_VOID(core::store::labels::replace_labels_in_transaction(*conn, account, labels));
    QY_TRY_VOID(reset_account_cursors(tx, account, label_ids));
    QY_TRY_VOID(core::store::accounts::set_history_id(*conn, account, history_id, clock.now_ms()));
    // What the account owed when the run began was fetched with it; what
    // failed now is owed to the history scope. Ids staged meanwhile stay.
    const auto counts = QY_TRY(core::store::sync_retry::attempts_of(*conn, account, kFullScope, fetch.owed));
    QY_TRY_VOID(core::store::sync_retry::forget_rows_in_transaction(*conn, account, owed_before));
    QY_TRY_VOID(core::store::sync_retry::clear_scope(*conn, account, kFullScope));
    QY_TRY_VOID(core::store::sync_retry::owe_in_transaction(*conn, account, kHistoryScope, counts, clock.now_ms()));
    return tx.commit();
}

}  // namespace

[[nodiscard]] Result<std::size_t> sync_full_authoritative(const GmailClient& client, const ConnectionPool& pool,
                                                          std::string_view account, const Clock& clock,
                                                          const std::function<bool()>& between_steps) {
    {
        auto conn = QY_TRY(pool.get());
        QY_TRY_VOID(core::store::accounts::upsert_account(*conn, account));
    }
    const auto profile = QY_TRY(client.get_profile());
    const std::int64_t history_id = QY_TRY(parse_history_id(profile.history_id));
    // Read before the lock is first let go: what other steps store later
    // is newer than this run and never taken as stale.
    StoredMailbox before;
    std::vector<core::store::sync_retry::Owed> owed_before;
    // Threads a label change that ended (failed) may have left unlike
    // Gmail: fetched whatever their history says.
    std::unordered_set<std::string> ended_changes;
    {
        auto conn = QY_TRY(pool.get());
        before = QY_TRY(read_stored(*conn, account));
        owed_before = QY_TRY(core::store::sync_retry::owed_rows(*conn, account));
        for (const auto& row : QY_TRY(core::store::queue::list_by_state(*conn, core::store::queue::kFailed))) {
            if (row.account_id != account) continue;
            if (const auto op = core::records::queue::Op::from_json(row.payload); op && !op->is_send())
                for (const auto& id : op->thread_ids()) ended_changes.insert(id);
        }
    }
    const auto listing = QY_TRY(list_every_thread_with_history(client, between_steps));

    // The threads that are new or changed since they were stored, and those
    // some step still owes.
    std::unordered_set<std::string> owed_ids;
    for (const auto& o : owed_before) owed_ids.insert(o.thread_id);
    std::vector<std::string> wanted;
    std::unordered_set<std::string> listed;
    listed.reserve(listing.size());
    for (const auto& l : listing) {
        listed.insert(l.id);
        if (!unchanged(before, l) || owed_ids.contains(l.id) || ended_changes.contains(l.id)) wanted.push_back(l.id);
    }
    {
        auto conn = QY_TRY(pool.get());
        QY_TRY_VOID(core::store::sync_retry::replace_scope_ids(*conn, account, kFullScope, wanted, clock.now_ms()));
        // A thread owed elsewhere keeps counting its failures here.
        std::map<std::string, std::int64_t> counts;
        for (const auto& o : owed_before)
            if (o.scope != kFullScope && listed.contains(o.thread_id))
                counts[o.thread_id] = std::max(counts[o.thread_id], o.attempts);
        QY_TRY_VOID(core::store::sync_retry::owe_in_transaction(*conn, account, kFullScope, counts, clock.now_ms()));
    }
    if (between_steps && !between_steps()) return std::unexpected(GmailError::not_dispatched("request cancelled"));
    auto fetch = QY_TRY(
        fetch_thread_metadata_complete(client, pool, account, kFullScope, wanted, clock,
                                       between_steps ? between_steps : std::function<bool()>([] { return true; })));
    auto& fetched = fetch.threads;
    std::erase_if(fetched, [&](const gt::Thread& t) { return !listed.contains(t.id); });
    const auto labels = QY_TRY(client.list_labels_with_counts());

    // Kept: the fetched threads and the listed ones that did not change.
    std::unordered_set<std::string> kept;
    kept.reserve(listing.size());
    for (const auto& t : fetched) kept.insert(t.id);
    std::size_t unchanged_kept = 0;
    for (const auto& l : listing)
        if (unchanged(before, l) && kept.insert(l.id).second) ++unchanged_kept;
    // Gmail still lists a thread it would not serve: it stays as stored
    // until a later fetch brings it, rather than being deleted as stale.
    for (const auto* ids : {&fetch.given_up, &fetch.owed})
        for (const auto& id : *ids)
            if (listed.contains(id) && (before.threads.contains(id) || before.loose.contains(id)) &&
                kept.insert(id).second)
                ++unchanged_kept;
    std::vector<std::string> stale;
    for (const auto& [id, _] : before.threads)
        if (!kept.contains(id)) stale.push_back(id);
    for (const auto& [id, _] : before.loose)
        if (!kept.contains(id) && !before.threads.contains(id)) stale.push_back(id);
    std::sort(stale.begin(), stale.end());

    QY_TRY_VOID(apply_full_sync(pool, account, fetch, before, owed_before, stale, labels, history_id, clock));
    return fetched.size() + unchanged_kept;
}

}  // namespace core::sync::initial
