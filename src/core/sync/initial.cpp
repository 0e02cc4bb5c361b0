// The metadata fetch with retry scopes, the first synchronisation, the label
// page fetch and its cursor logic.
#include "core/sync/initial.h"

#include <algorithm>
#include <map>
#include <utility>

#include "core/result.h"
#include "core/sentences.h"
#include "core/store/accounts.h"
#include "core/store/labels.h"
#include "core/store/memberships.h"
#include "core/store/sync_retry.h"
#include "core/store/thread_metadata.h"
#include "core/sync/queue_ops.h"
#include "core/sync/sync_error.h"
#include "core/text.h"
#include "logging/logging.h"

namespace core::sync::initial {
namespace {

// Three stages run in turn: list a page of thread ids at Gmail, fetch their metadata, and commit
// the threads together with the state that depends on them. fetch_thread_metadata_complete does
// the middle stage and records its retry rows outside the caller's transaction; store_threads does
// the last and settles those rows. sync_initial and fetch_thread_page join the stages, while
// fetch_more turns a stored cursor into the page to ask for. The shared state is the label cursor,
// the account's history id and the retry scope, so a run that breaks off can be repeated.
constexpr std::string_view kLogTarget = "larkspur_lib::core::sync::initial";

namespace gt = core::records::types;
namespace retry = core::store::sync_retry;
using core::gmail::client::MessageFormat;
using core::store::Transaction;

// Defined further down, next to the steps they serve.
[[nodiscard]] core::store::Result<std::vector<std::string>> ids_missing_known_label_membership(
    core::store::Connection& conn, std::string_view account, std::string_view label_id,
    const std::vector<std::string>& thread_ids);

std::vector<std::string> listed_ids(const gt::ThreadListPage& page) {
    std::vector<std::string> ids;
    ids.reserve(page.threads.size());
    for (const auto& t : page.threads) ids.push_back(t.id);
    return ids;
}

// Stores the fetched threads, re-applies the open queued operations over
// them, then whatever the step adds (labels, cursor, history id), settles
// the scope (what failed is owed to the history scope) and commits, all in
// one transaction on one pooled connection. On any failure the transaction
// is rolled back and the scope keeps its ids.
// Begun IMMEDIATE rather than deferred: under WAL a deferred transaction
// that reads first fails at once, without the busy wait, when another
// connection wrote meanwhile (a user action enqueued during the sync).
template <class Extra>
[[nodiscard]] Result<void> store_threads(const ConnectionPool& pool, std::string_view account, std::string_view scope,
                                         const MetadataFetch& fetch, const Clock& clock, Extra&& extra) {
    // Declared before the transaction, so on an early return the transaction is destroyed first
    // and the connection goes back to the pool after it.
    auto conn = QY_TRY(pool.get());
    auto tx = QY_TRY(Transaction::immediate(*conn));
    for (const auto& t : fetch.threads)
        QY_TRY_VOID(core::store::threads::upsert_thread_from_metadata_in_transaction(tx, account, t));
    // Has to follow the upserts: Gmail's answer does not yet show operations still waiting in the
    // queue, and storing it last would undo them in the local mirror.
    QY_TRY_VOID(core::sync::queue::rebase_open_operations(tx, account, fetch.threads));
    QY_TRY_VOID(extra(tx));
    // Runs on the same connection as the open transaction, so the scope is settled exactly when
    // the threads are stored. Settled earlier, a rollback would lose both the threads and the note
    // that they are owed.
    QY_TRY_VOID(owe_left_over(*conn, account, scope, fetch, clock.now_ms()));
    QY_TRY_VOID(tx.commit());
    return {};
}

// "page:" + the label id ("page:ALL" for all mail).
std::string page_scope(std::string_view label_id) { return "page:" + std::string(label_id); }

}  // namespace

// Checks form and range, not usefulness: zero or a negative number parses as well, while
// sync_account takes the incremental path only from a stored id of at least 1.
[[nodiscard]] Result<std::int64_t> parse_history_id(std::string_view text) {
    if (auto v = core::text::parse_int64(text)) return *v;
    return std::unexpected(SyncError::invalid_history_id(std::string(text)));
}

// The writers (sync_initial and fetch_thread_page) and the reader (fetch_more) all build the key
// here, so they meet in the same row.
std::string cursor_key(std::string_view account, std::string_view label_id) {
    return core::store::keys::cursor(account, label_id);
}

// Sorts each id into one outcome: served, vanished (404), owed or given up. Only served threads
// and the owed and given-up ids are returned; vanished ones are just logged. Connections are taken
// in short blocks around the requests, never across one.
[[nodiscard]] Result<MetadataFetch> fetch_thread_metadata_complete(const GmailClient& client, const ConnectionPool& pool,
                                                                   std::string_view account, std::string_view scope,
                                                                   const std::vector<std::string>& thread_ids,
                                                                   const Clock& clock,
                                                                   const std::function<bool()>& between_groups) {
    std::vector<std::string> ids = thread_ids;
    {
        // Ids left by an earlier run that broke off join this request, even when Gmail's current
        // page no longer lists them.
        auto conn = QY_TRY(pool.get());
        auto owed = QY_TRY(retry::list_ids(*conn, account, scope));
        ids.insert(ids.end(), std::make_move_iterator(owed.begin()), std::make_move_iterator(owed.end()));
    }
    // A thread both listed and owed must be asked for once: [b, a] with owed [a, c] becomes [a, b,
    // c]. unique drops only neighbouring duplicates, hence the sort.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // Refused before staging, so that an empty id never gets a retry row from which later calls
    // for this scope would read it back.
    if (!ids.empty() && ids.front().empty())  // sorted: an empty id comes first
        return std::unexpected(GmailError::invalid(std::string(core::gmail::client::kEmptyCollectionIdText)));
    {
        auto conn = QY_TRY(pool.get());
        // Written before the request, so the ids stay owed if the process ends or the call fails
        // before the caller has stored the answer.
        QY_TRY_VOID(retry::stage_ids(*conn, account, scope, ids, clock.now_ms()));
    }

    core::gmail::client::ThreadFetchBatch batch;
    if (!between_groups) {
        batch = client.get_threads_with_failures(ids, MessageFormat::Metadata);
    } else {
        // With kFetchGroup at 50, 120 ids go out as 0-49, 50-99 and 100-119, and between_groups
        // runs twice, before the second and the third group.
        for (std::size_t start = 0; start < ids.size(); start += kFetchGroup) {
            // Stopping here discards the groups already fetched and counts no failure. The staged
            // rows remain, so the next call for the scope asks for all of these ids again.
            if (start > 0 && !between_groups())
                return std::unexpected(GmailError::not_dispatched("request cancelled"));
            const std::vector<std::string> group(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                                 ids.begin() + static_cast<std::ptrdiff_t>(
                                                                   std::min(ids.size(), start + kFetchGroup)));
            auto part = client.get_threads_with_failures(group, MessageFormat::Metadata);
            for (auto& t : part.threads) batch.threads.push_back(std::move(t));
            // Has to be read before the loop below moves the failures out of the part.
            const bool limited = !part.failures.empty() && part.failures.front().error.is_rate_limited();
            for (auto& f : part.failures) batch.failures.push_back(std::move(f));
            // If the second of three groups in a run of 120 ids hits the limit, ids 100-119 are
            // added as 20 undispatched failures. They end up owed without an attempt being counted
            // against them.
            if (limited) {
                // As within one call: the rest is deferred, never asked for.
                for (std::size_t i = start + group.size(); i < ids.size(); ++i)
                    batch.failures.push_back(
                        {ids[i], GmailError::not_dispatched(sentence(Sentence::GmailQuotaDeferred))});
                break;
            }
        }
    }

    // A request that never left the machine (the quota stop's deferred
    // ones, no network, a stop) says nothing about its thread: not counted.
    std::vector<const core::gmail::client::ThreadFetchFailure*> failed;
    std::vector<std::string> counted;
    for (const auto& f : batch.failures) {
        // A vanished thread is neither counted nor owed, so its staged row simply goes when the
        // caller settles the scope.
        if (f.error.is_not_found()) continue;
        // Points into batch.failures, which therefore must not grow or be moved from while
        // `failed` is in use.
        failed.push_back(&f);
        if (!f.error.is_not_dispatched()) counted.push_back(f.thread_id);
    }
    // Three deferred ids and nothing else end the call with the first one's error; three deferred
    // ids beside two served threads succeed with three owed. One counted failure is also enough to
    // go on, since its attempt must be recorded.
    if (!failed.empty() && counted.empty() && batch.threads.empty()) return std::unexpected(failed.front()->error);

    MetadataFetch out;
    if (!counted.empty()) {
        // Cannot come back as end(): `counted` is not empty, and each of its ids also has an entry
        // in `failed`. The text of this first failure is recorded for all counted ids.
        const auto first_counted = std::find_if(failed.begin(), failed.end(),
                                                [](const auto* f) { return !f->error.is_not_dispatched(); });
        std::map<std::string, std::int64_t> attempts, given_up_before;
        {
            auto conn = QY_TRY(pool.get());
            QY_TRY_VOID(retry::record_failures(*conn, account, scope, counted, (*first_counted)->error.text(),
                                               clock.now_ms()));
            // Read after record_failures, so the numbers include the failure just seen.
            attempts = QY_TRY(retry::attempts_of(*conn, account, scope, counted));
            given_up_before = QY_TRY(retry::attempts_of(*conn, account, retry::kGivenUpScope, counted));
        }
        // One thread that Gmail keeps failing must not hold its step (and with
        // it the cursor or the history id) for good: at its last count, or at
        // once when it was given up before, it is left out and retried on its
        // own schedule.
        std::vector<std::string> dropped;
        for (const auto& id : counted) {
            // With kGiveUpAttempts at 3, a thread with two earlier failures in the scope is
            // dropped on this one. A thread given up before is dropped even at count 1.
            if (attempts[id] >= kGiveUpAttempts || given_up_before.contains(id)) {
                dropped.push_back(id);
                LOG_WARN("giving up on thread metadata after repeated failures",
                         {{"thread_id", id}, {"attempt", attempts[id]}});
            }
        }
        if (!dropped.empty()) {
            auto conn = QY_TRY(pool.get());
            // Stored apart from the caller's transaction, so the record stands even if storing the
            // threads fails afterwards.
            QY_TRY_VOID(retry::record_given_up(*conn, account, dropped, (*first_counted)->error.text(), clock.now_ms()));
        }
        out.given_up = std::move(dropped);
    }
    // Undispatched failures are owed too. If a fails for the third time, b for the first and c was
    // deferred, given_up is [a] and owed is [b, c].
    for (const auto* f : failed)
        if (std::find(out.given_up.begin(), out.given_up.end(), f->thread_id) == out.given_up.end())
            out.owed.push_back(f->thread_id);
    if (!batch.threads.empty()) {
        std::vector<std::string> served;
        served.reserve(batch.threads.size());
        for (const auto& t : batch.threads) served.push_back(t.id);
        auto conn = QY_TRY(pool.get());
        // Without this, a single later failure would drop a recovered thread at once, because
        // given_up_before would still contain it.
        QY_TRY_VOID(retry::forget_given_up(*conn, account, served));
    }
    for (const auto& f : batch.failures)
        if (f.error.is_not_found()) LOG_INFO("thread disappeared before metadata fetch", {{"thread_id", f.thread_id}});
    for (const auto* f : failed)
        if (!f->error.is_not_dispatched())
            LOG_DEBUG("thread metadata fetch failed", {{"thread_id", f->thread_id}, {"err", log_kind(f->error)}});
    out.threads = std::move(batch.threads);
    out.asked = std::move(ids);
    return out;
}

[[nodiscard]] core::store::Result<void> owe_left_over(core::store::Connection& conn, std::string_view account,
                                                      std::string_view scope, const MetadataFetch& fetch,
                                                      std::int64_t now_ms) {
    // Counts are read before the scope is cleared, or they would be lost. An id that failed twice
    // under a page scope is handed to the history scope with 2, not as a fresh one. Given-up ids
    // are not in `owed` and so are not handed over.
    const auto counts = QY_TRY(retry::attempts_of(conn, account, scope, fetch.owed));
    QY_TRY_VOID(retry::clear_scope(conn, account, scope));
    return retry::owe_in_transaction(conn, account, kHistoryScope, counts, now_ms);
}

[[nodiscard]] Result<std::size_t> sync_initial(const GmailClient& client, const ConnectionPool& pool,
                                               std::string_view account, const Clock& clock) {
    {
        auto conn = QY_TRY(pool.get());
        // Kept on its own, ahead of the Gmail requests, so the account row remains even if a later
        // step fails.
        QY_TRY_VOID(core::store::accounts::upsert_account(*conn, account));
    }
    const auto profile = QY_TRY(client.get_profile());
    // Taken before labels and threads are listed. A change that arrives during the listing is then
    // newer than this id and the next incremental step picks it up; an id read afterwards could
    // skip it.
    const std::int64_t history_id = QY_TRY(parse_history_id(profile.history_id));
    const auto labels = QY_TRY(client.list_labels_with_counts());
    const auto page = QY_TRY(client.list_threads("INBOX", std::nullopt, kPageSize));
    const auto fetched = QY_TRY(
        fetch_thread_metadata_complete(client, pool, account, kInitialInboxScope, listed_ids(page), clock));

    QY_TRY_VOID(store_threads(pool, account, kInitialInboxScope, fetched, clock, [&](Transaction& tx) -> core::store::Result<void> {
        QY_TRY_VOID(core::store::labels::replace_labels_in_transaction(tx.conn(), account, labels));
        // No next token is stored as "", which means fully paged; leaving the row out would mean
        // never paged, and fetch_more would start over.
        QY_TRY_VOID(core::store::set_kv(tx.conn(), cursor_key(account, "INBOX"), page.next_page_token.value_or("")));
        // A stored id is what sends sync_account down the incremental path, so it must not be
        // committed without the inbox threads it builds on.
        return core::store::accounts::set_history_id(tx.conn(), account, history_id, clock.now_ms());
    }));
    return fetched.threads.size();
}

[[nodiscard]] Result<std::size_t> fetch_thread_page(const GmailClient& client, const ConnectionPool& pool,
                                                    std::string_view account, std::string_view label_id,
                                                    const std::optional<std::string>& page_token,
                                                    std::uint32_t page_size, bool only_unknown, const Clock& clock) {
    const auto page = QY_TRY(client.list_threads(label_id, page_token, page_size));
    auto ids = listed_ids(page);
    // "ALL" is a listing without a label filter, so its ids are all fetched, whatever is known
    // locally.
    if (only_unknown && label_id != kAllMail) {
        auto conn = QY_TRY(pool.get());
        // Of 50 listed threads with 48 known, 2 are fetched. Even with none left the steps below
        // still run: the scope may owe ids, and the cursor has to advance.
        ids = QY_TRY(ids_missing_known_label_membership(*conn, account, label_id, ids));
    }
    LOG_INFO("fetching thread metadata", {{"label", label_id}, {"count", ids.size()}});
    const std::string scope = page_scope(label_id);
    const auto fetched = QY_TRY(fetch_thread_metadata_complete(client, pool, account, scope, ids, clock));

    QY_TRY_VOID(store_threads(pool, account, scope, fetched, clock, [&](Transaction& tx) {
        // Commits with the page's threads; if that fails, the old cursor stays and the same page
        // is fetched again.
        return core::store::set_kv(tx.conn(), cursor_key(account, label_id), page.next_page_token.value_or(""));
    }));
    // With only_unknown, a page of 50 threads that were all known still answers 50, so the caller
    // can tell it from an empty listing.
    return only_unknown ? page.threads.size() : fetched.threads.size();
}

[[nodiscard]] Result<std::size_t> fetch_more(const GmailClient& client, const ConnectionPool& pool,
                                             std::string_view account, std::string_view label_id,
                                             bool bootstrap_only, const Clock& clock) {
    std::optional<std::string> cursor;
    {
        auto conn = QY_TRY(pool.get());
        cursor = QY_TRY(core::store::get_kv(*conn, cursor_key(account, label_id)));
    }
    if (bootstrap_only) {
        // Any stored cursor counts as paged, "" included.
        if (cursor) return 0;
        return fetch_thread_page(client, pool, account, label_id, std::nullopt, kPageSize, true, clock);
    }
    if (cursor && cursor->empty()) return 0;  // fully paged
    // An absent cursor is passed on as no token, which asks for the first page.
    return fetch_thread_page(client, pool, account, label_id, cursor, kPageSize, false, clock);
}

namespace {
// The ids, in the given order, that have no thread_labels row for the
// account and label.
[[nodiscard]] core::store::Result<std::vector<std::string>> ids_missing_known_label_membership(
    core::store::Connection& conn, std::string_view account, std::string_view label_id,
    const std::vector<std::string>& thread_ids) {
    std::vector<std::string> missing;
    // Keeps the order and any repeats of the input; the fetch sorts and removes duplicates later.
    for (const auto& id : thread_ids)
        if (!QY_TRY(core::store::memberships::thread_has_label(conn, account, id, label_id))) missing.push_back(id);
    return missing;
}
}  // namespace

}  // namespace core::sync::initial
