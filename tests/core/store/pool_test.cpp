// Opening the store: errors' texts, the private files and directories, the
// pool's connections and its waits.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include <sqlite3.h>

#include <sys/stat.h>

#include <thread>

#include "core/store/mail_db.h"
#include "support/fake_clock.h"
#include "support/lock_watch.h"
#include "support/other_process.h"
#include "support/temp_dir.h"

namespace core::store {
namespace {

using namespace std::chrono_literals;

TEST(StoreError, TextsCarryTheirPrefix) {
    struct Case {
        StoreError err;
        std::string text;
        std::string debug;
    };
    const Case cases[] = {
        {SqliteError{1, 1, "no such table: x"}, "sqlite: no such table: x", "Sqlite(\"no such table: x\")"},
        {PoolError{"timed out"}, "pool: timed out", "Pool(\"timed out\")"},
        {IoError::other("boom"), "io: boom", "Io(\"boom\")"},
        {StoreError::json("bad"), "json: bad", "Json(\"bad\")"},
        {StoreError::invariant("アカウントがありません"), "invariant: アカウントがありません",
         "Invariant(\"アカウントがありません\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.err.text(), c.text);
        EXPECT_EQ(c.err.debug(), c.debug);
    }
}

TEST(OpenPool, CreatesMissingDirectoryAndPrivateFiles) {
    test::TempDir dir;
    auto path = dir / "a/b/mail.db";
    auto pool = open_pool(path);
    ASSERT_TRUE(pool) << pool.error().text();
    {
        auto conn = pool->get();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(set_kv(**conn, "theme", "dark"));
    }
    for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat st{};
        ASSERT_EQ(::stat((path.string() + suffix).c_str(), &st), 0) << suffix;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
    }
}

// The umask does not loosen the directories that hold the mail: under umask
// 000 a plain mkdir would leave them 0777.
TEST(OpenPool, CreatesItsDirectoriesPrivateUnderAnOpenUmask) {
    test::TempDir dir;
    struct UmaskGuard {
        mode_t old = ::umask(0);
        ~UmaskGuard() { ::umask(old); }
    } guard;
    auto path = dir / "a/b/mail.db";
    auto pool = open_pool(path);
    ASSERT_TRUE(pool) << pool.error().text();
    for (const auto& d : {dir / "a", dir / "a/b"}) {
        struct stat st{};
        ASSERT_EQ(::lstat(d.c_str(), &st), 0) << d;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    }
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The directory is created through the file layer, which never follows a link.
TEST(OpenPool, RefusesADirectoryReachedThroughALink) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / "linked");
    auto pool = open_pool(dir / "linked/data/mail.db");
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().kind(), StoreError::Kind::Io);
    EXPECT_FALSE(std::filesystem::exists(dir / "real/data"));
}

TEST(OpenPool, PathWithoutDirectoryPart) {
    test::TempDir dir;
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto pool = open_pool("mail.db");
    std::filesystem::current_path(old);
    ASSERT_TRUE(pool) << pool.error().text();
    EXPECT_TRUE(std::filesystem::exists(dir / "mail.db"));
}

TEST(OpenPool, ConnectionsAreSetUp) {
    test::TempDir dir;
    auto pool = open_pool(dir / "mail.db");
    ASSERT_TRUE(pool);
    auto conn = pool->get();
    ASSERT_TRUE(conn);
    auto read = [&](const char* sql) {
        auto st = (*conn)->prepare(sql);
        EXPECT_TRUE(st && st->step().value_or(false));
        return st->text_or(0, "") + std::to_string(st->int_or(0, -1));
    };
    EXPECT_EQ(read("PRAGMA journal_mode"), "wal0");
    EXPECT_EQ(read("PRAGMA foreign_keys"), "11");
    // Waited through the pool's write turns rather than SQLite's own wait.
    EXPECT_EQ((*conn)->busy_timeout(), std::chrono::milliseconds(5000));
}

