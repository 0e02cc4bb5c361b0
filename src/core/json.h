// JSON helpers over nlohmann-json that never throw across the call.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace core::json {

using Json = nlohmann::json;

// A JSON text that could not be read, or was not of the expected shape.
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};
using OrderedJson = nlohmann::ordered_json;

// Parses text; the error carries nlohmann's message.
[[nodiscard]] std::expected<Json, Error> parse(std::string_view text);
// Compact form, as serde_json writes it (no spaces), UTF-8 kept as is.
std::string dump(const Json& j);
std::string dump(const OrderedJson& j);

// Appends `s` as a JSON string, the same bytes dump() writes for it: long
// answers are written straight to text instead of through a tree.
void append_string(std::string& out, std::string_view s);
// How many leading bytes of `s` a JSON string holds as they are and needs
// no look at: printable ASCII other than the quote and the backslash.
[[nodiscard]] std::size_t plain_ascii_prefix(std::string_view s);
// Appends the integer in decimal.
void append_int(std::string& out, std::int64_t v);

}  // namespace core::json
