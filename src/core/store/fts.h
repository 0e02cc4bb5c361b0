// Local search: the search box's query answered from mail.db alone, through
// the trigram full-text index for texts of three or more characters and a
// plain LIKE over the message columns for shorter ones, with an optional
// "from:" sender filter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/mail_db.h"
#include "core/store/threads.h"

namespace core::store::fts {

// Where a search changes from one statement to another; every statement
// lists the same threads, so these only move cost. Tests lower them to reach
// each statement with little data.
struct PlanBounds {
    // Up to this many index matches in the account, start from the index.
    std::int64_t few_matches = 2000;
    // Newest threads a LIKE or sender-only search walks before the slower
    // statement that finds the rest.
    std::int64_t walked_threads = 3000;
};

// Threads of the account with a message matching the query, newest first,
// at most `limit`, labels filled. A blank query gives the empty list.
[[nodiscard]] Result<std::vector<threads::ThreadSummary>> search_local(Connection& conn, std::string_view account,
                                                         std::string_view query, std::int32_t limit,
                                                         const PlanBounds& bounds = {});

}  // namespace core::store::fts
