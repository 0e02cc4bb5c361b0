// The queued mailbox operation as stored in an op_queue row's payload: a JSON
// object tagged by "kind". Reading is strict so a damaged payload is never
// mistaken for a different operation.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"

namespace core::sync::queue {

struct ModifyThread {
    std::vector<std::string> thread_ids;
    std::vector<std::string> add;
    std::vector<std::string> remove;
    bool operator==(const ModifyThread&) const = default;
};

struct TrashThread {
    std::vector<std::string> thread_ids;
    bool operator==(const TrashThread&) const = default;
};

struct UntrashThread {
    std::vector<std::string> thread_ids;
    bool operator==(const UntrashThread&) const = default;
};

struct SendMail {
    std::vector<std::string> thread_ids;
    std::string raw;
    std::optional<std::string> draft_local_id;
    std::optional<std::string> message_id;
    bool operator==(const SendMail&) const = default;
};

struct Op {
    std::variant<ModifyThread, TrashThread, UntrashThread, SendMail> value;

    // Reads a payload; fails on text that is not JSON, a missing, repeated or
    // unknown "kind", a missing, repeated or mistyped member, or trailing text.
    [[nodiscard]] static std::expected<Op, core::json::Error> from_json(std::string_view text);

    const std::vector<std::string>& thread_ids() const;
    // The tag, as repeated in the row's kind column.
    std::string_view kind_name() const;

    bool operator==(const Op&) const = default;
};

}  // namespace core::sync::queue