TEST(Kv, RoundTrips) {
    test::TempDir dir;
    auto pool = open_pool(dir / "mail.db");
    ASSERT_TRUE(pool);
    auto conn = pool->get();
    ASSERT_TRUE(conn);
    Connection& c = **conn;
    EXPECT_EQ(get_kv(c, "absent").value(), std::nullopt);
    ASSERT_TRUE(set_kv(c, "sync:interval", "60"));
    ASSERT_TRUE(set_kv(c, "sync:interval", "120"));
    EXPECT_EQ(get_kv(c, "sync:interval").value(), "120");
    auto n = c.prepare("SELECT count(*) FROM kv WHERE key = 'sync:interval'");
    ASSERT_TRUE(n && n->step().value());
    EXPECT_EQ(n->int64(0).value(), 1);
    EXPECT_TRUE(delete_kv(c, "sync:interval"));
    EXPECT_TRUE(delete_kv(c, "sync:interval"));
    EXPECT_EQ(get_kv(c, "sync:interval").value(), std::nullopt);
    ASSERT_TRUE(set_kv(c, "compose:signature", ""));
    EXPECT_EQ(get_kv(c, "compose:signature").value(), "");
}

TEST(Kv, KeysWithUserValuesEndInJsonArrays) {
    EXPECT_EQ(keys::images_allow("me@example.com", "  News@Example.COM "),
              "images:allow:v2:[\"me@example.com\",\"news@example.com\"]");
    EXPECT_EQ(keys::images_allow("me@example.com", "ÉLISE@Example.fr"), keys::images_allow("me@example.com", "élise@example.fr"));
    // Full-width and no-break spaces around the sender are white space too.
    EXPECT_EQ(keys::images_allow("me@example.com", "\u3000News@Example.COM\u00a0"),
              keys::images_allow("me@example.com", "news@example.com"));
    EXPECT_EQ(keys::draft_discard("me@example.com", "d\"1"), "draft:discard:[\"me@example.com\",\"d\\\"1\"]");
    EXPECT_EQ(keys::cursor("me@example.com", "INBOX"), "cursor:me@example.com:INBOX");
    EXPECT_EQ(keys::glob_prefix("cursor:a*b?:"), "cursor:a[*]b[?]:*");
}

TEST(OpenPool, OtherProcessesSeeTheDatabaseInUse) {
    // A process that closes its last connection and can lock the whole file
    // takes the database for unused: it checkpoints and deletes the -wal and
    // -shm files this process still writes and reads through.
    test::TempDir dir;
    const auto db = dir / "mail.db";
    auto pool = open_pool(db);
    ASSERT_TRUE(pool);
    auto c = pool->get().value();
    ASSERT_TRUE(c->exec("SELECT count(*) FROM sqlite_master"));
    EXPECT_FALSE(test::another_process_could_lock(db));
    EXPECT_FALSE(test::another_process_could_lock(db.string() + "-shm"));
}

// A pool of `size` connections whose waits and ages run on `clock`.
Result<ConnectionPool> pool_on(const test::TempDir& dir, test::FakeClock& clock, std::size_t size = 8) {
    PoolOptions opts;
    opts.clock = &clock;
    opts.max_size = size;
    return open_pool(dir / "mail.db", opts);
}

TEST(Pool, CheckoutTimesOutWhenAllBusy) {
    test::TempDir dir;
    test::FakeClock clock;
    auto pool = pool_on(dir, clock);
    ASSERT_TRUE(pool);
    std::vector<PooledConnection> held;
    for (int i = 0; i < 8; ++i) held.push_back(pool->get().value());
    std::atomic<bool> done{false};
    core::SteadyTime started{}, ended{};
    std::thread waiter([&] {
        started = clock.steady_now();
        auto r = pool->get();
        ended = clock.steady_now();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "pool: timed out waiting for connection");
        done = true;
    });
    // Once it waits, the whole 30 s of clock time pass at once.
    while (pool->waiting_count_for_testing() == 0) std::this_thread::yield();
    clock.advance(30s);
    waiter.join();
    EXPECT_TRUE(done);
    EXPECT_GE(ended - started, std::chrono::seconds(30));
}

