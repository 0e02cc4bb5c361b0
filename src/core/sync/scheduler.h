// The outbox: one cycle delivers the due queued operations to Gmail, one row
// after another, settles sends whose outcome is unknown by searching the
// sent mail for their Message-ID, and removes the drafts of sent mail. Every
// send is transmitted at most once: once its outcome is uncertain it is only
// ever searched for. Also the pieces the cycles share with the draft upload:
// the report of a cycle, the session factory and the failure callback, plain
// callables so the cycles run without the application shell.
//
// Locks: a row's account lock is only tried (a busy account waits for the
// next cycle) and held for that row's whole turn, across its requests, its
// recording and its clean-up. A pooled connection is taken for one store
// step and given back before the next Gmail request.
// Thread-safety: one cycle at a time (the op worker awaits each); commands
// may change rows meanwhile, and every write that races with them is
// guarded by the row's state.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/auth/error.h"
#include "core/auth/session.h"
#include "core/clock.h"
#include "core/desktop_error.h"
#include "core/gmail/client.h"
#include "core/http/client.h"
#include "core/store/mail_db.h"
#include "core/store/queue.h"
#include "core/sync/coordinator.h"
#include "core/records/queue.h"

namespace core::sync::scheduler {

using core::Clock;
using core::system_clock;
using core::gmail::client::GmailClient;
using core::gmail::error::GmailError;
using core::store::ConnectionPool;
using core::store::queue::QueueRow;
using core::sync::coordinator::AccountSyncCoordinator;

// ---- Report and callbacks ----------------------------------------------

// An operation to announce with "op-completed".
struct CompletedOp {
    std::string account;
    std::int64_t op_id = 0;
    bool operator==(const CompletedOp&) const = default;
};

// The result of one outbox or draft-upload cycle; starts empty.
struct DrainReport {
    std::vector<CompletedOp> completed;  // in the order recorded
    bool attempted = false;              // Gmail was used, or about to be
    bool offline = false;                // a request failed with Transport or NotDispatched
    bool operator==(const DrainReport&) const = default;
};

// A cycle ended by a store or pool error: the error, and the report as far
// as the cycle got. The operations in `before.completed` did reach Gmail and
// are still announced; the flags are not published (the cycle is cut short).
struct DrainError {
    core::store::StoreError error;
    DrainReport before;
    std::string text() const { return error.text(); }
};
using DrainResult = std::expected<DrainReport, DrainError>;

// Account id -> that account's Gmail client, or the session lookup's error
// (AuthError::not_signed_in without a session).
using SessionFactory = std::function<std::expected<GmailClient, core::auth::AuthError>(std::string_view account)>;
// Tells the page that a queued operation failed; never fails.
using OnFailed = std::function<void(std::string_view account, std::int64_t op_id, std::string_view error)>;

// Account id -> its signed-in session, or the lookup's error.
using SessionLookup = std::function<
    std::expected<std::shared_ptr<const core::auth::AccountSession>, core::auth::AuthError>(std::string_view)>;
// A factory building each client over the looked-up session and the shared
// HTTP client. Building a client cannot fail.
SessionFactory make_session_factory(SessionLookup lookup, std::shared_ptr<core::http::Client> http,
                                    core::gmail::client::ClientOptions options = {});

// Sends one event with its compact JSON payload to the window "main".
using EmitMain =
    std::function<std::expected<void, core::DesktopError>(std::string_view event, std::string payload_json)>;
inline constexpr std::string_view kOpFailedEvent = "op-failed";
// The keys and values the page decides on, after a failure's text, from the
// text the row keeps (its kind, how it is shown).
using FailureKeys = std::function<std::vector<std::pair<std::string, std::string>>(std::string_view error)>;
// Sends "op-failed" {"account","opId","error"}, then the keys of `keys_of`
// when set; a failed send is logged as the warning "op-failed event" (field
// emit_error) and dropped.
OnFailed make_on_failed(EmitMain emit, FailureKeys keys_of = {});

// ---- Texts --------------------------------------------------------------

inline constexpr std::string_view kDeferringText = "deferring queued operation while sync is in progress";
inline constexpr std::string_view kWaitingForKeyringText = "deferring queued operation until the keyring gives its token";

// ---- Delays (ms) ----------------------------------------------------------

inline constexpr std::int64_t kUnknownFirstCheckMs = 30'000;  // after a send became unknown
inline constexpr std::int64_t kAnnounceAfterAttempts = 5;     // op-failed and op-completed from here
// A row that failed this often ends as failed; one Gmail refuses for good
// ends at its first such answer. A failure for lack of network (nothing
// sent, or the connection lost) is not counted; Gmail asking to slow down
// (429, 503, a quota) is counted and paced but never ends the row.
inline constexpr std::int64_t kMaxAttempts = 16;
// While offline a row is tried again this often (at least), its back-off
// left where it was; the first step that reaches Gmail again makes every
// waiting row due at once (wake_retryable).
inline constexpr std::int64_t kOfflineRetryMs = 120'000;

// Something whose outcome is uncertain (a send, a draft creation) is
// searched for at growing intervals after it became uncertain: 30 s, then
// 1, 2, 5, 10 and 30 minutes apart, then hourly, for kSearchWindowMs.
inline constexpr std::int64_t kSearchWindowMs = 24LL * 3'600'000;
// A send's window is shorter: Gmail lists a message it accepted in the sent
// search within a minute or two, so a send still not found half an hour
// after it became unknown never arrived (six searches by then). It ends
// "not delivered", its draft kept and a new send offered.
inline constexpr std::int64_t kUnknownSendWindowMs = 30LL * 60'000;
// The first search time of that schedule later than `now`, never past the
// window's end (the last search is at its end).
std::int64_t next_search_at(std::int64_t since, std::int64_t now, std::int64_t window = kSearchWindowMs);

// The same growing schedule for an item whose requests keep failing (a
// draft upload, the deletion of a Gmail draft copy), kept in the key-value
// table as "since,next" or "since,next,generation": since when it fails,
// when it is tried next, and for a draft the generation that failed (a
// newer save is tried at once).
struct Backoff {
    std::int64_t since = 0;
    std::int64_t next = 0;
    std::optional<std::int64_t> generation;
};
// An unreadable entry reads as none.
[[nodiscard]] core::store::Result<std::optional<Backoff>> read_backoff(core::store::Connection& conn,
                                                                       std::string_view key);
[[nodiscard]] core::store::Result<void> write_backoff(core::store::Connection& conn, std::string_view key,
                                                      const Backoff& backoff);
// The entry after one more failure at `now`: its first failure starts it.
Backoff backoff_after_failure(const std::optional<Backoff>& before, std::int64_t now,
                              std::optional<std::int64_t> generation = std::nullopt);

// ---- The cycle ------------------------------------------------------------

// One outbox cycle at `now` (Unix ms, read once by the caller): re-check the
// due unknown sends, finish the sent rows, then dispatch the due rows. The
// account's lock is only tried: an account that is busy, or that a user
// command is waiting for, is left for the next cycle, so one account's long
// step never holds up another account's rows.
// A stop starts no further row; the one already sent may still finish.
[[nodiscard]] DrainResult drain_due(const ConnectionPool& pool, AccountSyncCoordinator& locks, std::int64_t now,
                                    const SessionFactory& session_factory, const OnFailed& on_failed,
                                    std::stop_token stop = {});

// A store step's error; the cycle ends with it.
using StepResult = core::store::Result<void>;

// ---- The draft upload ------------------------------------------------------

// One draft-upload cycle: the Gmail copies of discarded drafts deleted, the
// creations of uncertain outcome reconciled, then every dirty draft created
// or updated in Gmail. Each creation is journalled before it is sent and
// sent once. `completed` stays empty; a store error discards the report.
// A creation Gmail still holds no draft of at the end of the search window
// is made again (once, journalled the same way). An upload or a deletion
// that keeps failing (other than for lack of network) is tried on the
// growing schedule; a draft saved since is tried at once. A draft Gmail
// refuses for its thread (400) goes up once more without it and no longer
// names it. `attempted` is set only when a request goes out.
[[nodiscard]] core::store::Result<DrainReport> sync_dirty_drafts(const ConnectionPool& pool,
                                                                 AccountSyncCoordinator& locks,
                                                                 const SessionFactory& session_factory,
                                                                 const Clock& clock = system_clock());
// Key of the search schedule of a draft's uncertain creation: "since,next".
std::string creation_check_key(std::string_view account, std::string_view local_id);
// Key of the back-off of a draft whose uploads fail.
std::string upload_backoff_key(std::string_view account, std::string_view local_id);
// Key of the back-off of a discarded draft whose Gmail copy cannot be deleted.
std::string discard_backoff_key(std::string_view account, std::string_view local_id);

}  // namespace core::sync::scheduler
