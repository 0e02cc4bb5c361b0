// How much disk the mail store occupies, and giving space back: WAL
// checkpoints, the marked reclaim (vacuum and full-text rebuild) repeated at
// start-up while owed, and the two sentences a failed maintenance shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/store/mail_db.h"

namespace core::store::storage {


// The database file, its -wal and -shm companions, the attachment cache
// (cache_dir/"attachments") and the compose staging directory.
[[nodiscard]] Result<std::uint64_t> bytes(Connection& conn, const std::filesystem::path& cache_dir);
// After mail left the store: marks the reclaim owed, deletes the cache and
// staging files no row refers to any more, then reclaims; each step only
// when the one before succeeded. The marker stays set after any failure.
[[nodiscard]] Result<void> clean_up(Connection& conn, const std::filesystem::path& cache_dir);
// The orphan sweep, then a reclaim when one is owed, else a checkpoint.
[[nodiscard]] Result<void> startup(Connection& conn, const std::filesystem::path& cache_dir);
// A truncating WAL checkpoint: the database file holds everything and the
// log is emptied. Busy (a reader holds an old snapshot) fails with the
// StoreBusy sentence. A clean exit runs it last.
[[nodiscard]] Result<void> checkpoint(Connection& conn);
// The StoreBusy sentence for a busy or locked database, StoreMaintenanceFailed
// for the rest.
std::string maintenance_error(const StoreError& error);

}  // namespace core::store::storage
