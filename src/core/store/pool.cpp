// Pool mechanics: a free list under one mutex, expiry by lifetime and idle
// time, validation on check-out and a reaper thread on the injected clock.
#include "core/store/pool.h"

#include <condition_variable>
#include <algorithm>
#include <deque>
#include <thread>

#include "core/thread_safety.h"

namespace core::store {
namespace {
[[nodiscard]] std::expected<std::int64_t, StoreError> busy_timeout_ms(Connection& conn) {
    auto st = conn.prepare("PRAGMA busy_timeout");
    if (!st) return std::unexpected(st.error());
    if (auto row = st->one(); !row) return std::unexpected(row.error());
    return st->int64(0);
}
}  // namespace

struct PooledConnection::Slot {
    SteadyTime created;
    SteadyTime last_used;
};

struct ConnectionPool::Impl {
    std::string path;
    Setup setup;
    PoolOptions options;

    mutable core::Mutex mutex;
    mutable std::condition_variable freed;
    std::size_t waiting QY_GUARDED_BY(mutex) = 0;
    struct Idle {
        std::unique_ptr<Connection> conn;
        std::shared_ptr<PooledConnection::Slot> slot;
    };
    std::deque<Idle> idle QY_GUARDED_BY(mutex);
    std::size_t total QY_GUARDED_BY(mutex) = 0;  // idle + checked out + being opened
    // The write turns of the pool's connections; set once by build, before
    // the pool is shared (none when the set-up leaves no busy time-out).
    std::shared_ptr<WriteTurns> turns;
    // Declared last, so it is stopped and joined before anything it uses goes.
    std::jthread reaper;

    [[nodiscard]] std::expected<Idle, StoreError> open_one() const {
        auto c = Connection::open(path, options.open_flags);
        if (!c) return std::unexpected(PoolError{c.error().text()});
        auto conn = std::make_unique<Connection>(std::move(*c));
        if (setup) {
            if (auto r = setup(*conn); !r) return std::unexpected(PoolError{r.error().text()});
        }
        if (turns) conn->share_write_turns(turns);
        auto now = options.clock->steady_now();
        return Idle{std::move(conn), std::make_shared<PooledConnection::Slot>(PooledConnection::Slot{now, now})};
    }

    bool expired(const PooledConnection::Slot& s, SteadyTime now) const {
        return now - s.created >= options.max_lifetime || now - s.last_used >= options.idle_timeout;
    }

    static bool valid(Connection& c) {
        if (c.in_transaction()) return false;
        auto st = c.prepare("SELECT 1");
        return st && st->step().value_or(false);
    }

    // Closes expired idle connections and opens replacements outside the lock.
    void reap() {
        std::size_t missing = 0;
        {
            core::Lock lock(mutex);
            auto now = options.clock->steady_now();
            for (auto it = idle.begin(); it != idle.end();) {
                if (expired(*it->slot, now)) {
                    it = idle.erase(it);
                    --total;
                } else {
                    ++it;
                }
            }
            missing = options.max_size - total;
            total += missing;
        }
        for (std::size_t i = 0; i < missing; ++i) {
            auto fresh = open_one();
            core::Lock lock(mutex);
            if (fresh) {
                idle.push_front(std::move(*fresh));  // cold: taken after the warm ones
                freed.notify_one();
            } else {
                --total;
            }
        }
    }

    void give_back(std::unique_ptr<Connection> c, std::shared_ptr<PooledConnection::Slot> slot) {
        if (c->in_transaction()) (void)c->exec("ROLLBACK");
        core::Lock lock(mutex);
        slot->last_used = options.clock->steady_now();
        idle.push_back(Idle{std::move(c), std::move(slot)});
        freed.notify_one();
    }
};

PooledConnection::PooledConnection(std::shared_ptr<void> pool, std::unique_ptr<Connection> c, std::shared_ptr<Slot> slot)
    : pool_(std::move(pool)), conn_(std::move(c)), slot_(std::move(slot)) {}

PooledConnection::~PooledConnection() {
    if (!conn_) return;
    auto impl = std::static_pointer_cast<ConnectionPool::Impl>(pool_);
    impl->give_back(std::move(conn_), std::move(slot_));
}

[[nodiscard]] std::expected<ConnectionPool, StoreError> ConnectionPool::build(std::string path, Setup setup, PoolOptions options) {
    auto impl = std::make_shared<Impl>();
    impl->path = std::move(path);
    impl->setup = std::move(setup);
    impl->options = options;
    for (std::size_t i = 0; i < options.max_size; ++i) {
        auto c = impl->open_one();
        if (!c) return std::unexpected(c.error());
        if (i == 0) {
            // The busy time-out the set-up gave becomes the turns' own.
            const auto ms = busy_timeout_ms(*c->conn);
            if (!ms) return std::unexpected(ms.error());
            if (*ms > 0) {
                impl->turns = std::make_shared<WriteTurns>(std::chrono::milliseconds(*ms));
                c->conn->share_write_turns(impl->turns);
            }
        }
        core::Lock lock(impl->mutex);  // not shared yet; taken for the analysis
        impl->idle.push_back(std::move(*c));
        ++impl->total;
    }
    // The reaper never owns the pool: the pool's destruction stops and joins it.
    Impl* raw = impl.get();
    impl->reaper = std::jthread([raw](std::stop_token stop) {
        const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(raw->options.reap_interval);
        while (raw->options.clock->sleep_for(interval, stop)) raw->reap();
    });
    ConnectionPool pool;
    pool.impl_ = std::move(impl);
    return pool;
}

[[nodiscard]] std::expected<PooledConnection, StoreError> ConnectionPool::get() const {
    auto& p = *impl_;
    const Clock& clock = *p.options.clock;
    auto deadline = clock.steady_now() + p.options.checkout_timeout;
    core::Lock lock(p.mutex);
    while (true) {
        while (!p.idle.empty()) {
            // The connection given back last: its page cache is the warm one,
            // and a reader that follows its own write keeps that cache
            // (after another connection's write SQLite drops it whole).
            Impl::Idle item = std::move(p.idle.back());
            p.idle.pop_back();
            // Checked outside the lock (the check runs a query), and replaced
            // there too, so others can proceed.
            lock.unlock();
            if (p.expired(*item.slot, p.options.clock->steady_now()) || !Impl::valid(*item.conn)) {
                item.conn.reset();
                auto fresh = p.open_one();
                if (!fresh) {
                    lock.lock();
                    --p.total;
                    continue;
                }
                item = std::move(*fresh);
            }
            return PooledConnection(impl_, std::move(item.conn), std::move(item.slot));
        }
        if (p.total < p.options.max_size) {
            ++p.total;
            lock.unlock();
            auto fresh = p.open_one();
            lock.lock();
            if (!fresh) {
                --p.total;
                return std::unexpected(fresh.error());
            }
            return PooledConnection(impl_, std::move(fresh->conn), std::move(fresh->slot));
        }
        // Waits in short slices so an injected clock decides the deadline.
        auto now = clock.steady_now();
        if (now >= deadline) return std::unexpected(PoolError{"timed out waiting for connection"});
        auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50));
        ++p.waiting;
        p.freed.wait_for(lock.native(), slice);
        --p.waiting;
    }
}

std::size_t ConnectionPool::idle_count_for_testing() const {
    core::Lock lock(impl_->mutex);
    return impl_->idle.size();
}

std::size_t ConnectionPool::waiting_count_for_testing() const {
    core::Lock lock(impl_->mutex);
    return impl_->waiting;
}

const std::string& ConnectionPool::path() const { return impl_->path; }

}  // namespace core::store
