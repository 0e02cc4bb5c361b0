// The per-account synchronisation lock. Every step that talks to Gmail for
// one account and then writes that account's mailbox holds its account's
// gate, so two such steps of one account never overlap, while steps of
// different accounts run side by side. One coordinator per process, owned by
// the application state and created empty.
//
// The registry holds only weak references: a gate lives as long as a holder,
// a waiter or a guard keeps it, and dead entries are pruned on every look-up.
// The gate is a one-permit semaphore rather than a std::mutex, because a
// guard may be released on another thread than the one that took it.
// The lock is not re-entrant: a holder never asks for its own account again,
// and nobody holds two accounts at once.
// Thread-safety: safe for concurrent use.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/thread_safety.h"

namespace core::sync::coordinator {

// One account's gate: free or held. Waiters are woken in no particular
// order, but a yield lets every waiter that was waiting when it began have
// its turn before the yielding holder takes the gate back.
class Gate {
public:
    // Waits until free and takes it. A stop request ends the wait with
    // false; a gate found free is taken even when a stop was requested.
    bool acquire(std::stop_token stop);
    // Takes it when free; never waits.
    bool try_acquire();
    // Takes it when free; when its holder hands it over between short steps
    // (set_handing_over), waits for the next hand-over like acquire; else
    // false at once.
    bool acquire_at_hand_over(std::stop_token stop);
    void release();
    // The holder will yield between its steps: acquire_at_hand_over waits
    // for it instead of giving up. Cleared when that holder releases.
    void set_handing_over(bool on);
    // Held by the caller: when others wait, lets each of them take it in
    // turn and takes it back once they all had it and it is free again.
    // False when a stop request ended the wait to take it back (it is then
    // not held).
    bool yield(std::stop_token stop);
    // Threads blocked waiting for the gate right now (a waiter counted here
    // has released the gate's own mutex and sleeps).
    std::size_t waiters() const;

private:
    // Waits until the gate is free and takes it (false on a stop request).
    bool wait_for_turn(core::Lock& lock, std::stop_token stop) QY_REQUIRES(mutex_);

    mutable core::Mutex mutex_;
    std::condition_variable_any freed_;
    bool held_ QY_GUARDED_BY(mutex_) = false;
    bool handing_over_ QY_GUARDED_BY(mutex_) = false;
    std::uint64_t next_ticket_ QY_GUARDED_BY(mutex_) = 0;
    std::set<std::uint64_t> waiting_ QY_GUARDED_BY(mutex_);  // the tickets of the waiters
};

// Holds one account's gate until destroyed. Move-only; may be moved to and
// destroyed on any thread.
class Guard {
public:
    Guard(Guard&& o) noexcept : gate_(std::move(o.gate_)), handing_over_(std::exchange(o.handing_over_, false)) {}
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();
    // Gate::yield; on false the guard holds nothing any more.
    bool yield(std::stop_token stop = {});
    // For a long run of short steps: marks the gate as handed over between
    // them (Gate::set_handing_over, until this guard lets go) and returns
    // the yield to call between steps. The guard stays where it is while
    // the yield is in use.
    std::function<bool()> yielder(std::stop_token stop = {});

private:
    friend class AccountSyncCoordinator;
    explicit Guard(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    void let_go();
    std::shared_ptr<Gate> gate_;
    bool handing_over_ = false;
};

class AccountSyncCoordinator {
public:
    // The account's live gate, or a new free one. Never waits for the gate.
    std::shared_ptr<Gate> mutex_for(std::string_view account);
    // Waits without time-out; a stop request ends the wait with no guard.
    std::optional<Guard> lock(std::string_view account, std::stop_token stop = {});
    // One attempt; none when the account is busy.
    std::optional<Guard> try_lock(std::string_view account);
    // Free: taken. Held by a long run that hands it over between its steps:
    // taken at its next hand-over (a stop request ends the wait with none).
    // Held by anything else: none at once, as try_lock.
    std::optional<Guard> lock_at_hand_over(std::string_view account, std::stop_token stop = {});

    // Entries in the registry, dead ones included until the next look-up.
    std::size_t entries() const;

private:
    // Held only for the few map operations of mutex_for. A lock "poisoned"
    // by a holder that failed while holding it cannot occur in C++: a
    // std::mutex has no such state, and its lock_guard releases it on any
    // unwinding, so there is nothing to take over.
    mutable core::Mutex mutex_;
    std::unordered_map<std::string, std::weak_ptr<Gate>> gates_ QY_GUARDED_BY(mutex_);
};

}  // namespace core::sync::coordinator
