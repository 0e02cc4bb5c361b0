// Turns at the write lock among the connections of one pool: a writer that
// begins again the moment it commits (a synchronisation writing in short
// steps) never keeps another connection's write out past its busy time-out,
// whether that write is a transaction or a single statement; and a writer
// begins only after the connections already waiting had their turn.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <string>
#include <thread>

#include "core/store/db.h"
#include "core/store/mail_db.h"
#include "core/store/pool.h"
#include "support/temp_dir.h"

namespace core::store {
namespace {

// A pool of plain connections on a fresh file with a short busy time-out:
// a write kept out that long fails busy.
ConnectionPool short_timeout_pool(const test::TempDir& dir) {
    auto pool = ConnectionPool::build((dir / "turns.db").string(), [](Connection& c) -> Result<void> {
        if (auto r = c.exec("PRAGMA journal_mode = WAL"); !r) return r;
        return c.exec("PRAGMA busy_timeout = 1000");
    });
    EXPECT_TRUE(pool) << (pool ? "" : pool.error().text());
    auto conn = pool->get().value();
    EXPECT_TRUE(conn->exec("CREATE TABLE bulk (n INTEGER, text TEXT); CREATE INDEX bulk_text ON bulk (text);"
                           "CREATE TABLE actions (n INTEGER); CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT)"));
    return std::move(*pool);
}

// Back-to-back write transactions, each a few hundred rows, until told to
// stop; the number committed.
int write_until(ConnectionPool& pool, const std::atomic<bool>& stop, std::latch& started) {
    auto conn = pool.get().value();
    int n = 0;
    bool first = true;
    while (!stop) {
        auto tx = Transaction::immediate(*conn);
        if (!tx) {
            ADD_FAILURE() << "the bulk writer: " << tx.error().text();
            break;
        }
        for (int i = 0; i < 300; ++i)
            if (!conn->execute("INSERT INTO bulk VALUES (?1, ?2)", n * 300 + i,
                               "row " + std::to_string((n * 7919 + i) % 100'003)))
                return n;
        if (!tx->commit()) return n;
        ++n;
        if (first) started.count_down();
        first = false;
    }
    return n;
}

TEST(WriteTurns, ABulkWriterThatBeginsAgainAtOnceNeverKeepsAnActionOut) {
    test::TempDir dir;
    auto pool = short_timeout_pool(dir);
    std::atomic<bool> stop{false};
    std::latch started(1);
    auto bulk = std::async(std::launch::async, [&] { return write_until(pool, stop, started); });
    started.wait();

    // An action as a transaction, then one as a single statement, each in
    // turn against the running writer.
    auto conn = pool.get().value();
    int refused = 0;
    std::string first_refusal;
    for (int i = 0; i < 60; ++i) {
        auto tx = Transaction::immediate(*conn);
        auto wrote = tx ? conn->execute("INSERT INTO actions VALUES (?1)", i) : std::unexpected(tx.error());
        auto done = wrote ? tx->commit() : std::unexpected(wrote.error());
        auto single = conn->execute("INSERT OR REPLACE INTO kv VALUES ('last', ?1)", std::to_string(i));
        if (!done) {
            ++refused;
            if (first_refusal.empty()) first_refusal = done.error().text();
        }
        if (!single) {
            ++refused;
            if (first_refusal.empty()) first_refusal = single.error().text();
        }
    }
    stop = true;
    const int chunks = bulk.get();
    EXPECT_EQ(refused, 0) << first_refusal;
    auto count = conn->prepare("SELECT count(*) FROM actions").value();
    ASSERT_TRUE(count.step().value());
    EXPECT_EQ(count.int64(0).value(), 60);
    EXPECT_GE(chunks, 2) << "the writer ran beside the actions";
}

TEST(WriteTurns, AWriterBeginsOnlyAfterTheConnectionsAlreadyWaiting) {
    WriteTurns turns(std::chrono::milliseconds(60'000));
    turns.let_earlier_in();  // nobody waits: at once

    const auto earlier = turns.enter();
    std::atomic<bool> began{false};
    auto writer = std::async(std::launch::async, [&] {
        turns.let_earlier_in();
        began = true;
    });
    // A connection that starts waiting after the writer asked is not waited for.
    while (turns.writers_letting_in_for_testing() != 1) std::this_thread::yield();
    const auto later = turns.enter();
    EXPECT_FALSE(began);
    turns.leave(earlier);
    writer.get();
    EXPECT_TRUE(began);
    EXPECT_EQ(turns.waiting(), 1u);
    turns.leave(later);
    EXPECT_EQ(turns.waiting(), 0u);
}

}  // namespace
}  // namespace core::store
