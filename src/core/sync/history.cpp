// The account synchronisation dispatch and the incremental step from the
// Gmail history.
#include "core/sync/history.h"
#include "core/sync/history_internal.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <iterator>
#include <set>
#include <span>
#include <unordered_set>
#include <utility>

#include "core/mime/address.h"
#include "core/mime/text_decode.h"
#include "core/result.h"
#include "core/sentences.h"
#include "core/store/accounts.h"
#include "core/store/labels.h"
#include "core/store/sync_retry.h"
#include "core/store/thread_metadata.h"
#include "core/sync/initial.h"
#include "core/sync/page_tokens.h"
#include "core/sync/queue_ops.h"
#include "core/text.h"
#include "logging/logging.h"

namespace core::sync::history {
namespace {

constexpr std::string_view kLogTarget = "larkspur_lib::core::sync::history";

namespace gt = core::records::types;
namespace initial = core::sync::initial;
using core::gmail::error::GmailError;
using core::store::Transaction;

constexpr std::string_view kMissingHistoryId = "missing from completed history response";

// The ids an incremental step works on, collected from the records.
struct Collected {
    std::vector<std::string> to_fetch;  // sorted, unique
    std::unordered_set<std::string> threads_with_added;
    std::unordered_set<std::string> added_ids;
    std::vector<std::string> deleted_ids;  // record order, duplicates kept
    // Thread of each message whose labels a record changed.
    std::map<std::string, std::string> relabelled;
    // Messages some record changed whose id does not read as a number: the
    // message's new history id cannot be known, so its thread is fetched.
    std::set<std::string> unnumbered;
};

bool present(const std::optional<std::string>& thread_id) { return thread_id && !thread_id->empty(); }

[[nodiscard]] Result<Collected> collect(const std::vector<gt::HistoryRecord>& records) {
    auto bad = [](std::string text) { return std::unexpected(SyncError::invalid_history_record(std::move(text))); };
    Collected c;
    for (const auto& record : records) {
        for (const auto& added : record.messages_added) {
            const auto& m = added.message;
            if (m.id.empty()) return bad("messagesAdded contains an empty message id");
            if (!present(m.thread_id)) return bad("messagesAdded message " + quoted_literal(m.id) + " is missing threadId");
            c.to_fetch.push_back(*m.thread_id);
            c.threads_with_added.insert(*m.thread_id);
            c.added_ids.insert(m.id);
        }
        for (const auto* changes : {&record.labels_added, &record.labels_removed}) {
            for (const auto& change : *changes) {
                const auto& m = change.message;
                if (m.id.empty()) return bad("label change contains an empty message id");
                if (!present(m.thread_id))
                    return bad("label change message " + quoted_literal(m.id) + " is missing threadId");
                if (change.label_ids.empty())
                    return bad("label change for message " + quoted_literal(m.id) + " contains no labelIds");
                c.relabelled.emplace(m.id, *m.thread_id);
                if (!core::text::parse_int64(record.id)) c.unnumbered.insert(m.id);
            }
        }
        for (const auto& deleted : record.messages_deleted) {
            if (deleted.message.id.empty()) return bad("messagesDeleted contains an empty message id");
            c.deleted_ids.push_back(deleted.message.id);
        }
    }
    std::sort(c.to_fetch.begin(), c.to_fetch.end());
    c.to_fetch.erase(std::unique(c.to_fetch.begin(), c.to_fetch.end()), c.to_fetch.end());
    return c;
}

// Label changes are applied from the records themselves (Google's sync
// guide): only a thread whose change cannot be applied so is fetched. That
// is a message the store does not hold under the record's thread (or whose
// thread has no row), a record whose id does not read, and a thread an open
// operation names: its rebase needs Gmail's own state of the thread, as a
// fetch gives it. Read in a short read transaction before any request.
[[nodiscard]] Result<void> add_unappliable_threads(const core::store::ConnectionPool& pool, std::string_view account,
                                                   Collected& c) {
    if (!c.relabelled.empty()) {
        auto conn = QY_TRY(pool.get());
        auto tx = QY_TRY(Transaction::read(*conn));
        core::store::Connection& db = tx.conn();
        const auto pending = QY_TRY(core::sync::queue::threads_of_open_operations(db, account));
        auto st = QY_TRY(db.prepare(
            "SELECT 1 FROM messages m JOIN threads t ON t.account_id = m.account_id AND t.id = m.thread_id"
            " WHERE m.account_id = ?1 AND m.id = ?2 AND m.thread_id = ?3"));
        for (const auto& [message, thread] : c.relabelled) {
            bool appliable = !c.unnumbered.contains(message) && !pending.contains(thread);
            if (appliable) {
                st.reset();
                QY_TRY_VOID(st.bind_all(account, message, thread));
                appliable = QY_TRY(st.step());
            }
            if (!appliable) c.to_fetch.push_back(thread);
        }
        QY_TRY_VOID(tx.commit());
    }
    std::sort(c.to_fetch.begin(), c.to_fetch.end());
    c.to_fetch.erase(std::unique(c.to_fetch.begin(), c.to_fetch.end()), c.to_fetch.end());
    return {};
}

// The first header of that name, A to Z compared without case.
std::optional<std::string_view> header(const gt::Message& m, std::string_view name) {
    if (!m.payload) return std::nullopt;
    for (const auto& h : m.payload->headers)
        if (core::text::iequals_ascii(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

bool has_label(const gt::Message& m, std::string_view label) {
    return std::find(m.label_ids.begin(), m.label_ids.end(), label) != m.label_ids.end();
}

// Every history record since the start id, read whole before anything is
// written; none when Gmail no longer knows the id. A next-page token that is
// empty or came before in this listing fails it: followed, it would list
// the same records again, without end, under the account's lock.
struct Listing {
    std::vector<gt::HistoryRecord> records;
    std::int64_t history_id = 0;
};

[[nodiscard]] Result<std::optional<Listing>> list_history(const core::gmail::client::GmailClient& client,
                                                          std::int64_t start) {
    Listing out;
    std::optional<std::string> token;
    core::sync::PageTokens seen;
    for (;;) {
        auto page = client.list_history(static_cast<std::uint64_t>(start), token);
        if (!page) {
            if (page.error().is_not_found()) return std::nullopt;
            return std::unexpected(std::move(page.error()));
        }
        out.records.insert(out.records.end(), std::make_move_iterator(page->history.begin()),
                           std::make_move_iterator(page->history.end()));
        if (page->next_page_token) {
            if (!seen.accept(*page->next_page_token))
                return std::unexpected(GmailError::invalid(std::string(kBadHistoryPageToken)));
            token = std::move(page->next_page_token);
            continue;
        }
        if (!page->history_id) return std::unexpected(SyncError::invalid_history_id(std::string(kMissingHistoryId)));
        out.history_id = QY_TRY(initial::parse_history_id(*page->history_id));
        return out;
    }
}

std::vector<std::string> without(const std::set<std::string>& all, const std::set<std::string>& drop) {
    std::vector<std::string> out;
    std::set_difference(all.begin(), all.end(), drop.begin(), drop.end(), std::back_inserter(out));
    return out;
}

}  // namespace

std::string quoted_literal(std::string_view text) {
    std::string out = "\"";
    for (const unsigned char ch : text) {
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (ch < 0x20 || ch == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(ch));
                    out += buf;
                } else {
                    out += static_cast<char>(ch);
                }
        }
    }
    out += '"';
    return out;
}

bool should_notify_message(const gt::Message& message, std::string_view account) {
    if (!has_label(message, "UNREAD") || !has_label(message, "INBOX")) return false;
    for (const char* excluded : {"SENT", "DRAFT", "SPAM", "TRASH"})
        if (has_label(message, excluded)) return false;
    const auto from = header(message, "From");
    if (!from) return true;
    const auto mailbox = core::mime::address::parse_mailbox(*from);
    if (!mailbox.address) return true;
    return !core::text::iequals_ascii(*mailbox.address, account);
}

[[nodiscard]] Result<AccountSyncOutcome> sync_account(const core::gmail::client::GmailClient& client,
                                                      const core::store::ConnectionPool& pool,
                                                      std::string_view account, const Clock& clock) {
    std::optional<std::int64_t> stored;
    {
        auto conn = QY_TRY(pool.get());
        stored = QY_TRY(core::store::accounts::history_id(*conn, account));
    }
    if (stored && *stored >= 1) {
        auto r = sync_incremental(client, pool, account, *stored, clock);
        if (!r && r.error().gmail() && r.error().gmail()->is_not_found()) return HistoryExpired{};
        return r;
    }
    QY_TRY_VOID(initial::sync_initial(client, pool, account, clock));
    return Changes{.thread_ids = {}, .new_mail = {}, .invalidate_all = true};
}

namespace {

namespace th = core::store::threads;
namespace labels = core::store::labels;
using core::store::Connection;
using Unread = std::map<std::string, labels::UnreadContributions>;

// What the phases of one incremental transaction learn about the threads.
struct Touched {
    std::set<std::string> threads;            // every thread the step changed
    std::set<std::string> deletion_affected;  // those that lost a message
};

// Unread contributions of the threads that lose messages, read before any
// deletion.
[[nodiscard]] Result<Unread> unread_before_deletions(Connection& db, std::string_view account,
                                                     const std::vector<std::string>& deleted_ids) {
    Unread before;
    auto st = QY_TRY(db.prepare("SELECT thread_id FROM messages WHERE account_id = ?1 AND id = ?2"));
    for (const auto& id : deleted_ids) {
        st.reset();
        QY_TRY_VOID(st.bind_all(account, id));
        if (!QY_TRY(st.step())) continue;
        std::string thread = QY_TRY(st.text(0));
        if (before.contains(thread)) continue;
        auto contributions = QY_TRY(labels::unread_contributions(db, account, std::string_view(thread)));
        before.emplace(std::move(thread), std::move(contributions));
    }
    return before;
}

// The deleted messages, in record order.
[[nodiscard]] Result<void> delete_messages(Connection& db, std::string_view account,
                                           const std::vector<gt::HistoryRecord>& records, Touched& touched) {
    for (const auto& record : records) {
        for (const auto& added : record.messages_added) touched.threads.insert(*added.message.thread_id);
        for (const auto& deleted : record.messages_deleted) {
            if (auto thread = QY_TRY(th::delete_message(db, account, deleted.message.id))) {
                touched.deletion_affected.insert(*thread);
                touched.threads.insert(std::move(*thread));
            }
        }
    }
    return {};
}

// Only deletions move the shown counters here; the label refresh after the
// synchronisation brings Gmail's counts.
[[nodiscard]] Result<void> apply_deletion_unread_deltas(Connection& db, std::string_view account,
                                                        const Unread& before) {
    for (const auto& [thread, contributions] : before) {
        const auto after = QY_TRY(labels::unread_contributions(db, account, std::string_view(thread)));
        QY_TRY_VOID(labels::apply_unread_contribution_delta(db, account, contributions, after));
    }
    return {};
}

// The label changes, added before removed within each record. A changed
// message takes the record's id as its history id, as Gmail's own copy of
// it does: a later full re-synchronisation then finds the thread unchanged.
// (A fetched thread is written over afterwards with what Gmail sent.)
[[nodiscard]] Result<void> apply_label_changes(Connection& db, std::string_view account,
                                               const std::vector<gt::HistoryRecord>& records, Touched& touched) {
    auto versioned = QY_TRY(db.prepare(
        "UPDATE messages SET history_id = MAX(COALESCE(history_id, 0), ?3) WHERE account_id = ?1 AND id = ?2"));
    const auto apply = [&](const gt::HistoryLabelChange& change, std::optional<std::int64_t> record_id,
                           bool added) -> Result<void> {
        const std::span<const std::string> labels(change.label_ids), none;
        auto thread = QY_TRY(th::apply_message_labels(db, account, change.message.id, added ? labels : none,
                                                      added ? none : labels));
        if (!thread) return {};
        touched.threads.insert(std::move(*thread));
        if (record_id) {
            versioned.reset();
            QY_TRY_VOID(versioned.bind_all(account, change.message.id, *record_id));
            QY_TRY(versioned.run());
        }
        return {};
    };
    for (const auto& record : records) {
        const auto record_id = core::text::parse_int64(record.id);
        for (const auto& change : record.labels_added) QY_TRY_VOID(apply(change, record_id, true));
        for (const auto& change : record.labels_removed) QY_TRY_VOID(apply(change, record_id, false));
    }
    return {};
}

// The fetched threads as Gmail has them now; the added messages that call
// for a notification.
[[nodiscard]] Result<std::vector<NewMail>> store_fetched_threads(Transaction& tx, std::string_view account,
                                                                 const std::vector<gt::Thread>& threads,
                                                                 const Collected& c, Touched& touched) {
    std::vector<NewMail> new_mail;
    // Decoded like the headers they stand in for.
    const auto decoded = [](std::optional<std::string_view> value, core::Sentence without) {
        return core::mime::text_decode::decode_header_value(value ? std::string(*value) : sentence(without));
    };
    for (const auto& thread : threads) {
        QY_TRY_VOID(th::upsert_thread_from_metadata_in_transaction(tx, account, thread));
        if (c.threads_with_added.contains(thread.id)) {
            for (const auto& m : thread.messages) {
                if (!c.added_ids.contains(m.id) || !should_notify_message(m, account)) continue;
                new_mail.push_back(NewMail{
                    .account = std::string(account),
                    .thread_id = thread.id,
                    .title = decoded(header(m, "From"), Sentence::NewMailNoSender),
                    .subject = decoded(header(m, "Subject"), Sentence::NewMailNoSubject),
                });
            }
        }
        touched.threads.insert(thread.id);
    }
    return new_mail;
}

// Each touched thread's summary rebuilt; the threads a deletion emptied.
[[nodiscard]] Result<std::set<std::string>> recompute_touched(Connection& db, std::string_view account,
                                                              const Touched& touched) {
    std::set<std::string> removed;
    for (const auto& thread : touched.threads)
        if (!QY_TRY(th::recompute_thread(db, account, thread)) && touched.deletion_affected.contains(thread))
            removed.insert(thread);
    return removed;
}

// The queued operations not yet sent follow what Gmail changed, and keep
// winning over it: over the fetched threads, and over the owed ones that
// the records changed. A thread changed from the records had no open
// operation when the step began; one queued since (a user action does not
// wait for the account's lock) is applied again over the records, and as its
// unread delta was measured before them it is no longer trusted.
[[nodiscard]] Result<void> settle_open_operations(Transaction& tx, std::string_view account, const Collected& c,
                                                  const std::vector<gt::Thread>& threads,
                                                  const std::vector<std::string>& owed, const Touched& touched,
                                                  const std::set<std::string>& removed) {
    const std::vector<std::string> removed_list(removed.begin(), removed.end());
    QY_TRY_VOID(core::sync::queue::prune_deleted_messages_from_open_snapshots(tx, account, c.deleted_ids));
    QY_TRY_VOID(core::sync::queue::prune_deleted_threads_from_open_deltas(tx, account, removed_list));
    QY_TRY_VOID(core::sync::queue::invalidate_unread_deltas_for_threads(tx, account,
                                                                         without(touched.deletion_affected, removed)));
    std::set<std::string> rebased;
    for (const auto& t : threads) rebased.insert(t.id);
    for (const auto& id : owed)
        if (touched.threads.contains(id) && !removed.contains(id)) rebased.insert(id);
    QY_TRY_VOID(core::sync::queue::rebase_open_operations(tx, account, rebased));

    std::set<std::string> applied;
    for (const auto& [message, thread] : c.relabelled)
        if (!rebased.contains(thread) && !removed.contains(thread)) applied.insert(thread);
    const auto pending = QY_TRY(core::sync::queue::threads_of_open_operations(tx.conn(), account));
    std::set<std::string> overtaken;
    std::set_intersection(applied.begin(), applied.end(), pending.begin(), pending.end(),
                          std::inserter(overtaken, overtaken.end()));
    if (overtaken.empty()) return {};
    // Rebased once only: a second pass would take the first's result as the
    // undo snapshot.
    QY_TRY_VOID(core::sync::queue::rebase_open_operations(tx, account, overtaken));
    QY_TRY_VOID(core::sync::queue::invalidate_unread_deltas_for_threads(
        tx, account, std::vector<std::string>(overtaken.begin(), overtaken.end())));
    return {};
}

// The new cursor. The ids the history scope asked for are done but those
// still owed, which keep their counts; ids staged meanwhile stay.
[[nodiscard]] Result<void> advance_cursor(Connection& db, std::string_view account, std::int64_t history_id,
                                          const initial::MetadataFetch& fetch, const Clock& clock) {
    QY_TRY_VOID(core::store::accounts::set_history_id(db, account, history_id, clock.now_ms()));
    const std::set<std::string> owed(fetch.owed.begin(), fetch.owed.end());
    std::vector<std::string> done;
    for (const auto& id : fetch.asked)
        if (!owed.contains(id)) done.push_back(id);
    QY_TRY_VOID(core::store::sync_retry::forget_ids_in_transaction(db, account, initial::kHistoryScope, done));
    return {};
}

}  // namespace

[[nodiscard]] Result<AccountSyncOutcome> sync_incremental(const core::gmail::client::GmailClient& client,
                                                          const core::store::ConnectionPool& pool,
                                                          std::string_view account, std::int64_t start_history_id,
                                                          const Clock& clock) {
    auto listing = QY_TRY(list_history(client, start_history_id));
    if (!listing) return HistoryExpired{};
    Collected c = QY_TRY(collect(listing->records));
    QY_TRY_VOID(add_unappliable_threads(pool, account, c));
    // Runs also for an empty history, so ids left in the scope by an earlier
    // step come back at every step, and so do given-up threads whose next
    // try has come.
    std::vector<std::string> to_fetch = c.to_fetch;
    {
        auto conn = QY_TRY(pool.get());
        for (auto& id : QY_TRY(core::store::sync_retry::due_given_up(*conn, account, clock.now_ms())))
            to_fetch.push_back(std::move(id));
    }
    const auto fetched =
        QY_TRY(initial::fetch_thread_metadata_complete(client, pool, account, initial::kHistoryScope, to_fetch, clock));
    const auto& threads = fetched.threads;

    auto conn = QY_TRY(pool.get());
    // Begun IMMEDIATE rather than deferred: a deferred transaction that reads
    // first fails at once, without the busy wait, when a user action wrote
    // meanwhile.
    auto tx = QY_TRY(Transaction::immediate(*conn));
    Connection& db = tx.conn();
    Touched touched;
    const Unread unread_before = QY_TRY(unread_before_deletions(db, account, c.deleted_ids));
    QY_TRY_VOID(delete_messages(db, account, listing->records, touched));
    QY_TRY_VOID(apply_deletion_unread_deltas(db, account, unread_before));
    QY_TRY_VOID(apply_label_changes(db, account, listing->records, touched));
    Changes changes;
    changes.new_mail = QY_TRY(store_fetched_threads(tx, account, threads, c, touched));
    const auto removed = QY_TRY(recompute_touched(db, account, touched));
    QY_TRY_VOID(settle_open_operations(tx, account, c, threads, fetched.owed, touched, removed));
    QY_TRY_VOID(advance_cursor(db, account, listing->history_id, fetched, clock));
    changes.thread_ids.assign(touched.threads.begin(), touched.threads.end());
    QY_TRY_VOID(tx.commit());
    return changes;
}

}  // namespace core::sync::history
