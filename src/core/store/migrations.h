// Schema of "mail.db" and its migrations, versioned by PRAGMA user_version.
#pragma once

#include "core/store/db.h"
#include "core/store/error.h"

#include <expected>

namespace core::store::migrations {

inline constexpr int kCurrentVersion = 12;

// Brings a database of any earlier version (0 for a new file) to the
// current version. A newer database is left as it is.
[[nodiscard]] std::expected<void, StoreError> migrate(Connection& conn);

}  // namespace core::store::migrations
