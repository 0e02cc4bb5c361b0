// Per account and scope, the thread ids a synchronisation step still has to
// fetch: staged before a fetch, recorded with their error when it fails,
// listed on the next attempt and cleared when the step completes.
// Scopes: "initial:INBOX", "page:" + label id, "full:ALL", "history", and
// the given-up memory below.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/mail_db.h"

namespace core::store::sync_retry {

// New ids get attempts 0; an id already staged only moves last_attempt_at.
[[nodiscard]] Result<void> stage_ids(Connection& conn, std::string_view account, std::string_view scope,
                       const std::vector<std::string>& thread_ids, std::int64_t now_ms);
// Replaces the scope's list; ids already staged keep their row (attempts,
// error, first staging), new ones start at 0. A repeated id fails and keeps
// the old list.
[[nodiscard]] Result<void> replace_scope_ids(Connection& conn, std::string_view account, std::string_view scope,
                               const std::vector<std::string>& thread_ids, std::int64_t now_ms);
// attempts + 1 (1 for a new row), last_error and last_attempt_at replaced.
[[nodiscard]] Result<void> record_failures(Connection& conn, std::string_view account, std::string_view scope,
                             const std::vector<std::string>& thread_ids, std::string_view error,
                             std::int64_t now_ms);
// The attempts counted so far for those of the ids staged in the scope.
[[nodiscard]] Result<std::map<std::string, std::int64_t>> attempts_of(Connection& conn, std::string_view account,
                                                                     std::string_view scope,
                                                                     const std::vector<std::string>& thread_ids);
// In staging order, ties by id.
[[nodiscard]] Result<std::vector<std::string>> list_ids(Connection& conn, std::string_view account, std::string_view scope);
[[nodiscard]] Result<void> clear_scope(Connection& conn, std::string_view account, std::string_view scope);
// Every scope of the account but the given-up memory.
[[nodiscard]] Result<void> clear_account(Connection& conn, std::string_view account);

// Inside the caller's transaction, like the three below: the ids go on
// being owed in the scope with at least the given failure counts (a row
// already there keeps the larger count and its first staging).
[[nodiscard]] Result<void> owe_in_transaction(Connection& conn, std::string_view account, std::string_view scope,
                                              const std::map<std::string, std::int64_t>& attempts,
                                              std::int64_t now_ms);
// Deletes those rows of the scope; rows staged meanwhile for other ids stay.
[[nodiscard]] Result<void> forget_ids_in_transaction(Connection& conn, std::string_view account,
                                                     std::string_view scope,
                                                     const std::vector<std::string>& thread_ids);
// Every (scope, thread id) the account owes with its count, the given-up
// memory left out.
struct Owed {
    std::string scope;
    std::string thread_id;
    std::int64_t attempts = 0;
};
[[nodiscard]] Result<std::vector<Owed>> owed_rows(Connection& conn, std::string_view account);
[[nodiscard]] Result<void> forget_rows_in_transaction(Connection& conn, std::string_view account,
                                                      const std::vector<Owed>& rows);

// Unlike the writes above, inside the caller's transaction: stages the ids
// not yet staged in the scope (attempts 0, staging and attempt times 0) and
// leaves staged ones as they are; nothing for an account no longer stored.
[[nodiscard]] Result<void> stage_new_ids_in_transaction(Connection& conn, std::string_view account,
                                                        std::string_view scope,
                                                        const std::vector<std::string>& thread_ids);

// Threads given up after repeated failures, in a scope of their own that no
// synchronisation clears: the incremental synchronisation tries each again
// on its own growing schedule (due_given_up), a thread found there is given
// up again at its next failure in any scope, and a fetch that serves it
// forgets it.
inline constexpr std::string_view kGivenUpScope = "given-up";
// Notes the threads as given up with the failure's text.
[[nodiscard]] Result<void> record_given_up(Connection& conn, std::string_view account,
                                           const std::vector<std::string>& thread_ids, std::string_view error,
                                           std::int64_t now_ms);
// The given-up threads whose next try has come: one given up n times is
// tried again kGivenUpRetryFirstMs * 2^(n-1) after its last try, never more
// than kGivenUpRetryMaxMs later. In the order of their last try.
inline constexpr std::int64_t kGivenUpRetryFirstMs = 5 * 60'000;
inline constexpr std::int64_t kGivenUpRetryMaxMs = 60 * 60'000;
[[nodiscard]] Result<std::vector<std::string>> due_given_up(Connection& conn, std::string_view account,
                                                            std::int64_t now_ms);
// Forgets those of the threads that were given up.
[[nodiscard]] Result<void> forget_given_up(Connection& conn, std::string_view account,
                                           const std::vector<std::string>& thread_ids);

}  // namespace core::store::sync_retry
