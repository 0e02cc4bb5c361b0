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
// and nobody holds two accounts at once. The user comes first: a command
// waiting for an account is served at the next release or hand-over ahead of
// the background work waiting for it, and a background try fails while
// anyone waits.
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

// Who is waiting: a command the user started goes before background work.
enum class Priority { User, Background };

// One account's gate: free or held. A freed gate goes to a waiting user
// command before any background waiter; a yield lets every waiter that was
// waiting when it began have its turn (users first) before the yielding
// holder takes the gate back.
class Gate {
public:
    // Waits until free (and, for a background waiter, no user command
    // waits) and takes it. A stop request ends the wait with false; a gate
    // found free is taken even when a stop was requested.
    bool acquire(std::stop_token stop, Priority priority = Priority::User);
    // Takes it when free and nobody waits for it; never waits.
    bool try_acquire();
    void release();
    // Held by the caller: when others wait, lets each of them take it in
    // turn and takes it back once they all had it and it is free again.
    // False when a stop request ended the wait to take it back (it is then
    // not held).
    bool yield(std::stop_token stop);
    // Threads blocked waiting for the gate right now (a waiter counted here
    // has released the gate's own mutex and sleeps).
    std::size_t waiters() const;

private:
    // Waits for the gate's turn and takes it (false on a stop request).
    bool wait_for_turn(core::Lock& lock, std::stop_token stop, Priority priority) QY_REQUIRES(mutex_);

    mutable core::Mutex mutex_;
    std::condition_variable_any freed_;
    bool held_ QY_GUARDED_BY(mutex_) = false;
    std::uint64_t next_ticket_ QY_GUARDED_BY(mutex_) = 0;
    // The tickets of the waiters, by priority.
    std::set<std::uint64_t> users_ QY_GUARDED_BY(mutex_);
    std::set<std::uint64_t> background_ QY_GUARDED_BY(mutex_);
};

// Holds one account's gate until destroyed. Move-only; may be moved to and
// destroyed on any thread.
class Guard {
public:
    Guard(Guard&& o) noexcept : gate_(std::move(o.gate_)) {}
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();
    // Gate::yield; on false the guard holds nothing any more.
    bool yield(std::stop_token stop = {});
    // The yield to call between the short steps of a long run; the guard
    // stays where it is while it is in use.
    std::function<bool()> yielder(std::stop_token stop = {});

private:
    friend class AccountSyncCoordinator;
    explicit Guard(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    void let_go();
    std::shared_ptr<Gate> gate_;
};

class AccountSyncCoordinator {
public:
    // The account's live gate, or a new free one. Never waits for the gate.
    std::shared_ptr<Gate> mutex_for(std::string_view account);
    // Waits without time-out; a stop request ends the wait with no guard.
    // Background work waits behind every user command.
    std::optional<Guard> lock(std::string_view account, std::stop_token stop = {},
                              Priority priority = Priority::User);
    // One attempt; none when the account is held or anyone waits for it.
    std::optional<Guard> try_lock(std::string_view account);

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
