// A thread-safe pool of SQLite connections on one database file. A handle is
// cheap to copy; copies share one pool. Connections are checked out for one
// step (a statement or a transaction) and come back when the guard dies.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/store/db.h"

namespace core::store {

struct PoolOptions {
    std::size_t max_size = 8;
    std::chrono::milliseconds checkout_timeout{30'000};
    std::chrono::milliseconds max_lifetime{1'800'000};
    std::chrono::milliseconds idle_timeout{600'000};
    std::chrono::milliseconds reap_interval{30'000};
    int open_flags = Connection::kDefaultFlags;
    const Clock* clock = &system_clock();  // must outlive the pool
};

class ConnectionPool;

// A checked-out connection; returns itself to the pool when destroyed.
class PooledConnection {
public:
    PooledConnection(PooledConnection&&) noexcept = default;
    PooledConnection& operator=(PooledConnection&&) noexcept = default;
    ~PooledConnection();

    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }
    Connection& get() const { return *conn_; }

    struct Slot;

private:
    friend class ConnectionPool;
    PooledConnection(std::shared_ptr<void> pool, std::unique_ptr<Connection> c, std::shared_ptr<Slot> slot);
    std::shared_ptr<void> pool_;
    std::unique_ptr<Connection> conn_;
    std::shared_ptr<Slot> slot_;
};

class ConnectionPool {
public:
    using Setup = std::function<std::expected<void, StoreError>(Connection&)>;

    // Opens max_size connections (each run through `setup`) and keeps them.
    [[nodiscard]] static std::expected<ConnectionPool, StoreError> build(std::string path, Setup setup, PoolOptions options = {});

    // Waits up to the check-out time-out for a free, valid connection: the
    // one given back last, whose page cache is warm.
    [[nodiscard]] std::expected<PooledConnection, StoreError> get() const;

    std::size_t idle_count_for_testing() const;
    // Callers blocked in get() for a connection to come back.
    std::size_t waiting_count_for_testing() const;
    const std::string& path() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace core::store
