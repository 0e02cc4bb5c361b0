// The shared connection step and the basic commands.
#include "commands/mod.h"

namespace commands {

[[nodiscard]] std::expected<core::store::PooledConnection, std::string> connection(const state::AppState& state) {
    auto conn = state.pool.get();
    if (!conn) return std::unexpected(conn.error().inner_text());
    return std::move(*conn);
}

[[nodiscard]] std::expected<std::string, std::string> ping(const state::AppState& state) {
    auto conn = connection(state);
    if (!conn) return std::unexpected(conn.error());
    auto st = (*conn)->prepare("PRAGMA user_version");
    if (!st) return std::unexpected(st.error().inner_text());
    if (auto row = st->step(); !row || !*row)
        return std::unexpected(row ? std::string("query returned no rows") : row.error().inner_text());
    auto version = st->int64(0);
    if (!version) return std::unexpected(version.error().inner_text());
    const auto v = static_cast<std::int32_t>(*version);
    if (v < 1) return std::unexpected("unexpected schema version " + std::to_string(v));
    return std::string("pong");
}

void app_finish_exit(AppHandle& app) {
    EXIT_READY.store(true, std::memory_order_release);
    app.request_exit(0);
}

}  // namespace commands
