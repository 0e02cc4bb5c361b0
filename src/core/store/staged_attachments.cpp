// Compose attachment staging: where staged files live.
#include "core/store/staged_attachments.h"

#include <sqlite3.h>

#include <glib.h>

namespace core::store::staged_attachments {

Result<std::filesystem::path> root(Connection& conn) {
    const char* name = sqlite3_db_filename(conn.raw(), "main");
    if (name == nullptr || *name == '\0' || !g_utf8_validate(name, -1, nullptr))
        return std::unexpected(StoreError::invariant(kNoRootText));
    std::filesystem::path db(name);
    if (!db.has_parent_path()) return std::unexpected(StoreError::invariant(kBadRootText));
    return db.parent_path() / "compose-attachments";
}

}  // namespace core::store::staged_attachments
