// A thin, owning wrapper over one SQLite connection: prepared statements with
// numbered parameters, typed column reads and transactions. A Connection is
// used by one thread at a time (connections are opened without SQLite's own
// mutex); the pool hands them out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/store/error.h"
#include "core/thread_safety.h"

struct sqlite3;
struct sqlite3_stmt;

namespace core::store {

class Connection;

// Turns at the database's write lock for the connections of one process.
// SQLite's own busy wait polls at growing intervals and is not fair: a writer
// that begins its next transaction right after committing the last (a
// synchronisation writing in short steps) can keep a user's action out past
// its busy time-out. A connection of the set that meets a held lock waits
// here instead, woken by every end of a write transaction, and counts as
// waiting until its statement returns; a write transaction begins only once
// the connections that were already waiting had their turn.
// Thread-safety: safe for concurrent use.
class WriteTurns {
public:
    explicit WriteTurns(std::chrono::milliseconds busy_timeout) : busy_timeout_(busy_timeout) {}

    std::chrono::milliseconds busy_timeout() const { return busy_timeout_; }
    // A connection begins to wait for the lock; its ticket.
    std::uint64_t enter();
    // That wait is over (the statement got the lock or gave up).
    void leave(std::uint64_t ticket);
    // Sleeps until a write transaction ends or `at_most` has passed.
    void wait_for_release(std::chrono::steady_clock::duration at_most);
    // A write transaction ended: the waiters try again.
    void released();
    // Returns once every connection waiting now has had its turn, or after
    // the busy time-out (their lock may be held by another process).
    void let_earlier_in();
    // Connections waiting for the lock right now, and writers waiting in
    // let_earlier_in.
    std::size_t waiting() const;
    std::size_t writers_letting_in_for_testing() const;

private:
    const std::chrono::milliseconds busy_timeout_;
    mutable core::Mutex mutex_;
    std::condition_variable_any changed_;
    std::uint64_t next_ticket_ QY_GUARDED_BY(mutex_) = 0;
    std::uint64_t releases_ QY_GUARDED_BY(mutex_) = 0;
    std::set<std::uint64_t> waiting_ QY_GUARDED_BY(mutex_);
    std::size_t letting_in_ QY_GUARDED_BY(mutex_) = 0;
};

// A prepared statement. Parameters are numbered from 1 (?1, ?2, ...);
// columns from 0. Returned to its connection's cache when destroyed.
class Statement {
public:
    Statement(Statement&& o) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement();

    // A bind SQLite refuses (an index out of range, a value over the
    // connection's length limit, a statement still running) is a Sqlite
    // error; the statement must not run then, or it would run with NULL.
    using Bound = std::expected<void, StoreError>;
    [[nodiscard]] Bound bind(int index, std::int64_t v);
    [[nodiscard]] Bound bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
    [[nodiscard]] Bound bind(int index, bool v) { return bind(index, static_cast<std::int64_t>(v ? 1 : 0)); }
    [[nodiscard]] Bound bind(int index, double v);
    [[nodiscard]] Bound bind(int index, std::string_view v);
    [[nodiscard]] Bound bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
    [[nodiscard]] Bound bind(int index, const char* v) { return bind(index, std::string_view(v)); }
    [[nodiscard]] Bound bind(int index, std::nullptr_t);
    // Without SQLite's copy: the text must stay alive and unchanged until
    // the statement is reset, rebound or finalised.
    [[nodiscard]] Bound bind_static(int index, std::string_view v);
    [[nodiscard]] Bound bind_blob_for_testing(int index, const void* data, std::size_t size);
    template <class T>
    [[nodiscard]] Bound bind(int index, const std::optional<T>& v) {
        return v ? bind(index, *v) : bind(index, nullptr);
    }
    // Binds ?1..?N in order, stopping at the first refusal.
    template <class... A>
    [[nodiscard]] Bound bind_all(const A&... args) {
        int i = 0;
        Bound r;
        (void)((r = bind(++i, args)).has_value() && ...);
        return r;
    }

    // Steps once: true when a row is ready, false when done.
    [[nodiscard]] std::expected<bool, StoreError> step();
    // Steps to the end; returns the number of rows changed.
    [[nodiscard]] std::expected<std::int64_t, StoreError> run();
    // Steps once and requires a row (no row: the Sqlite "no rows" error).
    [[nodiscard]] std::expected<void, StoreError> one();
    void reset();

    bool is_null(int col) const;
    // Strict reads: NULL or a wrong storage class fails.
    [[nodiscard]] std::expected<std::int64_t, StoreError> int64(int col) const;
    [[nodiscard]] std::expected<std::string, StoreError> text(int col) const;
    // The same, without a copy: valid until the next step or reset.
    [[nodiscard]] std::expected<std::string_view, StoreError> text_view(int col) const;
    // Lenient reads for display values.
    std::int64_t int_or(int col, std::int64_t fallback) const;
    std::string text_or(int col, std::string_view fallback = {}) const;
    std::optional<std::string> opt_text(int col) const;
    std::optional<std::int64_t> opt_int(int col) const;
    double real_or(int col, double fallback) const;
    std::vector<unsigned char> blob(int col) const;

