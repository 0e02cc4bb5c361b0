// The shared connection step and the basic commands.
#include "commands/mod.h"

#include "core/result.h"

namespace commands {

[[nodiscard]] Outcome<core::store::PooledConnection> connection(const state::AppState& state) {
    auto conn = state.pool.get();
    if (!conn) return std::unexpected(Failure::unprefixed(std::move(conn.error())));
    return std::move(*conn);
}

namespace {
// The schema version, failing with SQLite's own text.
[[nodiscard]] core::store::Result<std::int64_t> user_version(core::store::Connection& conn) {
    auto st = QY_TRY(conn.prepare("PRAGMA user_version"));
    // A step without a row counts as an error, so the column is read only when there is one.
    if (!QY_TRY(st.step())) return std::unexpected(core::store::SqliteError::no_rows());
    return st.int64(0);
}
}  // namespace

[[nodiscard]] Outcome<std::string> ping(const state::AppState& state) {
    auto conn = QY_TRY(connection(state));
    auto version = user_version(*conn);
    if (!version) return std::unexpected(Failure::unprefixed(std::move(version.error())));
    // SQLite keeps user_version as a signed 32-bit number, so the narrowing loses nothing.
    const auto v = static_cast<std::int32_t>(*version);
    // A new SQLite database starts at 0, so a store that was opened but never migrated fails here.
    if (v < 1) return std::unexpected("unexpected schema version " + std::to_string(v));
    return std::string("pong");
}

void app_finish_exit(AppHandle& app) {
    // The flag must be set before the exit is requested: the exit handler refuses while it is
    // false, so the reverse order could lose the request.
    EXIT_READY.store(true, std::memory_order_release);
    app.request_exit(0);
}

}  // namespace commands
