// The persisted network state "net:offline" ("1" offline, "0" online) and
// the wake-up of the retryable queued operations when it goes back online.
// The store half shared by both publishers of the state: the synchronisation
// commands and the background workers; each then sends "net-offline".
#pragma once

#include "core/store/pool.h"

namespace core::store::net_state {

// With one pooled connection: reads "net:offline"; when it was exactly "1"
// and `offline` is false, makes every 'pending' and 'unknown' queued
// operation due at once; then writes "1" or "0". Not a transaction: two
// concurrent reports may both wake, which is harmless. Never fails: without
// a connection nothing happens, and read, wake and write errors are ignored
// (the write happens whatever the read gave).
void record(const ConnectionPool& pool, bool offline);

// The same, but only when the stored flag says otherwise ("1" is offline,
// anything else, none too, online): answers whether it wrote. Cheap enough to
// call on every Gmail answer, which mostly only reads.
[[nodiscard]] bool change(const ConnectionPool& pool, bool offline);

}  // namespace core::store::net_state
