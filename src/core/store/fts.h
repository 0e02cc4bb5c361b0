// Local search: the search box's query answered from mail.db alone, through
// the trigram full-text index for texts of three or more characters and a
// plain LIKE over the message columns for shorter ones, with an optional
// "from:" sender filter answered through the index of sender addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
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
    // Up to this many index matches, or messages of the sender's addresses,
    // start from them.
    std::int64_t few_matches = 2000;
    // Newest threads a search of many matches walks before it starts from
    // its matches after all.
    std::int64_t walked_threads = 3000;
};

// Threads of the account with a message matching the query, newest first,
// at most `limit`, labels filled. A blank query gives the empty list. Once
// `stop` is requested the search ends with the Sqlite "interrupted" error.
[[nodiscard]] Result<std::vector<threads::ThreadSummary>> search_local(Connection& conn, std::string_view account,
                                                         std::string_view query, std::int32_t limit,
                                                         const PlanBounds& bounds = {}, std::stop_token stop = {});

}  // namespace core::store::fts
