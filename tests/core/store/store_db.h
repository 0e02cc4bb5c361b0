// A migrated "mail.db" in a temporary directory, with one connection checked
// out, for the store tests; plus small SQL helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/store/mod.h"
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

}  // namespace core::store::testing
