/*
 * Runs SQL over one SQLite connection and keeps a writer from overtaking connections already
 * waiting for the write lock. A connection turns SQL text into a Statement; the caller binds,
 * steps and reads it, and its destructor puts the compiled form back in the connection's cache for
 * the next use of the same text. When a lock is held, SQLite calls back into the connection, which
 * takes a ticket and sleeps in the shared WriteTurns; the ticket is handed back once the SQLite
 * call returns. Transactions report their end there, and a new immediate one first lets older
 * tickets through.
 */
#include "core/store/db.h"

#include <sqlite3.h>

#include <algorithm>

namespace core::store {
namespace {

// Must run before another SQLite call on the handle, which could replace the stored code and
// message. The low byte is the primary code: 517 (SQLITE_BUSY_SNAPSHOT) & 0xff gives 5
// (SQLITE_BUSY). Without a handle, rc alone supplies both code and text.
SqliteError error_of(sqlite3* db, int rc) {
    SqliteError e;
    e.code = rc & 0xff;
    e.extended = db ? sqlite3_extended_errcode(db) : rc;
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    e.message = msg ? msg : sqlite3_errstr(rc);
    return e;
}

// SQLite numbers its storage classes from 1 to 5, so slot 0 is only filler. Type 5 at column 2
// reads "invalid column type Null at index 2".
SqliteError column_type_error(int col, int type) {
    static const char* const names[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
    return SqliteError{SQLITE_MISMATCH, SQLITE_MISMATCH,
                       std::string("invalid column type ") + names[type] + " at index " + std::to_string(col)};
}

}  // namespace

// Tickets only grow, so the smallest one in the set is the longest-waiting connection;
// let_earlier_in relies on that.
std::uint64_t WriteTurns::enter() {
    core::Lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    waiting_.insert(ticket);
    return ticket;
}

void WriteTurns::leave(std::uint64_t ticket) {
    {
        core::Lock lock(mutex_);
        waiting_.erase(ticket);
    }
    // Wakes writers in let_earlier_in, whose condition depends on the set. Sleepers in
    // wait_for_release wake too, find the release count unchanged and sleep on.
    changed_.notify_all();
}

// Compares a counter instead of a flag, so one release wakes all the sleepers and a spurious
// wake-up ends none of them: with 7 seen, only a count other than 7 or the time limit returns. A
// release just before the count is read goes unnoticed, which is why on_busy keeps `at_most`
// short.
void WriteTurns::wait_for_release(std::chrono::steady_clock::duration at_most) {
    core::Lock lock(mutex_);
    const std::uint64_t seen = releases_;
    changed_.wait_for(lock.native(), at_most, [&]() QY_REQUIRES(mutex_) { return releases_ != seen; });
}

void WriteTurns::released() {
    {
        core::Lock lock(mutex_);
        ++releases_;
    }
    changed_.notify_all();
}

void WriteTurns::let_earlier_in() {
    core::Lock lock(mutex_);
    // The cut-off is the next ticket to be issued, so later arrivals cannot prolong the wait. With
    // 4 and 6 waiting and 7 next, the writer goes on once both have left, even if 7 has joined
    // meanwhile.
    const std::uint64_t upto = next_ticket_;
    ++letting_in_;
    changed_.wait_for(lock.native(), busy_timeout_, [&]() QY_REQUIRES(mutex_) {
        return waiting_.empty() || *waiting_.begin() >= upto;
    });
    --letting_in_;
}

std::size_t WriteTurns::writers_letting_in_for_testing() const {
    core::Lock lock(mutex_);
    return letting_in_;
}

std::size_t WriteTurns::waiting() const {
    core::Lock lock(mutex_);
    return waiting_.size();
}

Statement::Statement(Connection* conn, sqlite3_stmt* stmt, std::string sql)
    : conn_(conn), stmt_(stmt), sql_(std::move(sql)) {}

Statement::Statement(Statement&& o) noexcept : conn_(o.conn_), stmt_(o.stmt_), sql_(std::move(o.sql_)) {
    // A null statement marks the moved-from object, so that its destructor does not give the same
    // statement back twice.
    o.stmt_ = nullptr;
}

Statement::~Statement() {
    if (stmt_ == nullptr) return;
    // Resetting ends the run and the read it may hold open. It leaves the bindings in place, so
    // they are cleared separately; a cached statement would otherwise keep old values or pointers
    // from bind_static. The connection must still be alive here.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    conn_->give_back(std::move(sql_), stmt_);
}

Statement::Bound Statement::bound(int rc) const {
    if (rc == SQLITE_OK) return {};
    return std::unexpected(StoreError(error_of(conn_->raw(), rc)));
}

[[nodiscard]] Statement::Bound Statement::bind(int i, std::int64_t v) { return bound(sqlite3_bind_int64(stmt_, i, v)); }
[[nodiscard]] Statement::Bound Statement::bind(int i, double v) { return bound(sqlite3_bind_double(stmt_, i, v)); }
// SQLITE_TRANSIENT makes SQLite copy the text before returning, so the view may point at a
// temporary.
[[nodiscard]] Statement::Bound Statement::bind(int i, std::string_view v) {
    return bound(sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
[[nodiscard]] Statement::Bound Statement::bind_static(int i, std::string_view v) {
    return bound(sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8));
}
[[nodiscard]] Statement::Bound Statement::bind(int i, std::nullptr_t) { return bound(sqlite3_bind_null(stmt_, i)); }
[[nodiscard]] Statement::Bound Statement::bind_blob_for_testing(int i, const void* data, std::size_t size) {
    return bound(sqlite3_bind_blob64(stmt_, i, data, size, SQLITE_TRANSIENT));
}

[[nodiscard]] std::expected<bool, StoreError> Statement::step() {
    int rc = sqlite3_step(stmt_);
    // Runs on success and failure alike, because a ticket left behind would hold up later writers.
    // It makes no SQLite call, so the error read below is still the one from the step.
    conn_->end_busy_wait();
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    SqliteError e = error_of(conn_->raw(), rc);
    // The error is captured first; the reset then lets the statement be bound and run again.
    sqlite3_reset(stmt_);
    return std::unexpected(StoreError(std::move(e)));
}

[[nodiscard]] std::expected<std::int64_t, StoreError> Statement::run() {
    while (true) {
        auto r = step();
        if (!r) return std::unexpected(r.error());
        if (!*r) break;
    }
    // SQLite reports the count of the latest completed INSERT, UPDATE or DELETE on the connection,
    // so the number says nothing about a SELECT.
    return sqlite3_changes64(conn_->raw());
}

// Leaves the statement on its row so the columns can be read next. Further rows are not looked
// for.
[[nodiscard]] std::expected<void, StoreError> Statement::one() {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::unexpected(StoreError(SqliteError::no_rows()));
    return {};
}

void Statement::reset() { sqlite3_reset(stmt_); }

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

[[nodiscard]] std::expected<std::int64_t, StoreError> Statement::int64(int col) const {
    int t = sqlite3_column_type(stmt_, col);
    if (t != SQLITE_INTEGER) return std::unexpected(StoreError(column_type_error(col, t)));
    return sqlite3_column_int64(stmt_, col);
}

[[nodiscard]] std::expected<std::string, StoreError> Statement::text(int col) const {
    int t = sqlite3_column_type(stmt_, col);
    if (t != SQLITE_TEXT) return std::unexpected(StoreError(column_type_error(col, t)));
    // The text is fetched before its length, so that the byte count is for the UTF-8 form.
    // Building from the length keeps embedded zero bytes.
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

[[nodiscard]] std::expected<std::string_view, StoreError> Statement::text_view(int col) const {
    int t = sqlite3_column_type(stmt_, col);
    if (t != SQLITE_TEXT) return std::unexpected(StoreError(column_type_error(col, t)));
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

// Only NULL yields the fallback. Other storage classes go through SQLite's conversion, so the text
// "12ab" reads as 12.
std::int64_t Statement::int_or(int col, std::int64_t fallback) const {
    return sqlite3_column_type(stmt_, col) == SQLITE_NULL ? fallback : sqlite3_column_int64(stmt_, col);
}

std::string Statement::text_or(int col, std::string_view fallback) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::string(fallback);
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Statement::opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return text_or(col);
}

std::optional<std::int64_t> Statement::opt_int(int col) const {
    if (is_null(col)) return std::nullopt;
    return sqlite3_column_int64(stmt_, col);
}

double Statement::real_or(int col, double fallback) const {
    return is_null(col) ? fallback : sqlite3_column_double(stmt_, col);
}

// NULL and a zero-length blob both come back as an empty vector, since SQLite returns a null
// pointer for either; is_null tells them apart.
std::vector<unsigned char> Statement::blob(int col) const {
    auto p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, col));
    auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
    return p ? std::vector<unsigned char>(p, p + n) : std::vector<unsigned char>{};
}

[[nodiscard]] std::expected<Connection, StoreError> Connection::open(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails. The message belongs to it, so
        // it is copied before the handle is closed.
        SqliteError e = error_of(db, rc);
        sqlite3_close_v2(db);
        return std::unexpected(StoreError(std::move(e)));
    }
    // From here on result codes arrive in extended form, which is why error_of masks them to get
    // the primary code.
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

// Cached statements belong to the database handle and move along with it. Statements and
// transactions in use keep the old object's address, so none may be alive across a move.
Connection::Connection(Connection&& o) noexcept
    : db_(o.db_), cache_(std::move(o.cache_)), memo_(std::move(o.memo_)), turns_(std::move(o.turns_)) {
    o.db_ = nullptr;
    install_busy_handler();  // the callback names the connection's address
}

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        // The old handle and its cached statements are released before the new ones take their
        // place.
        close();
        db_ = o.db_;
        cache_ = std::move(o.cache_);
        memo_ = std::move(o.memo_);
        turns_ = std::move(o.turns_);
        o.db_ = nullptr;
        install_busy_handler();
    }
    return *this;
}

