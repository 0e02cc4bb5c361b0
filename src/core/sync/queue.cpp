// Strict reader of queued-operation payloads.
#include "core/sync/queue.h"

#include <set>

#include <nlohmann/json.hpp>

namespace core::sync::queue {
namespace {

using Json = nlohmann::json;

// Turns the JSON text of a queued operation into a typed Op, or into an error that says what is
// wrong with it. Op::from_json first has parse_object check the syntax and look for repeated keys,
// then picks the operation by its `kind` and reads that kind's fields through strings and
// opt_string. Failures travel back as values, built here, and the first one found ends the
// reading. Once built, an Op answers thread_ids and kind_name by visiting the variant it holds.
std::unexpected<core::json::Error> err(std::string text) { return std::unexpected(core::json::Error{std::move(text)}); }

// nlohmann keeps the last of two equal keys silently; the payload grammar
// forbids repeats, so the top-level keys are collected while parsing.
struct Parsed {
    Json value;
    std::string repeated_key;
};

// A repeated key does not fail the parse; it is handed back in repeated_key and from_json refuses
// it. Syntax errors arrive as exceptions and leave as error values.
[[nodiscard]] std::expected<Parsed, core::json::Error> parse_object(std::string_view text) {
    Parsed out;
    // Nested objects push and pop a set of their own, so that the back of the stack is the
    // top-level set again once they close.
    std::vector<std::set<std::string>> seen;  // one key set per open object
    auto cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
            seen.emplace_back();
            break;
        case Json::parse_event_t::object_end:
            if (!seen.empty()) seen.pop_back();
            break;
        case Json::parse_event_t::key:
            // Depth 1 is a key of the outermost object. {"kind":"a","kind":"b"} yields "kind" as
            // repeated, while {"kind":"a","x":{"kind":"b"}} yields nothing. Only the first repeat
            // is kept.
            if (depth == 1 && !seen.empty() && out.repeated_key.empty()) {
                auto key = parsed.get<std::string>();
                if (!seen.back().insert(key).second) out.repeated_key = key;
            }
            break;
        default:
            break;
        }
        // Returning false would make the parser discard the value; this callback only observes.
        return true;
    };
    try {
        out.value = Json::parse(text.begin(), text.end(), cb);
    } catch (const Json::exception& e) {
        return err(e.what());
    }
    // Texts such as [] or 3 are valid JSON and get this far, but have no fields to read.
    if (!out.value.is_object()) return err("operation is not a JSON object");
    return out;
}

// An empty array is valid and gives an empty list; a missing field or null is an error. One
// element of another type, as in ["a", 1], refuses the whole list.
[[nodiscard]] std::expected<std::vector<std::string>, core::json::Error> strings(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return err(std::string("missing field `") + key + "`");
    if (!it->is_array()) return err(std::string("invalid type for `") + key + "`, expected a sequence");
    std::vector<std::string> out;
    out.reserve(it->size());
    for (const auto& v : *it) {
        if (!v.is_string()) return err(std::string("invalid type in `") + key + "`, expected a string");
        out.push_back(v.get<std::string>());
    }
    return out;
}

// Keeps two kinds of nothing apart: an error for a wrong type, and an empty optional for an absent
// or null field. An empty string counts as present.
[[nodiscard]] std::expected<std::optional<std::string>, core::json::Error> opt_string(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return err(std::string("invalid type for `") + key + "`, expected a string or null");
    return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

[[nodiscard]] std::expected<Op, core::json::Error> Op::from_json(std::string_view text) {
    auto parsed = parse_object(text);
    if (!parsed) return std::unexpected(parsed.error());
    // Checked before any field is read, because the parsed object holds only the last of the
    // repeated values.
    if (!parsed->repeated_key.empty()) return err("duplicate field `" + parsed->repeated_key + "`");
    const Json& obj = parsed->value;

    auto kind_it = obj.find("kind");
    if (kind_it == obj.end()) return err("missing field `kind`");
    if (!kind_it->is_string()) return err("invalid type for `kind`, expected a string");
    const auto kind = kind_it->get<std::string>();

    // Read early, but its error is held back until the kind is known. {"kind":"x"} is therefore
    // reported as an unknown variant, not as a missing `thread_ids`.
    auto ids = strings(obj, "thread_ids");
    if (kind == "modify_thread") {
        if (!ids) return std::unexpected(ids.error());
        // `add` and `remove` must both be present, though either may be empty.
        auto add = strings(obj, "add");
        if (!add) return std::unexpected(add.error());
        auto remove = strings(obj, "remove");
        if (!remove) return std::unexpected(remove.error());
        return Op{ModifyThread{std::move(*ids), std::move(*add), std::move(*remove)}};
    }
    if (kind == "trash_thread" || kind == "untrash_thread") {
        if (!ids) return std::unexpected(ids.error());
        if (kind == "trash_thread") return Op{TrashThread{std::move(*ids)}};
        return Op{UntrashThread{std::move(*ids)}};
    }
    if (kind == "send_mail") {
        if (!ids) return std::unexpected(ids.error());
        // `raw` is required, while the two fields after it may be absent or null.
        auto raw = obj.find("raw");
        if (raw == obj.end()) return err("missing field `raw`");
        if (!raw->is_string()) return err("invalid type for `raw`, expected a string");
        auto draft = opt_string(obj, "draft_local_id");
        if (!draft) return std::unexpected(draft.error());
        auto message_id = opt_string(obj, "message_id");
        if (!message_id) return std::unexpected(message_id.error());
        return Op{SendMail{std::move(*ids), raw->get<std::string>(), std::move(*draft), std::move(*message_id)}};
    }
    return err("unknown variant `" + kind + "`, expected one of `modify_thread`, `trash_thread`, "
               "`untrash_thread`, `send_mail`");
}

const std::vector<std::string>& Op::thread_ids() const {
    // The lambda's explicit return type matters: without it the list would be copied and the
    // returned reference would dangle. The reference points into this Op and is valid only while
    // the Op lives and keeps its value.
    return std::visit([](const auto& v) -> const std::vector<std::string>& { return v.thread_ids; }, value);
}

std::string_view Op::kind_name() const {
    // Spells the names as from_json accepts them, so the two must change together. A new
    // alternative in the variant does not compile until it has an overload here.
    struct Name {
        std::string_view operator()(const ModifyThread&) const { return "modify_thread"; }
        std::string_view operator()(const TrashThread&) const { return "trash_thread"; }
        std::string_view operator()(const UntrashThread&) const { return "untrash_thread"; }
        std::string_view operator()(const SendMail&) const { return "send_mail"; }
    };
    return std::visit(Name{}, value);
}

}  // namespace core::sync::queue
