// One pass of each background worker and the interval setting, which the
// workers' tests (and the desktop notification test) run directly instead of
// through the threads.
#pragma once

#include "core/sync/workers.h"

namespace core::sync::workers {

// ---- the interval setting ----

inline constexpr std::uint64_t kDefaultIntervalSecs = 60;
// "sync:interval" as parsed, or 60 (no connection, store error, no entry,
// an unusable value).
std::uint64_t sync_every_secs(const core::store::ConnectionPool& pool);

// ---- one pass of each worker ----

// "net-offline" with the result's flag when the round tried an account,
// then the new mail; answers run_again. A round that tried none learnt
// nothing: the state it read at its start may already be stale (another
// worker's request failed meanwhile), so it says nothing.
bool publish_scheduled_sync_result(const Context& ctx, ScheduledSyncResult result);

// A failure that comes back on every pass (a full disk refuses the outbox's
// writes every second) is logged when it first comes and whenever its kind
// changes, then once per kRepeatedWarningEvery with the number of passes it
// failed meanwhile; a pass that succeeds starts afresh. One worker's own.
inline constexpr std::chrono::minutes kRepeatedWarningEvery{5};
class RepeatedWarning {
public:
    // Whether this failure is logged now; `repeats` (when it is) the
    // failed passes left unlogged since the last line.
    bool due(std::string_view kind, SteadyTime now, std::int64_t& repeats);
    void cleared() { active_ = false; }

private:
    bool active_ = false;
    std::string kind_;
    SteadyTime logged_{};
    std::int64_t unlogged_ = 0;
};

// One outbox pass: `stop` ends it before its next operation; `transfers`
// aborts the requests in flight (a pass given one token stops both at once).
struct OutboxPass {
    std::stop_token stop;
    std::stop_token transfers;
    RepeatedWarning* warnings = nullptr;  // none: every failure is logged
};

// One outbox cycle: "op-completed" per completion (also those a failed cycle
// reached), then the network state when Gmail was used.
void run_outbox_cycle(const Context& ctx, std::stop_token stop = {});
void run_outbox_cycle(const Context& ctx, const OutboxPass& pass);

// One draft-upload cycle; the network state when Gmail was used.
void run_draft_cycle(const Context& ctx, std::stop_token stop = {}, RepeatedWarning* warnings = nullptr);
// The active account's round.
[[nodiscard]] core::store::Result<ScheduledSyncResult> run_active_scheduled_sync(const Context& ctx,
                                                                                       std::stop_token stop = {});

// The active account's warm-up step, then (unless deferred) the prefetch
// of up to three inbox bodies.
void run_active_warmup(const Context& ctx, std::stop_token stop = {});

}  // namespace core::sync::workers
