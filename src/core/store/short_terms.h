// The index behind one- and two-character searches: an FTS5 tokenizer that
// turns each text into its characters and its pairs of adjacent characters,
// read the way SQLite's LIKE reads text, so that a match of one such token
// is exactly a LIKE '%term%' match on the indexed columns.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/store/mail_db.h"

namespace core::store::short_terms {

// The tokenizer's name in the schema of the "messages_short" table.
inline constexpr std::string_view kTokenizer = "quillory_short";

// Makes the tokenizer known to this connection; every connection that may
// touch the messages table needs it (its triggers write the index).
[[nodiscard]] Result<void> register_tokenizer(Connection& conn);

// How many characters LIKE sees in the text, or none when the text holds a
// NUL (LIKE stops there, the index does not).
std::optional<std::size_t> like_characters(std::string_view text);

}  // namespace core::store::short_terms
