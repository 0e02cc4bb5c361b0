// The store half of publishing the network state.
#include "core/store/net_state.h"

#include "core/store/mail_db.h"
#include "core/store/queue.h"

namespace core::store::net_state {

void record(const ConnectionPool& pool, bool offline) {
    auto conn = pool.get();
    if (!conn) return;
    const auto before = get_kv(**conn, keys::kNetOffline);
    // A failed read and a missing key both count as online here, so neither leads to a wake.
    const bool was_offline = before && *before && **before == "1";
    if (was_offline && !offline) (void)queue::wake_retryable(**conn);
    (void)set_kv(**conn, keys::kNetOffline, offline ? "1" : "0");
}

bool change(const ConnectionPool& pool, bool offline) {
    auto conn = pool.get();
    if (!conn) return false;
    const auto before = get_kv(**conn, keys::kNetOffline);
    // Unlike `record`, a failed read ends the call with nothing written.
    if (!before) return false;
    const bool was_offline = *before && **before == "1";
    if (was_offline == offline) return false;
    // Waking comes before the write: if the write fails, the flag stays "1" and the next online
    // report wakes the queue again.
    if (was_offline && !offline) (void)queue::wake_retryable(**conn);
    return set_kv(**conn, keys::kNetOffline, offline ? "1" : "0").has_value();
}

}  // namespace core::store::net_state
