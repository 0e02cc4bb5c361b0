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
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

namespace core::sync::coordinator {

// One account's gate: free or held, nothing else.
// Waiters are woken in no particular order.
class Gate {
public:
    // Waits until free and takes it. A stop request ends the wait with
    // false; a gate found free is taken even when a stop was requested.
    bool acquire(std::stop_token stop);
    // Takes it when free; never waits.
    bool try_acquire();
    void release();
    // Held by the caller: when others wait, lets one of them take it and
    // takes it back once free again. False when a stop request ended the
    // wait to take it back (it is then not held).
    bool yield(std::stop_token stop);
    // Threads blocked in acquire right now (a waiter counted here has
    // released the gate's own mutex and sleeps).
    std::size_t waiters() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable_any freed_;
    bool held_ = false;
    std::size_t waiters_ = 0;
};

// Holds one account's gate until destroyed. Move-only; may be moved to and
// destroyed on any thread.
class Guard {
public:
    Guard(Guard&& o) noexcept = default;
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();
    // Gate::yield; on false the guard holds nothing any more.
    bool yield(std::stop_token stop = {});

private:
    friend class AccountSyncCoordinator;
    explicit Guard(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    std::shared_ptr<Gate> gate_;
};

class AccountSyncCoordinator {
public:
    // The account's live gate, or a new free one. Never waits for the gate.
    std::shared_ptr<Gate> mutex_for(std::string_view account);
    // Waits without time-out; a stop request ends the wait with no guard.
    std::optional<Guard> lock(std::string_view account, std::stop_token stop = {});
    // One attempt; none when the account is busy.
    std::optional<Guard> try_lock(std::string_view account);

    // Entries in the registry, dead ones included until the next look-up.
    std::size_t entries() const;

private:
    // Held only for the few map operations of mutex_for. A lock "poisoned"
    // by a holder that failed while holding it cannot occur in C++: a
    // std::mutex has no such state, and its lock_guard releases it on any
    // unwinding, so there is nothing to take over.
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::weak_ptr<Gate>> gates_;
};

}  // namespace core::sync::coordinator
