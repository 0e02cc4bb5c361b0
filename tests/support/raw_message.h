// Reading built messages back in tests: the top header block and the
// Base64url form Gmail's raw fields carry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test {

// The header block, unfolded, as (name, value) in order.
std::vector<std::pair<std::string, std::string>> top_headers(const std::string& raw);
// The first header of that name, unfolded.
std::optional<std::string> header(const std::string& raw, std::string_view name);
// Decodes unpadded Base64url.
std::string from_base64url(std::string s);

}  // namespace test
