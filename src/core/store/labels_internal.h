// The steps of labels.cpp that tests reach directly, kept out of labels.h,
// whose entry points the rest of the program uses.
#pragma once

#include "core/store/labels.h"

namespace core::store::labels {

[[nodiscard]] Result<std::vector<LabelDefinition>> label_definitions(Connection& conn, std::string_view account);
[[nodiscard]] Result<std::map<std::string, UnreadPair>> existing_unread_counts(Connection& conn, std::string_view account);
[[nodiscard]] Result<UnreadOverlayState> unread_overlay_state(Connection& conn, std::string_view account);
UnreadPair refreshed_unread_counts(const records::types::Label& label, std::optional<UnreadPair> stored,
                                   const UnreadOverlayState& overlay);

}  // namespace core::store::labels
