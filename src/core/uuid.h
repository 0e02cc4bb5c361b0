// Random UUIDs (version 4) and the canonical text test used for handles.
#pragma once

#include <string>
#include <string_view>

namespace core::uuid {

// 36-character lower-case hyphenated text of a fresh random UUID.
std::string v4();
// True when the text parses as a UUID and its lower-case hyphenated form is
// the text itself (any version).
bool is_canonical(std::string_view text);

}  // namespace core::uuid
