// Recording the warm-up's quota back-off.
#include "core/sync/warmup_backoff.h"

#include "core/store/quota.h"

namespace core::sync::history {

core::store::Result<void> record_warmup_backoff(const core::store::ConnectionPool& pool, std::string_view account,
                                                std::int64_t now_ms, std::optional<std::uint64_t> retry_after_secs) {
    auto conn = QY_TRY(pool.get());
    return core::store::quota::defer(*conn, account, now_ms, retry_after_secs, 1);
}

core::store::Result<bool> persist_warmup_backoff_for_error(const core::store::ConnectionPool& pool,
                                                           std::string_view account,
                                                           const core::sync::initial::SyncError& error,
                                                           std::int64_t now_ms) {
    const auto* gmail = error.gmail();
    // The null test comes first, so an error that carries no Gmail error returns false without
    // taking a connection.
    if (!gmail || !gmail->is_rate_limited()) return false;
    // A failed write returns from here, so true means the back-off call succeeded. A caller such
    // as run_active_warmup that looks only for a store error may ignore the answer itself.
    QY_TRY_VOID(record_warmup_backoff(pool, account, now_ms, gmail->retry_after()));
    return true;
}

}  // namespace core::sync::history
