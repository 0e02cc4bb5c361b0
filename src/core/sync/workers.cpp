// The background workers, their timers and triggers, and one pass of each.
#include "core/sync/workers.h"
#include "core/sync/workers_internal.h"

#include <limits>

#include "core/json.h"
#include "core/store/mail_db.h"
#include "core/sync/sync_error.h"
#include "logging/logging.h"

namespace core::sync::workers {

constexpr std::string_view kLogTarget = "larkspur_lib::workers";

// ---- sessions and settings ----

scheduler::SessionFactory session_factory(const Context& ctx, std::stop_token stop, bool retry_in_call) {
    // The options are copied for each factory, so setting the clock, the stop token and the retry
    // mode leaves ctx.gmail as it was. Whatever it held in those three fields is replaced.
    auto options = ctx.gmail;
    options.clock = ctx.clock;
    options.stop = std::move(stop);
    options.retry_in_call = retry_in_call;
    return scheduler::make_session_factory(ctx.session, ctx.http, std::move(options));
}

namespace {
// An optional "+" and ASCII digits only, fitting 64 bits, from 15 to 600;
// anything else (also an absent value) is none.
std::optional<std::uint64_t> parse_interval(std::string_view text) {
    // Only one sign is dropped: "+60" reads as 60, "+" is then empty and refused, and "++60" fails
    // in the loop at its second sign.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, because unsigned overflow would wrap silently and
        // could land inside the accepted range. With value 1844674407370955161 a digit 5 still
        // passes and gives the 64-bit maximum; a digit 6 lowers the bound to 1844674407370955160
        // and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (value < 15 || value > 600) return std::nullopt;
    return value;
}
}  // namespace

std::uint64_t sync_every_secs(const core::store::ConnectionPool& pool) {
    auto conn = pool.get();
    if (!conn) return kDefaultIntervalSecs;
    auto stored = core::store::get_kv(**conn, "sync:interval");
    // Two layers are tested: the read itself may have failed, or it succeeded and found no entry.
    if (!stored || !*stored) return kDefaultIntervalSecs;
    return parse_interval(**stored).value_or(kDefaultIntervalSecs);
}

// ---- passes ----

bool publish_scheduled_sync_result(const Context& ctx, ScheduledSyncResult result) {
    if (ctx.emit && result.attempted)
        if (auto sent = ctx.emit("net-offline", result.offline ? "true" : "false"); !sent)
            LOG_WARN("net-offline event", {{"emit_error", log_kind(sent.error())}});
    // Called for a round that tried no account and for an empty list too, so the callback must
    // accept both.
    if (ctx.notify_new_mail) ctx.notify_new_mail(result.new_mail);
    return result.run_again;
}

namespace {

void announce_completed(const Context& ctx, const std::vector<scheduler::CompletedOp>& completed) {
    if (!ctx.emit) return;
    // A failed send is logged and the loop goes on, so one lost event does not hold back those of
    // the other completed operations.
    for (const auto& op : completed) {
        core::json::OrderedJson payload = {{"account", op.account}, {"opId", op.op_id}};
        if (auto sent = ctx.emit("op-completed", payload.dump()); !sent)
            LOG_WARN("op-completed event", {{"emit_error", log_kind(sent.error())}});
    }
}

void publish_network(const Context& ctx, bool offline) {
    if (ctx.publish_network_state) ctx.publish_network_state(offline);
}

}  // namespace

bool RepeatedWarning::due(std::string_view kind, SteadyTime now, std::int64_t& repeats) {
    // For a pass failing every second with one kind: logged at 0 s, counted from 1 s to 299 s,
    // logged again at 300 s with repeats 299.
    if (active_ && kind == kind_ && now - logged_ < kRepeatedWarningEvery) {
        ++unlogged_;
        return false;
    }
    // Read before the reset below. A new kind, or the first failure after cleared(), reports 0:
    // active_ guards both tests, so the old kind and count left behind by cleared() have no
    // effect.
    repeats = active_ && kind == kind_ ? unlogged_ : 0;
    active_ = true;
    kind_ = std::string(kind);
    logged_ = now;
    unlogged_ = 0;
    return true;
}

namespace {
void warn_failed_pass(const Context& ctx, RepeatedWarning* warnings, std::string_view message, std::string_view kind) {
    std::int64_t repeats = 0;
    if (warnings && !warnings->due(kind, ctx.clock->steady_now(), repeats)) return;
    if (repeats > 0) LOG_WARN(message, {{"err", kind}, {"repeats", repeats}});
    else LOG_WARN(message, {{"err", kind}});
}
}  // namespace

void run_outbox_cycle(const Context& ctx, std::stop_token stop) { run_outbox_cycle(ctx, OutboxPass{stop, stop}); }

void run_outbox_cycle(const Context& ctx, const OutboxPass& pass) {
    const std::int64_t now = ctx.clock->now_ms();
    // The clients listen to pass.transfers while drain_due gets pass.stop. A stop requested on the
    // second alone therefore does not abort a request already in flight.
    const auto factory = session_factory(ctx, pass.transfers, false);
    const auto on_failed = scheduler::make_on_failed(ctx.emit, ctx.failure_keys);
    auto report = scheduler::drain_due(ctx.pool, *ctx.locks, now, factory, on_failed, pass.stop);
    if (!report) {
        warn_failed_pass(ctx, pass.warnings, "op worker", log_kind(report.error().error));
        // Those did reach Gmail; the page still hears of them.
        announce_completed(ctx, report.error().before.completed);
        return;
    }
    if (pass.warnings) pass.warnings->cleared();
    announce_completed(ctx, report->completed);
    // Reached only by a pass that did not fail; a failed one announces its completions but leaves
    // the network state alone.
    if (report->attempted) publish_network(ctx, report->offline);
}

void run_draft_cycle(const Context& ctx, std::stop_token stop, RepeatedWarning* warnings) {
    auto report =
        scheduler::sync_dirty_drafts(ctx.pool, *ctx.locks, session_factory(ctx, stop, false), *ctx.clock);
    if (!report) {
        warn_failed_pass(ctx, warnings, "draft worker", log_kind(report.error()));
        return;
    }
    if (warnings) warnings->cleared();
    if (report->attempted) publish_network(ctx, report->offline);
}

core::store::Result<ScheduledSyncResult> run_active_scheduled_sync(const Context& ctx, std::stop_token stop) {
    return history::sync_active_account(ctx.pool, *ctx.locks, session_factory(ctx, stop), ctx.emit_threads_changed,
                                        *ctx.clock);
}

namespace {
[[nodiscard]] core::store::Result<ScheduledSyncResult> run_inactive_scheduled_sync(const Context& ctx,
                                                                                  std::stop_token stop) {
    return history::sync_inactive_accounts(ctx.pool, *ctx.locks, session_factory(ctx, stop),
                                           ctx.emit_threads_changed, *ctx.clock);
}
}  // namespace

void run_active_warmup(const Context& ctx, std::stop_token stop) {
    // Built with the default retry_in_call, unlike the outbox and draft factories. The warm-up
    // step and the body prefetch below share this factory and its stop token.
    const auto factory = session_factory(ctx, stop);
    auto deferred =
        history::warmup_active_account(ctx.pool, *ctx.locks, factory, ctx.emit_threads_changed, *ctx.clock, stop);
    if (!deferred) {
        LOG_WARN("active account mailbox warmup", {{"err", log_kind(deferred.error())}});
        return;
    }
    // A deferred step also skips the prefetch, which would send more requests while the account's
    // quota back-off runs.
    if (*deferred || stop.stop_requested()) return;

    // The active account is looked up afresh after the warm-up step. A failed lookup, no account,
    // no cache directory or no client ends the pass without a log line, since the prefetch is
    // optional work.
    const auto first = history::first_active_account(ctx.pool);
    if (!first || !*first || !ctx.cache_dir) return;
    const auto& active = *first;
    auto cache = ctx.cache_dir();
    if (!cache) return;
    auto client = factory(*active);
    if (!client) return;

    auto fetched = thread::prefetch_recent_inbox(*client, ctx.pool, *ctx.locks, *active, *cache,
                                                 thread::kPrefetchCandidates, thread::kPrefetchFetches, *ctx.clock,
                                                 stop);
    if (!fetched) {
        // A quota refusal met by the prefetch goes into the same back-off as the warm-up's own, so
        // it holds back later warm-up steps as well. The prefetch error is logged below whether or
        // not recording it worked.
        if (auto stored = history::persist_warmup_backoff_for_error(ctx.pool, *active, fetched.error(),
                                                                     ctx.clock->now_ms());
            !stored)
            LOG_WARN("failed to persist body prefetch backoff",
                     {{"account", *active}, {"backoff_err", log_kind(stored.error())}});
        LOG_WARN("active account body prefetch", {{"account", *active}, {"err", log_kind(fetched.error())}});
    }
}

// ---- timer ----

PeriodicTimer::PeriodicTimer(const Clock& clock, std::chrono::milliseconds period)
    : clock_(clock), period_(period), start_(clock.steady_now()), next_(start_) {}

bool PeriodicTimer::tick(std::stop_token stop) {
    if (!clock_.sleep_until(next_, stop)) return false;
    // The next boundary strictly after now: ticks missed by a long pass
    // are not made up.
    const auto elapsed = clock_.steady_now() - start_;
    // With a 1000 ms period and a pass ending 3400 ms after the start, this gives 3 + 1 = 4 and
    // the next tick is at 4000 ms. Exactly on 3000 ms it also gives 4, so a boundary never fires
    // twice.
    const auto periods = elapsed / period_ + 1;
    // Counted from start_ and not from now, so late wake-ups do not add up to a drift.
    next_ = start_ + periods * period_;
    // A stop requested just as the sleep ran out must still read as a stop, or the caller would
    // begin one more pass.
    return !stop.stop_requested();
}

// ---- trigger ----

Trigger::Sender Trigger::sender(const std::shared_ptr<Trigger>& t) {
    {
        core::Lock lock(t->mutex_);
        // Counted before the Sender exists. A receiver that runs while the count is still 0 ends
        // at once, so senders must be created before their receiver starts.
        ++t->senders_;
    }
    return Sender(t);
}

Trigger::Sender::~Sender() {
    // A moved-from Sender holds null and is skipped, so each counted sender is subtracted once,
    // however often it was moved.
    if (!t_) return;
    {
        core::Lock lock(t_->mutex_);
        --t_->senders_;
    }
    // The receiver's wait also ends on a sender count of 0, so it has to be woken to notice that
    // the last one has gone.
    t_->cv_.notify_all();
}

void Trigger::Sender::send() const {
    {
        core::Lock lock(t_->mutex_);
        // Several sends before the next receive merge into one message; the send that set the flag
        // does the notifying.
        if (t_->pending_) return;
        t_->pending_ = true;
    }
    t_->cv_.notify_all();
}

bool Trigger::receive(std::stop_token stop) {
    core::Lock lock(mutex_);
    ++waiting_;
    const bool got = cv_.wait(lock.native(), stop, [&]() QY_REQUIRES(mutex_) { return pending_ || senders_ == 0; });
    --waiting_;
    // A message still pending when the last sender goes is delivered first; the call after it
    // answers false. On a stop the message is left in the channel.
    if (!got || !pending_ || stop.stop_requested()) return false;
    pending_ = false;
    return true;
}

int Trigger::waiting() const {
    core::Lock lock(mutex_);
    // With a message pending, a receiver still counted in waiting_ is about to wake, so it is not
    // reported as blocked.
    return pending_ ? 0 : waiting_;
}

bool Trigger::pending() const {
    core::Lock lock(mutex_);
    return pending_;
}

// ---- workers ----

Workers::Workers(Context ctx)
    : ctx_(std::move(ctx)), active_sync_(Trigger::make()), warmup_(Trigger::make()) {}

std::unique_ptr<Workers> Workers::start(Context ctx) {
    std::unique_ptr<Workers> w(new Workers(std::move(ctx)));
    // Threads start only once the object is at its final heap address, because their bodies keep
    // references to its members.
    w->spawn();
    return w;
}

// Uses no grace, so an outbox request in flight is aborted at once. The join must finish before
// the members the threads refer to are destroyed.
Workers::~Workers() { stop(); }

int Workers::waiting_on_triggers_for_testing() const { return active_sync_->waiting() + warmup_->waiting(); }

namespace {

// The clock of the two synchronisation workers: a check every second, a
// firing once sync_every_secs have passed since the last one (or the
// start), measured from firing to firing; the setting is read at each tick.
template <class F>
void on_interval(const Context& ctx, std::stop_token stop, F fire) {
    const Clock& clock = *ctx.clock;
    auto last = clock.steady_now();
    PeriodicTimer timer(clock, kSyncCheckPeriod);
    // Takes the immediate first tick, so checks begin one period after the start.
    if (!timer.tick(stop)) return;
    while (timer.tick(stop)) {
        const std::chrono::seconds interval(sync_every_secs(ctx.pool));
        const auto now = clock.steady_now();
        if (now - last < interval) continue;
        // Set before fire(), so the time a round takes counts towards the interval: after a 90 s
        // round with a 60 s setting, the next tick fires again.
        last = now;
        fire();
    }
}

}  // namespace

template <class F>
void Workers::launch(F body) {
    // Raised on the starting thread, so running() already counts a worker whose thread has not
    // begun.
    running_.fetch_add(1);
    threads_.emplace_back([this, body = std::move(body)]() mutable {
        body();
        running_.fetch_sub(1);
    });
}

void Workers::spawn() {
    const Context& ctx = ctx_;
    const Clock& clock = *ctx.clock;
    const std::stop_token stop = stop_.get_token();
    // Both channels exist before the second worker starts; each sender is
    // created here and moved into the one worker that owns it.
    auto active_sender = Trigger::sender(active_sync_);
    auto kickoff_sender = Trigger::sender(warmup_);
    // The warm-up channel has two senders. The kick-off's goes after its single message, and this
    // one keeps the channel open for as long as the round worker lives.
    auto round_sender = Trigger::sender(warmup_);

    // The outbox's requests are aborted apart from the rest: a stop may let
    // the operation on the wire finish (stop()).
    launch([this, &ctx, &clock, stop, transfers = transfers_.get_token()] {
        RepeatedWarning warnings;
        PeriodicTimer timer(clock, kOutboxPeriod);
        // The immediate first tick is consumed here, which puts the first pass one period after
        // the start.
        if (timer.tick(stop))
            while (timer.tick(stop)) run_outbox_cycle(ctx, OutboxPass{stop, transfers, &warnings});
        // Reached however the loops end, so the grace wait in stop() can finish early.
        outbox_ended_.request_stop();
    });

    launch([&clock, stop, sender = std::move(kickoff_sender)] {
        if (clock.sleep_for(kWarmupKickoff, stop)) sender.send();
    });

    // Holds the only sender of active_sync_, so the end of this worker also ends the round
    // worker's receive.
    launch([&ctx, stop, sender = std::move(active_sender)] { on_interval(ctx, stop, [&] { sender.send(); }); });

    launch([&ctx, &clock, stop, trigger = active_sync_, sender = std::move(round_sender)] {
        while (trigger->receive(stop)) {
            for (;;) {
                bool again = false;
                auto round = run_active_scheduled_sync(ctx, stop);
                if (round) again = publish_scheduled_sync_result(ctx, std::move(*round));
                else LOG_WARN("active account incremental sync", {{"err", log_kind(round.error())}});
                // A failed round leaves again false and waits for the next trigger. Timer messages
                // arriving during a long burst merge into one.
                if (!again || !clock.sleep_for(kRunAgainPause, stop)) break;
            }
            if (stop.stop_requested()) return;
            // Sent after failed rounds too, so the warm-up follows each burst of rounds and never
            // depends on its success.
            sender.send();
        }
    });

    launch([&ctx, stop, trigger = warmup_] {
        while (trigger->receive(stop)) run_active_warmup(ctx, stop);
    });

    launch([&ctx, stop] {
        // Rounds run on the timer's own thread, and run_again is dropped: the inactive accounts
        // wait for the next interval.
        on_interval(ctx, stop, [&] {
            auto round = run_inactive_scheduled_sync(ctx, stop);
            if (round) (void)publish_scheduled_sync_result(ctx, std::move(*round));
            else LOG_WARN("inactive account incremental sync", {{"err", log_kind(round.error())}});
        });
    });

    launch([&ctx, &clock, stop] {
        RepeatedWarning warnings;
        PeriodicTimer timer(clock, kDraftPeriod);
        if (!timer.tick(stop)) return;
        while (timer.tick(stop)) run_draft_cycle(ctx, stop, &warnings);
    });
}

// The order matters: no new work first, then the optional grace, which ends early when the outbox
// worker does, then the abort, then the join. Joining before the abort would wait for a transfer
// nobody had told to end.
void Workers::stop(std::chrono::milliseconds outbox_grace) {
    stop_.request_stop();
    // The outbox starts nothing more; what it has on the wire may finish.
    if (outbox_grace > std::chrono::milliseconds::zero() && !threads_.empty())
        (void)ctx_.clock->sleep_until(ctx_.clock->steady_now() + outbox_grace, outbox_ended_.get_token());
    transfers_.request_stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    // An empty list makes a second call skip both the grace wait and the joins.
    threads_.clear();
}

}  // namespace core::sync::workers