TEST(Pool, WaiterGetsAReturnedConnection) {
    test::TempDir dir;
    auto pool = open_pool(dir / "mail.db");
    ASSERT_TRUE(pool);
    std::vector<PooledConnection> held;
    for (int i = 0; i < 8; ++i) held.push_back(pool->get().value());
    std::thread waiter([&] { EXPECT_TRUE(pool->get()); });
    while (pool->waiting_count_for_testing() == 0) std::this_thread::yield();
    held.pop_back();
    waiter.join();
}

TEST(Pool, HandsOutTheConnectionGivenBackLast) {
    // A reader after a write of its own connection keeps its page cache; after
    // another connection's write SQLite drops the whole cache.
    test::TempDir dir;
    auto pool = open_pool(dir / "mail.db");
    ASSERT_TRUE(pool);
    sqlite3* first = nullptr;
    sqlite3* second = nullptr;
    {
        auto a = pool->get().value();
        auto b = pool->get().value();
        first = a->raw();
        second = b->raw();
        ASSERT_NE(first, second);
        PooledConnection gone = std::move(b);  // b back first, then a
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pool->get().value()->raw(), first) << "round " << i;
    {
        auto a = pool->get().value();
        EXPECT_EQ(a->raw(), first);
        EXPECT_EQ(pool->get().value()->raw(), second);
    }
}

TEST(Pool, ReplacementsAreTakenAfterTheWarmConnections) {
    test::TempDir dir;
    test::FakeClock clock;
    auto pool = pool_on(dir, clock, 2);
    ASSERT_TRUE(pool);
    sqlite3* warm = nullptr;
    {
        auto a = pool->get().value();
        auto b = pool->get().value();
        ASSERT_TRUE(b->exec("CREATE TEMP TABLE marker (x)"));
        warm = b->raw();
        PooledConnection gone = std::move(a);  // a back first: b is the warm one
    }
    // The reaper sleeps on the clock; once it sleeps again, its pass ended.
    const auto reaper_pass = [&](std::chrono::minutes m) {
        clock.wait_for_sleepers(1);
        clock.advance(m);
        while (clock.waiting_sleepers() == 0) std::this_thread::yield();
    };
    reaper_pass(std::chrono::minutes(9));
    { EXPECT_EQ(pool->get().value()->raw(), warm); }
    // Past the idle time of a, not of b: the reaper replaces a.
    reaper_pass(std::chrono::minutes(2));
    auto c = pool->get().value();
    EXPECT_EQ(c->raw(), warm);
    EXPECT_TRUE(c->exec("SELECT * FROM marker")) << "the fresh connection came first";
    auto other = pool->get().value();
    EXPECT_FALSE(other->exec("SELECT * FROM marker")) << "a was not replaced";
}

TEST(Pool, ReturnedConnectionInTransactionIsRolledBack) {
    test::TempDir dir;
    PoolOptions opts;
    opts.max_size = 1;
    auto pool = open_pool(dir / "mail.db", opts);
    ASSERT_TRUE(pool);
    {
        auto c = pool->get().value();
        ASSERT_TRUE(c->exec("CREATE TABLE t (x)"));
        ASSERT_TRUE(c->exec("BEGIN; INSERT INTO t VALUES (1)"));
    }
    auto c = pool->get().value();
    EXPECT_FALSE(c->in_transaction());
    auto st = c->prepare("SELECT count(*) FROM t").value();
    ASSERT_TRUE(st.step().value());
    EXPECT_EQ(st.int64(0).value(), 0);
}

TEST(Pool, ExpiredConnectionsAreReplaced) {
    test::TempDir dir;
    test::FakeClock clock;
    auto pool = pool_on(dir, clock, 1);
    ASSERT_TRUE(pool);
    // A temporary table lives only as long as its connection.
    ASSERT_TRUE(pool->get().value()->exec("CREATE TEMP TABLE marker (x)"));
    EXPECT_TRUE(pool->get().value()->exec("SELECT * FROM marker"));
    clock.advance(std::chrono::minutes(31));
    auto c = pool->get().value();
    EXPECT_FALSE(c->exec("SELECT * FROM marker"));
}

