// Errors are values: fallible functions return std::expected<T, E>, and no
// exception crosses a module boundary. QY_TRY keeps the happy path flat.
#pragma once

#include <expected>
#include <utility>

// Evaluates an expected; on error returns it from the enclosing function
// (converted to that function's error type), else yields the value.
#define QY_TRY(...)                                                      \
    ({                                                                   \
        auto&& qy_try_result_ = (__VA_ARGS__);                           \
        if (!qy_try_result_)                                             \
            return ::std::unexpected(std::move(qy_try_result_).error()); \
        std::move(qy_try_result_).value();                               \
    })

// For expected<void, E>.
#define QY_TRY_VOID(...)                                                 \
    do {                                                                 \
        auto&& qy_try_result_ = (__VA_ARGS__);                           \
        if (!qy_try_result_)                                             \
            return ::std::unexpected(std::move(qy_try_result_).error()); \
    } while (0)
