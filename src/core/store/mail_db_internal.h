// The steps of mail_db.cpp that tests reach directly, kept out of mail_db.h,
// whose entry points the rest of the program uses.
#pragma once

#include "core/store/mail_db.h"

namespace core::store {

// The page cache a connection gets for a database of that size, and the
// pragma that sets it for the connection's database as it is now.
[[nodiscard]] std::int64_t page_cache_bytes(std::int64_t database_bytes);
[[nodiscard]] Result<void> size_page_cache(Connection& conn);
// Busy time-out 5 s, foreign keys on, WAL journal, the page cache sized.
[[nodiscard]] Result<void> init_connection(Connection& conn);

}  // namespace core::store
