// The store's error: one of Sqlite, Pool, Io, Json or Invariant. Its text is
// the variant's prefix followed by the inner text; Invariant carries the
// Japanese sentences meant for the user.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "core/io_error.h"
#include "core/json.h"

namespace core::store {

struct SqliteError {
    int code = 0;      // primary result code
    int extended = 0;  // extended result code
    std::string message;

    bool is_busy() const { return code == 5 /*SQLITE_BUSY*/ || code == 6 /*SQLITE_LOCKED*/; }
    bool is_no_rows() const { return code == 101 /*SQLITE_DONE*/; }
    static SqliteError no_rows() { return {101, 101, "query returned no rows"}; }
};

struct PoolError {
    std::string message;
};

// A payload the store could not read; the JSON layer's own error.
using JsonError = core::json::Error;

struct InvariantError {
    std::string message;
};

class StoreError {
public:
    enum class Kind { Sqlite, Pool, Io, Json, Invariant };

    StoreError(SqliteError e) : v_(std::move(e)) {}
    StoreError(PoolError e) : v_(std::move(e)) {}
    StoreError(IoError e) : v_(std::move(e)) {}
    StoreError(JsonError e) : v_(std::move(e)) {}
    StoreError(InvariantError e) : v_(std::move(e)) {}
    static StoreError invariant(std::string text) { return InvariantError{std::move(text)}; }
    static StoreError json(std::string text) { return JsonError{std::move(text)}; }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    const SqliteError* sqlite() const { return std::get_if<SqliteError>(&v_); }
    const IoError* io() const { return std::get_if<IoError>(&v_); }
    const std::string& inner_text() const;

    // "sqlite: ...", "pool: ...", "io: ...", "json: ..." or "invariant: ...".
    std::string text() const;
    // The variant's name and its inner value: Invariant("...").
    std::string debug() const;
    // The variant's name alone ("Sqlite", "Pool", …), for a log field.
    static std::string_view name(Kind k);

    bool is_no_rows_for_testing() const { return sqlite() && sqlite()->is_no_rows(); }
    bool is_busy() const { return sqlite() && sqlite()->is_busy(); }

private:
    std::variant<SqliteError, PoolError, IoError, JsonError, InvariantError> v_;
};

}  // namespace core::store