void Connection::share_write_turns(std::shared_ptr<WriteTurns> turns) {
    turns_ = std::move(turns);
    install_busy_handler();
}

std::chrono::milliseconds Connection::busy_timeout() const {
    if (turns_) return turns_->busy_timeout();
    // SQLite's own handler: its time-out as the pragma reports it.
    sqlite3_stmt* st = nullptr;
    std::int64_t ms = 0;
    if (sqlite3_prepare_v2(db_, "PRAGMA busy_timeout", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        ms = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return std::chrono::milliseconds(ms);
}

// Without shared turns nothing is installed, which leaves SQLite's own busy time-out in force.
void Connection::install_busy_handler() {
    if (db_ && turns_) sqlite3_busy_handler(db_, &Connection::on_busy, this);
}

int Connection::on_busy(void* self, int /*count*/) {
    auto& c = *static_cast<Connection*>(self);
    const auto now = std::chrono::steady_clock::now();
    // One wait per statement, however many lock events it meets.
    if (!c.busy_ticket_) {
        c.busy_ticket_ = c.turns_->enter();
        c.busy_since_ = now;
    }
    // Measured from the first lock event of the call, not the latest, so repeated callbacks cannot
    // extend it. With a 5000 ms time-out, a callback at 4998 ms sleeps 2 ms at most, and one at
    // 5000 ms gives up, making the call fail as busy.
    const auto deadline = c.busy_since_ + c.turns_->busy_timeout();
    if (now >= deadline) return 0;
    // Woken by the end of a write of this process; a lock another process
    // holds is looked at again every few milliseconds.
    c.turns_->wait_for_release(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(5)));
    return 1;
}

void Connection::end_busy_wait() {
    if (!busy_ticket_) return;
    turns_->leave(*busy_ticket_);
    busy_ticket_.reset();
}

Connection::~Connection() { close(); }

void Connection::close() {
    // Statements are finalised before the handle closes, because SQLite keeps a handle closed by
    // sqlite3_close_v2 alive until its last statement is gone.
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    cache_.clear();
    memo_.clear();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

[[nodiscard]] std::expected<Statement, StoreError> Connection::prepare(std::string_view sql) {
    std::string key(sql);
    if (auto it = cache_.find(key); it != cache_.end()) {
        sqlite3_stmt* s = it->second;
        // Taken out of the cache while in use, so two live Statements never share one compiled
        // statement. Nested use of the same text compiles another copy.
        cache_.erase(it);
        return Statement(this, s, std::move(key));
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    // Compiling may have to read the schema and can therefore meet a lock as well.
    end_busy_wait();
    if (rc != SQLITE_OK) return std::unexpected(StoreError(error_of(db_, rc)));
    // SQLite reports success with no statement for text that is empty or holds only comments; it
    // is turned into an error here so that a Statement always starts with something to run.
    if (stmt == nullptr) return std::unexpected(StoreError(SqliteError{SQLITE_MISUSE, SQLITE_MISUSE, "empty statement"}));
    return Statement(this, stmt, std::move(key));
}

std::uint32_t Connection::data_version() const {
    unsigned int v = 0;
    if (db_ == nullptr || sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &v) != SQLITE_OK) return 0;
    return v;
}

// An entry from another data version counts as absent but stays stored until it is overwritten or
// the map is cleared.
std::optional<std::int64_t> Connection::memo(std::string_view key) const {
    auto it = memo_.find(std::string(key));
    if (it == memo_.end() || it->second.first != data_version()) return std::nullopt;
    return it->second.second;
}

void Connection::set_memo(std::string_view key, std::int64_t value) {
    if (memo_.size() >= 512) memo_.clear();  // bounded: accounts times labels
    memo_[std::string(key)] = {data_version(), value};
}

void Connection::give_back(std::string sql, sqlite3_stmt* stmt) {
    // Keep at most a few copies of one statement; nested use makes more.
    if (cache_.count(sql) >= 2 || db_ == nullptr) {
        sqlite3_finalize(stmt);
        return;
    }
    cache_.emplace(std::move(sql), stmt);
}

[[nodiscard]] std::expected<void, StoreError> Connection::exec(std::string_view sql) {
    // sqlite3_exec needs a terminated string, which a view does not promise.
    std::string s(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
    end_busy_wait();
    if (rc != SQLITE_OK) {
        SqliteError e = error_of(db_, rc);
        // The text from sqlite3_exec is allocated by SQLite, so it is copied and then released
        // with sqlite3_free, which accepts null.
        if (err) e.message = err;
        sqlite3_free(err);
        return std::unexpected(StoreError(std::move(e)));
    }
    return {};
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
SqliteError Connection::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

// SQLite receives this object's address, so it must stay where it is while the handler is
// installed. A non-zero return from the callback interrupts the running statement. A token that
// can never be stopped costs nothing, as no handler is set.
StopWhenRequested::StopWhenRequested(Connection& conn, std::stop_token stop) : conn_(conn), stop_(std::move(stop)) {
    // Looked at every thousand virtual machine steps: a few microseconds.
    if (stop_.stop_possible())
        sqlite3_progress_handler(
            conn_.raw(), 1000, [](void* self) { return static_cast<StopWhenRequested*>(self)->stop_.stop_requested() ? 1 : 0; },
            this);
}

StopWhenRequested::~StopWhenRequested() {
    if (stop_.stop_possible()) sqlite3_progress_handler(conn_.raw(), 0, nullptr, nullptr);
}

[[nodiscard]] std::expected<Transaction, StoreError> Transaction::begin(Connection& conn, Mode mode) {
    // A writer takes its turn behind those already waiting for the lock.
    if (mode == Mode::Immediate && conn.turns_) conn.turns_->let_earlier_in();
    // IMMEDIATE takes the write lock now, so a busy database fails here and not at the first
    // write. The wait above is bounded by the busy time-out, after which this still competes for
    // the lock.
    auto r = conn.exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
    if (!r) return std::unexpected(r.error());
    return Transaction(conn);
}

Transaction::Transaction(Transaction&& o) noexcept : conn_(o.conn_), open_(o.open_) { o.open_ = false; }

Transaction::~Transaction() { rollback(); }

[[nodiscard]] std::expected<void, StoreError> Transaction::commit() {
    if (!open_) return std::unexpected(StoreError::invariant("transaction already finished"));
    auto r = conn_->exec("COMMIT");
    if (!r) {
        // A failed COMMIT, a busy one for example, can leave the transaction open; rolling back
        // frees its lock and wakes the waiters. The caller still gets the COMMIT error, already
        // held in `r`.
        rollback();
        return r;
    }
    open_ = false;
    // Comes after COMMIT, so that woken connections find the lock free.
    if (conn_->turns_) conn_->turns_->released();
    return {};
}

void Transaction::rollback() {
    if (!open_) return;
    // Cleared first, so a second call, such as the destructor's after an explicit rollback, does
    // nothing.
    open_ = false;
    // SQLite ends a transaction by itself after some errors, such as a full disk, and a ROLLBACK
    // would then fail. The waiters are told in either case.
    if (conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
    if (conn_->turns_) conn_->turns_->released();
}

}  // namespace core::store
