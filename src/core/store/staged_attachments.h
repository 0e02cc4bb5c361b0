// Compose attachment staging: the staging directory beside mail.db. (Only
// the directory's location so far; the sweep and the statistics need it.)
#pragma once

#include <filesystem>

#include "core/store/mod.h"

namespace core::store::staged_attachments {

inline constexpr const char* kNoRootText = "添付保存先がありません";
inline constexpr const char* kBadRootText = "添付保存先が不正です";

// The main database file's directory + "compose-attachments"; not created.
Result<std::filesystem::path> root(Connection& conn);

}  // namespace core::store::staged_attachments
