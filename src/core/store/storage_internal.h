// The steps of storage.cpp that tests reach directly, kept out of storage.h,
// whose entry points the rest of the program uses.
#pragma once

#include "core/store/storage.h"

namespace core::store::storage {

// Size of a plain file; 0 when it does not exist.
[[nodiscard]] Result<std::uint64_t> file_bytes(const std::filesystem::path& path);
// The database path's text followed by "-wal" or "-shm".
std::filesystem::path sidecar(const std::filesystem::path& db_path, std::string_view suffix);
// Checkpoint, VACUUM, FTS rebuild, under the reclaim-pending marker, which
// is left set after any failure. Refused inside a transaction.
[[nodiscard]] Result<void> reclaim(Connection& conn);

}  // namespace core::store::storage
