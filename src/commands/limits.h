// The sizes the page's arguments may have, in one place. They are checked
// before a command runs, so an oversized call changes nothing and answers
// why; each is far above what the page sends (it asks in pages).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace commands::limits {

// A search or contact query ("query" of search_local, search_remote and
// contacts_suggest), in bytes.
inline constexpr std::size_t kQueryBytes = 4 * 1024;
// A setting's value ("value" of settings_set), in bytes.
inline constexpr std::size_t kSettingValueBytes = 64 * 1024;
// Any other string argument, and each string of a list, in bytes.
inline constexpr std::size_t kStringBytes = 16 * 1024;
// The entries of any list argument (thread ids, label ids, message ids).
inline constexpr std::size_t kListItems = 5000;

// Why the argument is over its limit (the reason of the invalid-args
// frame); none when it is within. Values of other shapes (objects,
// numbers) are left to their readers.
std::optional<std::string> over_limit(std::string_view command, std::string_view key, const nlohmann::json& value);

}  // namespace commands::limits
