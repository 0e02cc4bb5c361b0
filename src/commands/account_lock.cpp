// The opening of the account commands: the lock, then the session and client.
#include "commands/account_lock.h"
#include "commands/account_lock_internal.h"

#include <unordered_map>

#include "commands/error_text.h"
#include "commands/pools.h"
#include "core/thread_safety.h"

namespace commands {
namespace {

// The waiting tasks, counted per account.
struct Waiters {
    // One mutex covers both counts, so checking the bounds and adding a waiter form a single step.
    core::Mutex mutex;
    // Holds only accounts with at least one waiter; entries are erased at zero, so the map does
    // not grow with every account ever seen.
    std::unordered_map<std::string, std::size_t> per_account QY_GUARDED_BY(mutex);
    // Equals the sum of the per-account counts, since both change together under the mutex.
    std::size_t total QY_GUARDED_BY(mutex) = 0;
};
Waiters& waiters() {
    static Waiters w;
    return w;
}

// Counts one waiting task while it lives; `taken` false when a bound is met.
class WaitSlot {
public:
    WaitSlot(std::string_view account, LockWait wait) : account_(account) {
        auto& w = waiters();
        core::Lock lock(w.mutex);
        auto& n = w.per_account[account_];
        // Only a Bounded wait can be refused, but other waits are counted too and so use up room
        // under both bounds.
        if (wait == LockWait::Bounded && (n >= kAccountLockWaiters || w.total >= kLockWaiters)) {
            // A zero count here means the total bound was met by other accounts; the look-up above
            // has just inserted this entry, so it is removed again.
            if (n == 0) w.per_account.erase(account_);
            return;
        }
        ++n;
        ++w.total;
        taken_ = true;
    }
    ~WaitSlot() {
        // A refused slot added nothing, so it must take nothing away.
        if (!taken_) return;
        auto& w = waiters();
        core::Lock lock(w.mutex);
        --w.total;
        if (auto it = w.per_account.find(account_); it != w.per_account.end() && --it->second == 0)
            w.per_account.erase(it);
    }
    // A copy would take the same waiter off the counts twice.
    WaitSlot(const WaitSlot&) = delete;
    WaitSlot& operator=(const WaitSlot&) = delete;
    bool taken() const { return taken_; }

private:
    std::string account_;
    bool taken_ = false;
};

}  // namespace

std::size_t lock_waiters() {
    auto& w = waiters();
    core::Lock lock(w.mutex);
    return w.total;
}

std::size_t lock_waiters(std::string_view account) {
    auto& w = waiters();
    core::Lock lock(w.mutex);
    // Uses find, not operator[], so that asking leaves no zero entry behind.
    auto it = w.per_account.find(std::string(account));
    return it == w.per_account.end() ? 0 : it->second;
}

[[nodiscard]] std::expected<core::sync::coordinator::Guard, std::string> lock_account(const state::AppState& state,
                                                                                    std::stop_token stop,
                                                                                    std::string_view account,
                                                                                    std::string_view stopped_text,
                                                                                    LockWait wait) {
    // A free account is locked at once without a slot, so the waiter bounds apply only when this
    // attempt fails.
    if (auto free = state.sync_coordinator->try_lock(account)) return std::move(*free);
    // Lives until the function returns, so the task stays counted for the whole wait below,
    // however it ends.
    WaitSlot slot(account, wait);
    if (!slot.taken()) return std::unexpected(std::string(kBusyText));
    auto guard = state.sync_coordinator->lock(account, std::move(stop));
    if (!guard) return std::unexpected(std::string(stopped_text));  // shutting down
    return std::move(*guard);
}

[[nodiscard]] Outcome<OpenedAccount> open_account(const state::AppState& state,
                                                                     std::stop_token stop, std::string_view account,
                                                                     std::string_view stopped_text) {
    // The session is looked up only once the lock is held. `stop` is passed as a copy because the
    // client options need it again.
    auto guard = lock_account(state, stop, account, stopped_text);
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto session = state.session(account);
    if (!session) return std::unexpected(Failure(std::move(session.error())));
    // The guard moves into the result, so the lock stays with the client that works under it.
    return OpenedAccount{std::move(*guard), core::gmail::client::GmailClient(state.http, std::move(*session),
                                                                             state.gmail_options(stop))};
}

}  // namespace commands
