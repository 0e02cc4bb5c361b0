// A migrated "mail.db" in a temporary directory, with one connection checked
// out, for the store tests; plus small SQL helpers and a fixture base.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/mail_db.h"
#include "support/temp_dir.h"

namespace core::store::testing {

template <class T>
T must(std::expected<T, StoreError> r) {
    if (!r) {
        ADD_FAILURE() << r.error().text();
        std::abort();
    }
    return std::move(*r);
}
inline void must(std::expected<void, StoreError> r) {
    if (!r) {
        ADD_FAILURE() << r.error().text();
        std::abort();
    }
}

class StoreDb {
public:
    StoreDb() : pool_(must(open_pool(dir_ / "mail.db"))), conn_(must(pool_.get())) {}

    Connection& conn() { return *conn_; }
    ConnectionPool& pool() { return pool_; }

    void exec(std::string_view sql) {
        auto r = conn_->exec(sql);
        ASSERT_TRUE(r) << r.error().text() << "\n" << sql;
    }

    // The first column of the first row, as an integer (-1 when absent).
    std::int64_t scalar(std::string_view sql) {
        auto st = must(conn_->prepare(sql));
        if (!must(st.step())) return -1;
        return st.int_or(0, -1);
    }

    std::string text(std::string_view sql) {
        auto st = must(conn_->prepare(sql));
        if (!must(st.step())) return "<none>";
        return st.text_or(0, "<null>");
    }

private:
    test::TempDir dir_;  // first: built before and removed after the pool
    ConnectionPool pool_;
    PooledConnection conn_;
};

// Fixture base: SetUp opens the store and inserts the given accounts.
class StoreTest : public ::testing::Test {
protected:
    explicit StoreTest(std::initializer_list<std::string_view> accounts = {}) : accounts_(accounts) {}

    void SetUp() override {
        auto p = open_pool(dir_ / "mail.db");
        ASSERT_TRUE(p) << p.error().text();
        pool_.emplace(std::move(*p));
        auto c = pool_->get();
        ASSERT_TRUE(c) << c.error().text();
        conn_.emplace(std::move(*c));
        for (std::string_view a : accounts_) ASSERT_TRUE(conn().execute("INSERT INTO accounts (id) VALUES (?1)", a));
    }
    Connection& conn() { return **conn_; }

    test::TempDir dir_;  // first: built before and removed after the pool
    std::optional<ConnectionPool> pool_;
    std::optional<PooledConnection> conn_;

private:
    std::vector<std::string_view> accounts_;
};

}  // namespace core::store::testing
