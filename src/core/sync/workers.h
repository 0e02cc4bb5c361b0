// The seven background workers that keep the outbox and the mailboxes
// moving without user action, each a std::jthread: the outbox every second,
// the warm-up kick-off 5 s after start, the active account's timer and its
// round worker, the warm-up worker, the inactive accounts' worker and the
// draft upload every 30 s. Every sleep and timer reads the context's clock;
// the only signals between workers are two capacity-one triggers.
//
// The workers reach the rest of the application only through a Context:
// the store, the locks, the HTTP client, the clock, the cache directory,
// the session lookup and the shell's functions that tell the page. The
// shell builds one from its state and handle; tests build a recording one.
//
// Stopping: stop() requests stop and joins. The stop token reaches every
// wait: the clock's sleeps, the triggers, the lock waits, the limiter and
// back-off waits of the Gmail clients, and the transfers in flight (the
// HTTP client aborts them). A store transaction is never cut short.
// Thread-safety: start and stop from one thread; the run_ functions may be
// called from any thread, one of a kind at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/desktop_error.h"
#include "core/gmail/client.h"
#include "core/http/client.h"
#include "core/store/pool.h"
#include "core/sync/coordinator.h"
#include "core/sync/rounds.h"
#include "core/sync/scheduler.h"
#include "core/thread_safety.h"

namespace core::sync::workers {

using history::ScheduledSyncResult;

struct Context {
    core::store::ConnectionPool pool;
    std::shared_ptr<coordinator::AccountSyncCoordinator> locks;
    std::shared_ptr<core::http::Client> http;
    const Clock* clock = &system_clock();
    // The application cache directory (the attachment cache's root).
    std::function<std::expected<std::filesystem::path, core::DesktopError>()> cache_dir;
    scheduler::SessionLookup session;
    // Hosts, clock and reachability report of every Gmail client; the stop
    // token is the workers'.
    core::gmail::client::ClientOptions gmail;
    // Sends one event to the window "main" without waiting.
    scheduler::EmitMain emit;
    // "threads:changed" with the dock badge first.
    history::ChangeCallback emit_threads_changed;
    // Stores the network state (waking retryable operations when it comes
    // back) and sends "net-offline".
    std::function<void(bool offline)> publish_network_state;
    // The dock badge and, unless switched off, the new-mail notifications.
    std::function<void(const std::vector<history::NewMail>&)> notify_new_mail;
    // The keys "op-failed" carries after a queued operation's failure text.
    scheduler::FailureKeys failure_keys;
};

// A factory of Gmail clients over the looked-up sessions whose waits and
// transfers end on `stop`. `retry_in_call` false: each request is tried
// once (the outbox and the draft upload, whose own schedules retry without
// holding the account's lock while they wait).
scheduler::SessionFactory session_factory(const Context& ctx, std::stop_token stop, bool retry_in_call = true);

// ---- timers and triggers ----

// Ticks on the period boundaries counted from its creation; the first tick
// is at once. A pass that outlasts periods skips the missed ticks.
class PeriodicTimer {
public:
    PeriodicTimer(const Clock& clock, std::chrono::milliseconds period);
    // Waits for the next tick; false on a stop request.
    bool tick(std::stop_token stop);

private:
    const Clock& clock_;
    std::chrono::milliseconds period_;
    SteadyTime start_;
    SteadyTime next_;
};

// A channel of capacity one whose messages carry nothing.
class Trigger {
public:
    // Held by each sender; the last one gone (with the channel empty) ends
    // the receiver.
    class Sender {
    public:
        Sender(Sender&& o) noexcept : t_(std::exchange(o.t_, nullptr)) {}
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;
        Sender& operator=(Sender&&) = delete;
        ~Sender();
        // A message when the channel is empty; dropped otherwise. Never waits.
        void send() const;

    private:
        friend class Trigger;
        explicit Sender(std::shared_ptr<Trigger> t) : t_(std::move(t)) {}
        std::shared_ptr<Trigger> t_;
    };

    static std::shared_ptr<Trigger> make() { return std::shared_ptr<Trigger>(new Trigger()); }
    static Sender sender(const std::shared_ptr<Trigger>& t);

    // Waits for a message and takes it; false when the channel is empty and
    // every sender gone, or on a stop request.
    bool receive(std::stop_token stop);
    // Receivers waiting on an empty channel right now.
    int waiting() const;
    bool pending() const;

private:
    Trigger() = default;
    mutable core::Mutex mutex_;
    std::condition_variable_any cv_;
    bool pending_ QY_GUARDED_BY(mutex_) = false;
    int senders_ QY_GUARDED_BY(mutex_) = 0;
    int waiting_ QY_GUARDED_BY(mutex_) = 0;
};

// ---- the workers ----

inline constexpr std::chrono::milliseconds kOutboxPeriod{1'000};
inline constexpr std::chrono::milliseconds kDraftPeriod{30'000};
inline constexpr std::chrono::milliseconds kSyncCheckPeriod{1'000};
inline constexpr std::chrono::milliseconds kWarmupKickoff{5'000};
inline constexpr std::chrono::milliseconds kRunAgainPause{1'000};

class Workers {
public:
    // Starts the seven workers.
    static std::unique_ptr<Workers> start(Context ctx);
    ~Workers();  // stop()
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Requests stop and joins every worker. The outbox starts no further
    // operation, but the one on the wire (a send) may finish its requests
    // for up to `outbox_grace` on the context's clock before they are
    // aborted. Idempotent.
    void stop(std::chrono::milliseconds outbox_grace = std::chrono::milliseconds::zero());

    // Workers blocked on one of the two triggers right now (for tests that
    // move a fake clock only while every worker waits).
    int waiting_on_triggers_for_testing() const;
    // Workers that have not ended yet (the kick-off ends after its message).
    int running() const { return running_.load(); }

private:
    explicit Workers(Context ctx);
    void spawn();
    template <class F>
    void launch(F body);

    Context ctx_;
    std::stop_source stop_;
    std::stop_source transfers_;     // the outbox's requests in flight
    std::stop_source outbox_ended_;  // requested as the outbox worker ends
    std::shared_ptr<Trigger> active_sync_;
    std::shared_ptr<Trigger> warmup_;
    std::atomic<int> running_{0};
    std::vector<std::jthread> threads_;
};

}  // namespace core::sync::workers
