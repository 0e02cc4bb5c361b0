// The first synchronisation of an account and the paging of its labels, with
// the all-or-nothing thread metadata fetch that every synchronisation shares
// and the error type of every synchronisation step.
//
// Every step blocks the calling thread, and its caller holds the account's
// synchronisation lock (coordinator.h) for the whole call. Each store step
// takes a pooled connection for one statement or transaction and gives it
// back before the next Gmail request; no connection is held while Gmail
// answers. Write transactions begin "BEGIN IMMEDIATE".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/gmail/client.h"
#include "core/gmail/error.h"
#include "core/records/types.h"
#include "core/store/error.h"
#include "core/store/mail_db.h"
#include "core/store/pool.h"
#include "core/sync/sync_error.h"

namespace core::sync::initial {

using core::gmail::client::GmailClient;
using core::gmail::error::GmailError;
using core::store::ConnectionPool;
using core::store::StoreError;

template <class T>
using Result = std::expected<T, SyncError>;

// Retry scopes: the synchronisation that still owes a thread.
inline constexpr std::string_view kInitialInboxScope = "initial:INBOX";
inline constexpr std::string_view kFullScope = "full:ALL";
inline constexpr std::string_view kHistoryScope = "history";

// Threads per page of sync_initial and fetch_more.
inline constexpr std::uint32_t kPageSize = 50;
// The label that stands for all mail: listed without a label filter.
inline constexpr std::string_view kAllMail = "ALL";

// A thread whose metadata fetch keeps failing, for any reason, is given up
// once its failures in the scope reach this count: it no longer holds its
// step, and the incremental synchronisation tries it again on its own
// schedule (core::store::sync_retry::due_given_up).
inline constexpr std::int64_t kGiveUpAttempts = 3;
// Thread ids fetched between two hand-overs of the account lock.
inline constexpr std::size_t kFetchGroup = 50;

// A Gmail history id: an optional sign, then decimal digits only, within the
// signed 64-bit range. Anything else is InvalidHistoryId with the text.
[[nodiscard]] Result<std::int64_t> parse_history_id(std::string_view text);

// "cursor:" + account + ":" + label id: the key of the label's paging state
// (absent: never paged; "": fully paged; else the next page token).
std::string cursor_key(std::string_view account, std::string_view label_id);

// What one metadata fetch brought.
struct MetadataFetch {
    std::vector<core::records::types::Thread> threads;  // served, in no particular order
    // Failed for now, not given up: the caller goes on owing them (owe_left_over).
    std::vector<std::string> owed;
    // Given up by this call (a warning each): left out like vanished threads.
    std::vector<std::string> given_up;
    // Every id the call asked for: the requested ones and the scope's owed ones.
    std::vector<std::string> asked;
};

// The metadata of every requested thread plus every id the scope still owes,
// each fetched once. The ids are staged in the scope before the request and
// every failure but a request that never left the machine is counted
// against its thread (attempts, last_error). One thread never holds the
// others: what arrived is returned and what failed is owed, except a thread
// that reached kGiveUpAttempts in the scope or was given up before, which
// is given up. Threads that vanished on Gmail (404) are left out with an
// info line each; a fetch that serves a given-up thread forgets it. The call
// fails only when nothing arrived and nothing reached Gmail (offline, not
// dispatched): then nothing is counted. With `between_groups` the ids are
// fetched in groups of kFetchGroup and it runs before every group but the
// first (a caller lets other work of the account in there); false from it
// ends the call as not dispatched. The caller stores the result and settles
// the scope (owe_left_over) in its own write transaction.
[[nodiscard]] Result<MetadataFetch> fetch_thread_metadata_complete(const GmailClient& client,
                                                                   const ConnectionPool& pool, std::string_view account,
                                                                   std::string_view scope,
                                                                   const std::vector<std::string>& thread_ids,
                                                                   const Clock& clock = system_clock(),
                                                                   const std::function<bool()>& between_groups = {});

// In the caller's write transaction after a fetch of `scope` (not the
// history): the scope is done, and its owed ids are owed to the history
// scope with their counts, so the next incremental step fetches them.
[[nodiscard]] core::store::Result<void> owe_left_over(core::store::Connection& conn, std::string_view account,
                                                      std::string_view scope, const MetadataFetch& fetch,
                                                      std::int64_t now_ms);

// The first synchronisation: account row, profile history id, labels with
// counts, the first 50 inbox threads, the inbox cursor and the history id,
// all stored in one transaction (the account row and the retry rows
// commit on their own). Returns the number of threads stored.
[[nodiscard]] Result<std::size_t> sync_initial(const GmailClient& client, const ConnectionPool& pool,
                                               std::string_view account, const Clock& clock = system_clock());

// One page of a label stored with its new cursor. With only_unknown (not
// for "ALL") threads already carrying the label locally are not fetched,
// and the count is the number of threads listed on the page; otherwise it
// is the number fetched and stored.
[[nodiscard]] Result<std::size_t> fetch_thread_page(const GmailClient& client, const ConnectionPool& pool,
                                                    std::string_view account, std::string_view label_id,
                                                    const std::optional<std::string>& page_token,
                                                    std::uint32_t page_size, bool only_unknown,
                                                    const Clock& clock = system_clock());

// The next page of a label as its stored cursor says: bootstrap_only pages
// only a label never paged (first page, only unknown threads); otherwise no
// cursor pages from the start, "" answers 0, a token continues from it.
// Answers 0 without a Gmail request when there is nothing to fetch.
[[nodiscard]] Result<std::size_t> fetch_more(const GmailClient& client, const ConnectionPool& pool,
                                             std::string_view account, std::string_view label_id,
                                             bool bootstrap_only, const Clock& clock = system_clock());

}  // namespace core::sync::initial
