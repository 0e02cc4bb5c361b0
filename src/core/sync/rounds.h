// The scheduled synchronisation rounds (the active account, or every other
// account with one warm-up step each), the eviction of old bodies that
// precedes them, the active account's warm-up and the prefetch of the
// newest inbox bodies that follows it. Every change is announced through a
// callback the moment it has committed, while the account's lock is held.
//
// Locks: a round only tries each account's lock and leaves a busy account;
// the active warm-up and the prefetch wait for it (a stop request ends the
// wait). No pooled connection is held across a Gmail request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/store/accounts.h"
#include "core/store/mail_db.h"
#include "core/sync/coordinator.h"
#include "core/sync/history.h"
#include "core/sync/scheduler.h"
#include "core/sync/warmup.h"

namespace core::sync::history {

using core::sync::coordinator::AccountSyncCoordinator;
using core::sync::scheduler::SessionFactory;

// The result of one round, in the order found and sent.
struct ScheduledSyncResult {
    std::vector<NewMail> new_mail;
    std::vector<AccountSyncChange> changes;
    bool offline = false;    // Gmail could not be reached (the stored state when nothing was attempted)
    bool run_again = false;  // the active account's lock was busy
    bool attempted = false;  // some account's synchronisation was tried
};

// Called with each change as it arises; never fails.
using ChangeCallback = std::function<void(const AccountSyncChange&)>;
using AccountSelector = std::function<bool(const core::store::accounts::Account&)>;

// Bodies older than this (ms) are evicted unless their thread is in the
// inbox or starred.
inline constexpr std::int64_t kBodyRetentionMs = 7'776'000'000;

// The accounts marked active, without the warm-up step.
[[nodiscard]] core::store::Result<ScheduledSyncResult> sync_active_account(
    const core::store::ConnectionPool& pool, AccountSyncCoordinator& locks, const SessionFactory& sessions,
    const ChangeCallback& on_change, const Clock& clock = system_clock());
// Every other account, each with one warm-up step.
[[nodiscard]] core::store::Result<ScheduledSyncResult> sync_inactive_accounts(
    const core::store::ConnectionPool& pool, AccountSyncCoordinator& locks, const SessionFactory& sessions,
    const ChangeCallback& on_change, const Clock& clock = system_clock());

// The first account (by id) marked active; none without one.
[[nodiscard]] core::store::Result<std::optional<std::string>> first_active_account(
    const core::store::ConnectionPool& pool);

// One warm-up step of the first active account under its lock (waited
// for). Answers whether the warm-up is deferred by the quota; a step that
// changed the mailbox is announced (invalidate_all) after the lock is
// released. No active account, or none signed in: not deferred.
[[nodiscard]] Result<bool> warmup_active_account(const core::store::ConnectionPool& pool,
                                                 AccountSyncCoordinator& locks, const SessionFactory& sessions,
                                                 const ChangeCallback& on_change,
                                                 const Clock& clock = system_clock(), std::stop_token stop = {});

}  // namespace core::sync::history

namespace core::sync::thread {

inline constexpr std::int64_t kPrefetchCandidates = 30;
inline constexpr std::size_t kPrefetchFetches = 3;
inline constexpr std::chrono::milliseconds kPrefetchPause{1'000};

// Full bodies of up to `fetch_limit` of the `candidate_limit` newest inbox
// threads that lack one, each under the account's lock (waited for), one
// second apart, each after a check of the quota back-off. Authorisation,
// quota, network, not-sent and 403 failures end it with the error; others
// are logged per thread. A stop request ends it quietly.
[[nodiscard]] std::expected<void, initial::SyncError> prefetch_recent_inbox(
    const core::gmail::client::GmailClient& client, const core::store::ConnectionPool& pool,
    coordinator::AccountSyncCoordinator& locks, std::string_view account, const std::filesystem::path& cache_root,
    std::int64_t candidate_limit, std::size_t fetch_limit, const Clock& clock = system_clock(),
    std::stop_token stop = {});

}  // namespace core::sync::thread