    sqlite3_stmt* raw() const { return stmt_; }

private:
    friend class Connection;
    Statement(Connection* conn, sqlite3_stmt* stmt, std::string sql);
    [[nodiscard]] Bound bound(int rc) const;
    Connection* conn_;
    sqlite3_stmt* stmt_;
    std::string sql_;
};

class Connection {
public:
    // SQLITE_OPEN_READWRITE | CREATE | URI | NOMUTEX.
    static constexpr int kDefaultFlags = 0x8046;

    [[nodiscard]] static std::expected<Connection, StoreError> open(const std::string& path, int flags = kDefaultFlags);
    Connection(Connection&& o) noexcept;
    Connection& operator=(Connection&& o) noexcept;
    Connection(const Connection&) = delete;
    ~Connection();

    // Prepares (or takes from the cache) one statement.
    [[nodiscard]] std::expected<Statement, StoreError> prepare(std::string_view sql);
    // Runs a script of statements without parameters.
    [[nodiscard]] std::expected<void, StoreError> exec(std::string_view sql);
    // Prepares, binds ?1..?N and runs to the end; returns changed rows.
    template <class... A>
    [[nodiscard]] std::expected<std::int64_t, StoreError> execute(std::string_view sql, const A&... args) {
        auto st = prepare(sql);
        if (!st) return std::unexpected(st.error());
        if (auto bound = st->bind_all(args...); !bound) return std::unexpected(std::move(bound.error()));
        return st->run();
    }

    // Changes whenever the main database changes, by this connection or
    // another (another's change is seen from this connection's next read).
    std::uint32_t data_version() const;
    // A figure a module derived from the data (how many threads carry a
    // label, say), kept while data_version() stays the same: for choosing
    // between statements that give the same rows, never for results.
    std::optional<std::int64_t> memo(std::string_view key) const;
    void set_memo(std::string_view key, std::int64_t value);

    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;
    bool in_transaction() const;
    sqlite3* raw() const { return db_; }
    SqliteError last_error() const;

    // Takes part in the turns of a set of connections: its busy waits go
    // through them (in place of SQLite's busy time-out) and its write
    // transactions wait for the earlier waiters.
    void share_write_turns(std::shared_ptr<WriteTurns> turns);
    // How long a statement waits for a held lock before it fails busy.
    std::chrono::milliseconds busy_timeout() const;

private:
    friend class Statement;
    friend class Transaction;
    explicit Connection(sqlite3* db) : db_(db) {}
    void give_back(std::string sql, sqlite3_stmt* stmt);
    void close();
    // SQLite's busy callback: wait for a turn (1) or give up (0).
    static int on_busy(void* self, int count);
    // After every call into SQLite: a wait for the lock is over.
    void end_busy_wait();
    void install_busy_handler();

    sqlite3* db_ = nullptr;
    std::unordered_multimap<std::string, sqlite3_stmt*> cache_;
    std::unordered_map<std::string, std::pair<std::uint32_t, std::int64_t>> memo_;
    std::shared_ptr<WriteTurns> turns_;
    std::optional<std::uint64_t> busy_ticket_;
    std::chrono::steady_clock::time_point busy_since_{};
};

// While it lives, a statement of the connection stops with SQLITE_INTERRUPT
// ("interrupted") soon after `stop` is requested: work that nobody waits
// for any more gives its connection back early. One at a time per
// connection; end it before anything must run to its end (a rollback).
class StopWhenRequested {
public:
    StopWhenRequested(Connection& conn, std::stop_token stop);
    ~StopWhenRequested();
    StopWhenRequested(const StopWhenRequested&) = delete;
    StopWhenRequested& operator=(const StopWhenRequested&) = delete;

private:
    Connection& conn_;
    std::stop_token stop_;
};

// A transaction on one connection; rolled back unless committed.
// Writers begin IMMEDIATE so a read-then-write never fails on a stale
// snapshot under WAL; read-only work may use a deferred one.
class Transaction {
public:
    enum class Mode { Immediate, Deferred };

    [[nodiscard]] static std::expected<Transaction, StoreError> begin(Connection& conn, Mode mode = Mode::Immediate);
    [[nodiscard]] static std::expected<Transaction, StoreError> immediate(Connection& conn) { return begin(conn, Mode::Immediate); }
    [[nodiscard]] static std::expected<Transaction, StoreError> read(Connection& conn) { return begin(conn, Mode::Deferred); }

    Transaction(Transaction&& o) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    [[nodiscard]] std::expected<void, StoreError> commit();
    void rollback();
    Connection& conn() const { return *conn_; }
    Connection* operator->() const { return conn_; }

private:
    explicit Transaction(Connection& c) : conn_(&c) {}
    Connection* conn_;
    bool open_ = true;
};

}  // namespace core::store
