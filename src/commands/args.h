// How a command's keyed arguments are taken out of the payload object, and
// the texts of every argument failure. Each argument type has a Reader that
// accepts exactly the JSON values of its word in the command table:
//   string        a JSON string
//   string array  an array of strings (empty accepted)
//   boolean       true or false
//   integer64     an integer in the signed 64-bit range (12.0, 1e2, "12" and
//                 anything above INT64_MAX refused)
//   u32           an integer from 0 to 4294967295
//   cursor        a ThreadCursor object or a bare integer
// A mismatch is described as "invalid type: <found>, expected <wanted>" or,
// for a number out of range, "invalid value: <found>, expected <wanted>".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/store/threads.h"

namespace commands::args {

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);
// The frame with the reason "command {command} missing required key {key}".
std::string missing_key(std::string_view command, std::string_view key);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload(std::string_view command, std::string_view key);
// Before the set-up hook has handed the state over.
std::string state_missing(std::string_view command);

std::string invalid_type(const nlohmann::json& found, std::string_view expected);

// Reader<T>::read(value) -> T or the mismatch reason. Specialised per type.
template <class T>
struct Reader;

template <>
struct Reader<std::string> {
    [[nodiscard]] static std::expected<std::string, std::string> read(const nlohmann::json& v);
};
template <>
struct Reader<std::vector<std::string>> {
    [[nodiscard]] static std::expected<std::vector<std::string>, std::string> read(const nlohmann::json& v);
};
template <>
struct Reader<bool> {
    [[nodiscard]] static std::expected<bool, std::string> read(const nlohmann::json& v);
};
template <>
struct Reader<std::int64_t> {
    [[nodiscard]] static std::expected<std::int64_t, std::string> read(const nlohmann::json& v);
};
template <>
struct Reader<std::uint32_t> {
    [[nodiscard]] static std::expected<std::uint32_t, std::string> read(const nlohmann::json& v);
};
template <>
struct Reader<core::store::threads::ThreadListCursor> {
    [[nodiscard]] static std::expected<core::store::threads::ThreadListCursor, std::string> read(const nlohmann::json& v);
};

// Reads one keyed argument from the payload object: a required one must be
// present and of its type (null is the wrong type); for an optional one a
// missing key and null both mean absent. The error is the whole frame.
template <class T>
struct Keyed {
    [[nodiscard]] static std::expected<T, std::string> read(const nlohmann::json& payload, std::string_view command,
                                                           std::string_view key) {
        const nlohmann::json* v = find(payload, key);
        if (!v) return std::unexpected(missing_key(command, key));
        auto r = Reader<T>::read(*v);
        if (!r) return std::unexpected(invalid_args(command, key, r.error()));
        return r;
    }
    static const nlohmann::json* find(const nlohmann::json& payload, std::string_view key) {
        if (!payload.is_object()) return nullptr;
        auto it = payload.find(key);
        return it == payload.end() ? nullptr : &*it;
    }
};

template <class T>
struct Keyed<std::optional<T>> {
    [[nodiscard]] static std::expected<std::optional<T>, std::string> read(const nlohmann::json& payload,
                                                                          std::string_view command,
                                                                          std::string_view key) {
        const nlohmann::json* v = Keyed<T>::find(payload, key);
        if (!v || v->is_null()) return std::optional<T>{};
        auto r = Reader<T>::read(*v);
        if (!r) return std::unexpected(invalid_args(command, key, r.error()));
        return std::optional<T>(std::move(*r));
    }
};

}  // namespace commands::args
