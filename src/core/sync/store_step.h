// One store step of a background cycle on a pooled connection of its own,
// given back before the step returns (so never held across a Gmail
// request). Fails with the pool's or the store's error.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

#include "core/store/mail_db.h"

namespace core::sync {

template <class F>
auto store_step(const core::store::ConnectionPool& pool, F&& f) {
    using R = std::invoke_result_t<F, core::store::Connection&>;
    using T = typename R::value_type;
    using Out = core::store::Result<T>;
    auto conn = pool.get();
    if (!conn) return Out(std::unexpect, std::move(conn.error()));
    auto r = std::forward<F>(f)(**conn);
    if (!r) return Out(std::unexpect, std::move(r.error()));
    if constexpr (std::is_void_v<T>) {
        return Out();
    } else {
        return Out(std::move(*r));
    }
}

}  // namespace core::sync
