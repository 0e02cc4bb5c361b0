// Persistence of queued mailbox operations (the outbox rows of op_queue):
// insertion with de-duplication, dispatch states, failure back-off and the
// unread-delta bookkeeping the label counts read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/mail_db.h"

namespace core::store::queue {

// Dispatch states.
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kDispatching = "dispatching";
inline constexpr std::string_view kSent = "sent";
inline constexpr std::string_view kUnknown = "unknown";
inline constexpr std::string_view kReconciled = "reconciled";
// A row that has ended without reaching Gmail (or, for a label operation,
// perhaps partly): shown as failed until the user retries or discards it.
// It is not open: it holds back no later operation.
inline constexpr std::string_view kFailed = "failed";


// One op_queue row, fields in column order.
struct QueueRow {
    std::int64_t id = 0;
    std::string account_id;
    std::string kind;
    std::string payload;
    std::int64_t created_at = 0;
    std::int64_t attempts = 0;
    std::optional<std::string> last_error;
    std::optional<std::int64_t> undo_until;
    std::string dispatch_state;
    std::optional<std::string> dedupe_key;
    std::optional<std::string> remote_id;
    std::int64_t next_attempt_at = 0;
    std::optional<std::string> undo_payload;
    bool may_have_remote_effect = false;
    std::string unread_delta;
    std::string unread_delta_verified_threads;
    bool unread_delta_initialized = false;

    bool operator==(const QueueRow&) const = default;
};

struct NewRow {
    std::string account_id;
    std::string kind;
    std::string payload;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> undo_until;
    std::optional<std::string> dedupe_key;
    std::optional<std::string> undo_payload;
    // The unread-delta columns as the row is born; their defaults ('{}',
    // '[]', 0) when absent. Given at insert, a large payload is written once
    // instead of being rewritten by a later update of the same row.
    struct UnreadDeltaState {
        std::string delta_json;
        std::vector<std::string> verified_threads;
        bool initialized = false;
    };
    std::optional<UnreadDeltaState> unread_delta = std::nullopt;
};

struct Inserted {
    std::int64_t id = 0;
    bool inserted = false;  // false: a row with the same dedupe key already existed
};

[[nodiscard]] Result<Inserted> insert(Connection& conn, const NewRow& row);
[[nodiscard]] Result<std::optional<QueueRow>> get(Connection& conn, std::int64_t id);
// 'pending' rows past next_attempt_at and past their undo window, all accounts.
[[nodiscard]] Result<std::vector<QueueRow>> list_due(Connection& conn, std::int64_t now_ms);
// The account's rows in any state but 'sent', 'reconciled' and 'failed'.
[[nodiscard]] Result<std::vector<QueueRow>> list_open(Connection& conn, std::string_view account);
// The account's open rows older than `before_id` whose payload may name
// one of `thread_ids`, ascending id: every row whose "thread_ids" holds one
// of them, and possibly others (the caller parses each payload). The rows
// an operation on those threads could overlap.
[[nodiscard]] Result<std::vector<QueueRow>> list_open_sharing_threads(Connection& conn, std::string_view account,
                                                                      std::int64_t before_id,
                                                                      const std::vector<std::string>& thread_ids);
[[nodiscard]] Result<std::vector<QueueRow>> list_by_state(Connection& conn, std::string_view state,
                                            std::optional<std::int64_t> due_ms = std::nullopt);
// Only a row still 'pending' goes; a claimed one stays (false).
[[nodiscard]] Result<bool> delete_pending(Connection& conn, std::int64_t id);
// Only a row still in `state` goes.
[[nodiscard]] Result<bool> delete_in_state(Connection& conn, std::int64_t id, std::string_view state);
[[nodiscard]] Result<bool> has_dedupe_key(Connection& conn, std::string_view account, std::string_view dedupe_key);
// Deletes the account's 'failed' row under the dedupe key, and its
// key-value entry: a send the user settles through its draft (edited, sent
// again, deleted). True when there was one. Runs inside the caller's
// transaction.
[[nodiscard]] Result<bool> delete_failed(Connection& conn, std::string_view account, std::string_view dedupe_key);
// Makes every 'pending' and 'unknown' row due at once.
[[nodiscard]] Result<std::int64_t> wake_retryable(Connection& conn);
// Start-up: rows left 'dispatching' become 'unknown' (sends) or 'pending'.
[[nodiscard]] Result<std::int64_t> recover_dispatching(Connection& conn, std::int64_t now_ms);
// The row's undo snapshot text, while the row is pending; the number of rows
// changed (0 or 1).
[[nodiscard]] Result<std::int64_t> set_pending_undo_payload(Connection& conn, std::int64_t id,
                                                            std::string_view undo_payload);
// The row's unread delta untrusted until the next rebase: not initialised,
// no thread verified (the delta itself is kept).
[[nodiscard]] Result<void> mark_unread_delta_untrusted(Connection& conn, std::int64_t id);
[[nodiscard]] Result<void> update_unread_delta_state(Connection& conn, std::int64_t id, std::string_view unread_delta_json,
                                       const std::vector<std::string>& verified_threads, bool initialized);
// How a failed dispatch weighs on its row.
struct Failure {
    // The row ends as 'failed' instead of going back to 'pending'.
    bool final = false;
    // The failure adds to the row's attempts and its back-off grows; one
    // not counted (nothing could be sent: no network, a local cool-down)
    // leaves both as they were.
    bool counted = true;
    // The next attempt waits at least this long (a wait Gmail named, the
    // pace of retries while offline).
    std::int64_t at_least_ms = 0;
};

// Records a failed dispatch and schedules the next attempt; returns the
// row's attempt count afterwards. A label change that ends has its threads
// staged for the next incremental synchronisation (scope "history"). Runs
// in a "BEGIN IMMEDIATE" transaction of its own (not inside the caller's).
[[nodiscard]] Result<std::int64_t> fail(Connection& conn, std::int64_t id, std::string_view error_text, std::int64_t now_ms,
                          bool may_have_remote_effect, Failure how = {});

// Key-value entry: when the send of that row became unknown (Unix ms as
// decimal text); its search schedule counts from there.
std::string unknown_since_key(std::int64_t op_id);

// The page is told of a failed operation from this many attempts on (an
// unknown send at once).
inline constexpr std::int64_t kReportedAttempts = 5;

// A retry asked for by the user: a 'pending' or 'unknown' row gets a fresh
// back-off (attempts 0, no error) and is due at once; its state stays. A
// 'failed' row goes back to 'pending' the same way: a send is transmitted
// again, once. Other states and unknown ids change nothing.
[[nodiscard]] Result<void> retry_now(Connection& conn, std::int64_t id);
// The account's newest failure the page reports: a 'pending' row with an
// error and kReportedAttempts attempts, or an 'unknown' or 'failed' row with
// an error; highest id.
[[nodiscard]] Result<std::optional<QueueRow>> newest_reported_failure(Connection& conn, std::string_view account);

}  // namespace core::store::queue