TEST(Pool, ChecksAConnectionOutsideThePoolLock) {
    // The check on check-out runs a query; a progress handler on it calls
    // back into the pool, which deadlocks if the check holds the pool's lock.
    test::TempDir dir;
    PoolOptions opts;
    opts.max_size = 1;
    auto pool = open_pool(dir / "mail.db", opts);
    ASSERT_TRUE(pool);
    struct Probe {
        const ConnectionPool* pool;
        bool armed = false;
        std::optional<std::size_t> idle_seen;
    } probe{&*pool, false, std::nullopt};
    sqlite3* raw = nullptr;
    {
        auto c = pool->get().value();
        raw = c->raw();
        sqlite3_progress_handler(
            raw, 1,
            [](void* arg) {
                auto* p = static_cast<Probe*>(arg);
                if (p->armed && !p->idle_seen) p->idle_seen = p->pool->idle_count_for_testing();
                return 0;
            },
            &probe);
    }
    probe.armed = true;
    auto c = pool->get();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->get().raw(), raw);
    EXPECT_EQ(probe.idle_seen, std::optional<std::size_t>(0)) << "the check ran, with its connection taken";
    sqlite3_progress_handler(raw, 0, nullptr, nullptr);
}

TEST(Transaction, ImmediateWriterWaitsInsteadOfFailingOnStaleSnapshot) {
    test::TempDir dir;
    test::LockWatch watch;  // before the pool opens its connections
    auto pool = open_pool(dir / "mail.db");
    ASSERT_TRUE(pool);
    auto a = pool->get().value();
    auto b = pool->get().value();
    ASSERT_TRUE(a->exec("CREATE TABLE t (x)"));
    auto tx = Transaction::immediate(*a).value();
    ASSERT_TRUE(tx->execute("INSERT INTO t VALUES (?1)", 1));
    std::thread other([&] {
        // Blocks on the busy timeout until the first writer commits.
        auto tx2 = Transaction::immediate(*b);
        ASSERT_TRUE(tx2) << tx2.error().text();
        auto st = tx2->conn().prepare("SELECT count(*) FROM t").value();
        ASSERT_TRUE(st.step().value());
        EXPECT_EQ(st.int64(0).value(), 1);
        ASSERT_TRUE(tx2->conn().execute("INSERT INTO t VALUES (2)"));
        EXPECT_TRUE(tx2->commit());
    });
    EXPECT_TRUE(watch.wait_for_refusals(1));
    ASSERT_TRUE(tx.commit());
    other.join();
}

}  // namespace
}  // namespace core::store

namespace core::store {
namespace {

// A memo lives while the data stays as it was: a write on the same connection
// ends it at once, one on another connection from this one's next read.
TEST(ConnectionMemo, KeptUntilTheDatabaseChanges) {
    test::TempDir dir;
    auto pool = open_pool(dir / "mail.db").value();
    auto conn = pool.get().value();
    EXPECT_EQ(conn->memo("k"), std::nullopt);
    // A connection sees what others did before it from its first read on.
    ASSERT_TRUE(conn->exec("SELECT COUNT(*) FROM kv"));
    conn->set_memo("k", 7);
    EXPECT_EQ(conn->memo("k"), 7);
    EXPECT_EQ(conn->memo("other"), std::nullopt);
    ASSERT_TRUE(conn->exec("SELECT COUNT(*) FROM threads"));
    EXPECT_EQ(conn->memo("k"), 7);

    ASSERT_TRUE(conn->exec("INSERT INTO kv (key, value) VALUES ('a', '1')"));
    EXPECT_EQ(conn->memo("k"), std::nullopt);

    conn->set_memo("k", 8);
    {
        auto other = pool.get().value();
        ASSERT_TRUE(other->exec("INSERT INTO kv (key, value) VALUES ('b', '2')"));
    }
    ASSERT_TRUE(conn->exec("SELECT COUNT(*) FROM kv"));
    EXPECT_EQ(conn->memo("k"), std::nullopt);
}

}  // namespace
}  // namespace core::store
