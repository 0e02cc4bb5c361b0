// The steps of messages.cpp that tests reach directly, kept out of messages.h,
// whose entry points the rest of the program uses.
#pragma once

#include "core/store/messages.h"

namespace core::store::messages {

std::string images_key(std::string_view account, std::string_view sender);
[[nodiscard]] Result<std::string> thread_subject(Connection& conn, std::string_view account, std::string_view thread_id);
// A JSON array of participants; anything else gives the empty list.
std::vector<Participant> parse_list(const std::optional<std::string>& text);

}  // namespace core::store::messages
