// The orphan sweep: deletes cache files no attachment row refers to and
// staged files no staged row refers to, holding the write lock throughout.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/store/mail_db.h"

namespace core::store::attachment_cleanup {


// Returns the number of files deleted from the cache and the staging area.
// Must run outside a transaction (it begins an immediate one).
[[nodiscard]] Result<std::uint64_t> remove_orphaned_files(Connection& conn, const std::filesystem::path& cache_dir);

}  // namespace core::store::attachment_cleanup
