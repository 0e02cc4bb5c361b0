// Small text helpers shared by the configuration and header parsers.
#pragma once

#include <string_view>

namespace core::text {

bool is_valid_utf8(std::string_view s);
// Unicode white space removed from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view s);

}  // namespace core::text
