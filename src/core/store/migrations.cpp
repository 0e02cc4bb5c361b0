#include "core/store/migrations.h"

namespace core::store::migrations {

// Placeholder until the full schema lands.
std::expected<void, StoreError> migrate(Connection& conn) {
    return conn.exec("CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
}

}  // namespace core::store::migrations
