// The SQLite wrapper's binds: a value SQLite refuses is a Sqlite error and the
// statement never runs with a NULL in its place.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "core/store/mail_db.h"
#include "core/store/mail_db_internal.h"
#include "store_db.h"

namespace core::store {
namespace {

class BindTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_.exec("CREATE TABLE t (v)");
        // Values longer than this are too big for the connection.
        sqlite3_limit(db_.conn().raw(), SQLITE_LIMIT_LENGTH, kLimit);
    }
    static constexpr int kLimit = 16;
    testing::StoreDb db_;
};

TEST_F(BindTest, RefusedBindsAreSqliteErrors) {
    const std::string big(kLimit + 1, 'x');
    const std::vector<unsigned char> bytes(kLimit + 1, 0x42);
    const struct {
        const char* name;
        std::function<Statement::Bound(Statement&)> bind;
        int code;
    } cases[] = {
        {"index past the last parameter", [](Statement& s) { return s.bind(2, std::int64_t{1}); }, SQLITE_RANGE},
        {"index zero", [](Statement& s) { return s.bind(0, "a"); }, SQLITE_RANGE},
        {"null out of range", [](Statement& s) { return s.bind(3, nullptr); }, SQLITE_RANGE},
        {"optional out of range", [](Statement& s) { return s.bind(2, std::optional<std::string>{"a"}); },
         SQLITE_RANGE},
        {"text over the length limit", [&](Statement& s) { return s.bind(1, big); }, SQLITE_TOOBIG},
        {"blob over the length limit", [&](Statement& s) { return s.bind_blob_for_testing(1, bytes.data(), bytes.size()); },
         SQLITE_TOOBIG},
        {"bind_all with one value too many", [](Statement& s) { return s.bind_all("a", "b"); }, SQLITE_RANGE},
        {"bind_all stops at the big value", [&](Statement& s) { return s.bind_all(big, "never bound"); },
         SQLITE_TOOBIG},
    };
    for (const auto& c : cases) {
        auto st = testing::must(db_.conn().prepare("INSERT INTO t (v) VALUES (?1)"));
        const auto r = c.bind(st);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), StoreError::Kind::Sqlite) << c.name;
        ASSERT_TRUE(r.error().sqlite()) << c.name;
        EXPECT_EQ(r.error().sqlite()->code, c.code) << c.name << ": " << r.error().text();
    }
    EXPECT_EQ(db_.scalar("SELECT COUNT(*) FROM t"), 0);
}

// Before, the refused value was left unbound and the row went in with NULL.
TEST_F(BindTest, ARefusedValueStopsTheWriteInsteadOfStoringNull) {
    const std::string big(kLimit + 1, 'x');
    const auto r = db_.conn().execute("INSERT INTO t (v) VALUES (?1)", big);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().sqlite()->code, SQLITE_TOOBIG);
    EXPECT_EQ(db_.scalar("SELECT COUNT(*) FROM t"), 0);

    // A store function on top answers the same error and leaves the old value.
    ASSERT_TRUE(set_kv(db_.conn(), "k", "old"));
    const auto set = set_kv(db_.conn(), "k", big);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind(), StoreError::Kind::Sqlite);
    EXPECT_EQ(db_.text("SELECT value FROM kv WHERE key = 'k'"), "old");
}


TEST(PageCache, SizedForTheStoreWithinBounds) {
    const struct {
        std::int64_t database, cache;
    } cases[] = {
        {0, 2 << 20}, {4096, 2 << 20}, {32 << 20, 2 << 20},      // SQLite's default at least
        {320 << 20, 20 << 20},                                     // a sixteenth of the store
        {1024LL << 20, 64 << 20}, {50LL << 30, 64 << 20},        // at most 64 MiB
    };
    for (const auto& c : cases) EXPECT_EQ(page_cache_bytes(c.database), c.cache) << c.database;

    // A pooled connection of a store of 40 MiB: the pragma as computed.
    testing::StoreDb db;
    db.exec("CREATE TABLE filler (b BLOB)");
    db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
            "INSERT INTO filler SELECT zeroblob(1 << 20) FROM n");
    ASSERT_TRUE(size_page_cache(db.conn()));
    auto st = db.conn().prepare("PRAGMA cache_size");
    ASSERT_TRUE(st && st->one());
    EXPECT_LT(st->int64(0).value(), -(2 << 10));                  // above the default, in KiB
    EXPECT_GE(st->int64(0).value(), -((41 << 20) / 16 / 1024));
}

}  // namespace
}  // namespace core::store
