// The argument bounds.
#include "commands/limits.h"

namespace commands::limits {

namespace {
// The byte limit of a string argument.
std::size_t string_bytes(std::string_view command, std::string_view key) {
    // Command and key must both match: "query" of a command not named here falls through to the
    // general 16384 bytes instead of 4096.
    if (key == "query" && (command == "search_local" || command == "search_remote" || command == "contacts_suggest"))
        return kQueryBytes;
    if (key == "value" && command == "settings_set") return kSettingValueBytes;
    return kStringBytes;
}
}  // namespace

std::optional<std::string> over_limit(std::string_view command, std::string_view key, const nlohmann::json& value) {
    if (value.is_string()) {
        const std::size_t size = value.get_ref<const std::string&>().size();
        const std::size_t limit = string_bytes(command, key);
        // The size counts bytes, not characters, so a Japanese character in UTF-8 usually costs
        // three. The limit itself is allowed: a search_local query of 4096 bytes passes, one of
        // 4097 is refused.
        if (size > limit)
            return "a string of " + std::to_string(size) + " bytes is over the limit of " + std::to_string(limit) +
                   " bytes";
        return std::nullopt;
    }
    if (value.is_array()) {
        // Checked before the entries are looked at, so the loop below runs at most 5000 times.
        if (value.size() > kListItems)
            return "a list of " + std::to_string(value.size()) + " entries is over the limit of " +
                   std::to_string(kListItems) + " entries";
        for (std::size_t i = 0; i < value.size(); ++i) {
            const auto& e = value[i];
            // List strings get the general limit whatever the command and key. The first one over
            // it ends the check and is reported by its zero-based index; entries that are not
            // strings are skipped.
            if (e.is_string() && e.get_ref<const std::string&>().size() > kStringBytes)
                return "a string of " + std::to_string(e.get_ref<const std::string&>().size()) + " bytes at index " +
                       std::to_string(i) + " is over the limit of " + std::to_string(kStringBytes) + " bytes";
        }
    }
    return std::nullopt;
}

}  // namespace commands::limits
