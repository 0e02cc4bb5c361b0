// The creation journal of Gmail drafts (draft_creates): a row stands for a
// creation sent, or about to be sent, at a draft's generation whose outcome
// is not settled yet; one row per local draft. Every function runs one
// statement on the caller's connection, inside whatever transaction it
// holds, and never begins, commits or rolls back one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/mail_db.h"

namespace core::store::draft_journal {

// One row: a creation attempted at that generation.
struct Entry {
    std::string account_id;
    std::string local_id;
    std::int64_t generation = 0;
    bool operator==(const Entry&) const = default;
};

// Every row of every account, in the order the store yields them.
[[nodiscard]] Result<std::vector<Entry>> list(Connection& conn);
// Adds the draft's row; 0 (nothing changed) when it already has one, else 1.
[[nodiscard]] Result<std::int64_t> add(Connection& conn, std::string_view account, std::string_view local_id,
                                       std::int64_t generation);
// The draft's row gone, if it has one.
[[nodiscard]] Result<void> remove(Connection& conn, std::string_view account, std::string_view local_id);

}  // namespace core::store::draft_journal
