// The argument readers and their texts.
#include "commands/args.h"

#include <limits>

#include "core/json.h"

namespace commands::args {

namespace {

// Counted in bytes, not characters: 32 bytes are still quoted, 33 become "a string of 33 bytes".
// Twenty kana take 60 bytes in UTF-8 and so are described by size.
constexpr std::size_t kShownString = 32;  // longer strings are described by size

// These phrases are placed right after "expected ", so each must read as a noun with its article.
constexpr std::string_view kString = "a string";
constexpr std::string_view kInt64 = "a signed 64-bit integer";
constexpr std::string_view kU32 = "an integer from 0 to 4294967295";

}  // namespace

// The parameters come as command then key, but the text names the key first: ("c", "k", "r") gives
// "invalid args `k` for command `c`: r".
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// The reason names the command again, so it appears twice in the finished text.
std::string missing_key(std::string_view command, std::string_view key) {
    return invalid_args(command, key, "command " + std::string(command) + " missing required key " + std::string(key));
}

// A bare sentence without the invalid_args frame, because the fault lies in the whole payload and
// not in one key's value.
std::string bytes_payload(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " expected a value for key " + std::string(key) +
           " but the IPC call used a bytes payload";
}

std::string state_missing(std::string_view command) {
    return "state not managed for field `state` on command `" + std::string(command) +
           "`: the application state has not been registered yet";
}

namespace {

// What a value is, for the reasons: `null`, `boolean true`, `integer -1`,
// `floating-point number 12.0`, `string "x"` (long ones by size),
// `an array`, `an object`.
std::string describe(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "boolean " + core::json::dump(v);
        // Signed and unsigned integers share one wording, so 5 reads the same whether it was
        // parsed or built in code. Floating-point numbers keep their own, which tells 12.0 from
        // 12.
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "integer " + core::json::dump(v);
        case nlohmann::json::value_t::number_float: return "floating-point number " + core::json::dump(v);
        case nlohmann::json::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            if (s.size() > kShownString) return "a string of " + std::to_string(s.size()) + " bytes";
            // The dump adds the quotes and escapes, so control characters in the value cannot
            // break up the message.
            return "string " + core::json::dump(v);
        }
        case nlohmann::json::value_t::array: return "an array";
        case nlohmann::json::value_t::object: return "an object";
        // Left for the library's binary and discarded kinds, which parsed JSON text does not
        // contain as values.
        default: return "a value";
    }
}

}  // namespace

std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
    return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

namespace {
// For a number of the right kind but outside the range; a value of the wrong kind goes to
// invalid_type.
std::string invalid_value(const nlohmann::json& found, std::string_view expected) {
    return "invalid value: " + describe(found) + ", expected " + std::string(expected);
}
}  // namespace

[[nodiscard]] std::expected<std::string, std::string> Reader<std::string>::read(const nlohmann::json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, kString));
    return v.get<std::string>();
}

[[nodiscard]] std::expected<std::vector<std::string>, std::string> Reader<std::vector<std::string>>::read(
    const nlohmann::json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "an array of strings"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        const auto& e = v[i];
        // The first bad element ends the reading and no partial list is returned. Its index counts
        // from 0: ["a", 7] gives "invalid type: integer 7 at index 1, expected a string".
        if (!e.is_string())
            return std::unexpected("invalid type: " + describe(e) + " at index " + std::to_string(i) + ", expected " +
                                   std::string(kString));
        out.push_back(e.get<std::string>());
    }
    return out;
}

[[nodiscard]] std::expected<bool, std::string> Reader<bool>::read(const nlohmann::json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

[[nodiscard]] std::expected<std::int64_t, std::string> Reader<std::int64_t>::read(const nlohmann::json& v) {
    // The reader keeps 12.0 and 1e2 as floating-point numbers and non-negative
    // integers as unsigned ones; neither form may slip through a conversion.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // Compared as unsigned, before the cast: 9223372036854775807 passes, while
        // 9223372036854775808 would turn negative if it were cast first.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(invalid_value(v, kInt64));
        return static_cast<std::int64_t>(u);
    }
    // Also reached by integers too large for 64 bits, such as 18446744073709551616: the parser
    // stores them as floating-point numbers, so they are reported as a wrong type, not a wrong
    // value.
    return std::unexpected(invalid_type(v, kInt64));
}

[[nodiscard]] std::expected<std::uint32_t, std::string> Reader<std::uint32_t>::read(const nlohmann::json& v) {
    // Tested before is_number_integer, which accepts unsigned values too; the branch below
    // therefore only sees signed ones.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(invalid_value(v, kU32));
        return static_cast<std::uint32_t>(u);
    }
    if (v.is_number_integer()) {
        // Parsed text holds 0 and up as unsigned; a value built in code may
        // hold them signed.
        const auto i = v.get<std::int64_t>();
        // The limit is widened to 64 bits so that the comparison stays signed. A parsed -1 ends
        // here as "invalid value: integer -1", not as a wrong type.
        if (i < 0 || i > std::int64_t{std::numeric_limits<std::uint32_t>::max()})
            return std::unexpected(invalid_value(v, kU32));
        return static_cast<std::uint32_t>(i);
    }
    return std::unexpected(invalid_type(v, kU32));
}

[[nodiscard]] std::expected<core::store::threads::ThreadListCursor, std::string>
Reader<core::store::threads::ThreadListCursor>::read(const nlohmann::json& v) {
    // The store's own parser decides which forms are accepted. Only the message of its error is
    // kept, and Keyed puts it into the frame as the reason.
    auto cursor = core::store::threads::thread_list_cursor_from_json(v);
    if (!cursor) return std::unexpected(std::move(cursor.error().message));
    return std::move(*cursor);
}

}  // namespace commands::args
