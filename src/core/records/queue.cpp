// Strict readers and compact writers of the queued-operation records.
#include "core/records/queue.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

namespace core::records::queue {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Reads and writes the JSON text of queued operations and of the records that go with them: label
// snapshots, unread counts and verified thread ids. Readers parse with nlohmann, check the
// presence and type of the fields they need and return the first problem as an error value; the
// parse and dump helpers turn the library's exceptions into such errors. Writers dump a JSON value
// through dump_strict, except that a send whose message text needs no escaping is pieced together
// from strings. Both ways must give the same text, so they share one member order.
std::unexpected<core::json::Error> err(std::string text) { return std::unexpected(core::json::Error{std::move(text)}); }

// nlohmann keeps the last of two equal keys silently; the payload grammar
// forbids repeats, so the top-level keys are collected while parsing.
struct Parsed {
    Json value;
    std::string repeated_key;
};

[[nodiscard]] std::expected<Parsed, core::json::Error> parse_object(std::string_view text) {
    Parsed out;
    std::vector<std::set<std::string>> seen;  // one key set per open object
    // Runs while the text is parsed, which is the only time both of two equal keys can be seen;
    // the finished value holds just one.
    auto cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
            seen.emplace_back();
            break;
        case Json::parse_event_t::object_end:
            if (!seen.empty()) seen.pop_back();
            break;
        case Json::parse_event_t::key:
            // Depth is 1 for keys of the outermost object, so nested objects may repeat keys and
            // their sets stay empty. Keys arrive with escapes resolved, so two spellings of one
            // name count as equal. Only the first repeat is remembered.
            if (depth == 1 && !seen.empty() && out.repeated_key.empty()) {
                auto key = parsed.get<std::string>();
                if (!seen.back().insert(key).second) out.repeated_key = key;
            }
            break;
        default:
            break;
        }
        // Returning false would make the parser discard the element; this callback only watches.
        return true;
    };
    try {
        out.value = Json::parse(text.begin(), text.end(), cb);
    } catch (const Json::exception& e) {
        return err(e.what());
    }
    if (!out.value.is_object()) return err("operation is not a JSON object");
    return out;
}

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

// A missing field and an explicit null both give an empty optional, while an empty string remains
// a value.
[[nodiscard]] std::expected<std::optional<std::string>, core::json::Error> opt_string(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return err(std::string("invalid type for `") + key + "`, expected a string or null");
    return std::optional<std::string>(it->get<std::string>());
}

// Compact text; text that is not UTF-8 is an error rather than replaced, so
// a stored id always equals the one applied locally.
template <class J>
[[nodiscard]] std::expected<std::string, core::json::Error> dump_strict(const J& j) {
    try {
        // The -1 asks for a single line without spaces, and false leaves non-ASCII characters as
        // UTF-8 instead of escaping them. The strict handler throws on invalid UTF-8, which
        // becomes the error value below.
        return j.dump(-1, ' ', false, J::error_handler_t::strict);
    } catch (const typename J::exception& e) {
        return err(e.what());
    }
}

// Unlike parse_object, this accepts any kind of JSON value and does not report repeated keys; the
// callers test the outer type themselves.
[[nodiscard]] std::expected<Json, core::json::Error> parse_any(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        return err(e.what());
    }
}

// The pointer leads into obj, so it is valid only while obj lives unchanged. `record` serves only
// the error text.
[[nodiscard]] std::expected<const Json*, core::json::Error> member(const Json& obj, const char* key, const char* record) {
    auto it = obj.find(key);
    if (it == obj.end()) return err(std::string("missing field `") + key + "` in " + record);
    return &*it;
}

[[nodiscard]] std::expected<std::string, core::json::Error> string_member(const Json& obj, const char* key,
                                                                           const char* record) {
    auto v = member(obj, key, record);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_string()) return err(std::string("invalid type for `") + key + "` in " + record + ", expected a string");
    return (*v)->get<std::string>();
}

[[nodiscard]] std::expected<bool, core::json::Error> bool_member(const Json& obj, const char* key, const char* record) {
    auto v = member(obj, key, record);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_boolean()) return err(std::string("invalid type for `") + key + "` in " + record + ", expected a boolean");
    return (*v)->get<bool>();
}

}  // namespace

[[nodiscard]] std::expected<Op, core::json::Error> Op::from_json(std::string_view text) {
    auto parsed = parse_object(text);
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->repeated_key.empty()) return err("duplicate field `" + parsed->repeated_key + "`");
    const Json& obj = parsed->value;

    auto kind_it = obj.find("kind");
    if (kind_it == obj.end()) return err("missing field `kind`");
    if (!kind_it->is_string()) return err("invalid type for `kind`, expected a string");
    const auto kind = kind_it->get<std::string>();

    // Read before the kind is examined, but its error is held back until a known kind needs it. An
    // unknown kind is therefore reported as such even when thread_ids is missing as well.
    auto ids = strings(obj, "thread_ids");
    if (kind == "modify_thread") {
        if (!ids) return std::unexpected(ids.error());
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
    // The lambda's written return type matters: with a deduced one it would return a copy, and
    // this method a reference to a destroyed temporary. The reference is good only while the
    // operation lives and keeps its value.
    return std::visit([](const auto& v) -> const std::vector<std::string>& { return v.thread_ids; }, value);
}

namespace {

// Whether the text stands in a JSON string as it is: printable ASCII without
// a quote or a backslash (the base64url of a message always is).
bool json_verbatim(std::string_view s) {
    // Eight bytes at a time: a message's text runs to tens of megabytes.
    // Each test says whether any byte of the word is below, above or equal
    // to a value (the usual bit tricks; exact for the word as a whole).
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    // A zero byte borrows in the subtraction and gets its high bit set, while ~v rules out bytes
    // that had it before. XOR with a repeated character, as used below, turns bytes equal to that
    // character into zero.
    const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    // With n = 0x20, 0x1f wraps to 0xff and is flagged, while 0x20 becomes 0 and is not. A borrow
    // can disturb the next byte, but only after a true hit, so the answer for the word stays
    // right.
    const auto has_below = [](std::uint64_t v, std::uint64_t n) { return (v - kOnes * n) & ~v & kHigh; };
    // With n = 0x7e, one is added to each byte: 0x7e becomes 0x7f and passes, 0x7f becomes 0x80
    // and is flagged. The `| v` catches bytes from 0x80 up, including 0xff, whose sum wraps.
    const auto has_above = [](std::uint64_t v, std::uint64_t n) { return ((v + kOnes * (127 - n)) | v) & kHigh; };
    std::size_t k = 0;
    for (; k + 8 <= s.size(); k += 8) {
        std::uint64_t v;
        // memcpy may read from any alignment, and the order of the bytes within v does not matter
        // to these tests.
        std::memcpy(&v, s.data() + k, 8);
        if ((has_below(v, 0x20) | has_above(v, 0x7e) | has_zero(v ^ (kOnes * '"')) | has_zero(v ^ (kOnes * '\\'))) != 0)
            return false;
    }
    // The last bytes, seven at most, are tested singly by the same rule. Empty text passes.
    for (; k < s.size(); ++k) {
        const auto c = static_cast<unsigned char>(s[k]);
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
    }
    return true;
}

// A send's JSON written around its message text instead of through a JSON
// value: the tens of megabytes are copied once, not into the value and again
// through the escaping writer. The same text as the whole object dumped.
struct SendJsonEnds {
    std::string head;  // up to the message text's opening quote
    std::string tail;  // from its closing quote
};

// Checks that the ids are valid UTF-8 by dumping them, but does not look at raw: a caller must
// first have found it acceptable to json_verbatim, since it goes between the two ends unescaped.
[[nodiscard]] std::expected<SendJsonEnds, core::json::Error> send_json_ends(std::string_view kind, const SendMail& s) {
    OrderedJson head = OrderedJson::object();
    head["kind"] = std::string(kind);
    head["thread_ids"] = s.thread_ids;
    // These members follow raw in the order Write uses in to_json; a change to the order or names
    // there must be made here too.
    OrderedJson tail = OrderedJson::object();
    tail["draft_local_id"] = s.draft_local_id ? OrderedJson(*s.draft_local_id) : OrderedJson(nullptr);
    tail["message_id"] = s.message_id ? OrderedJson(*s.message_id) : OrderedJson(nullptr);
    auto first = dump_strict(head);
    if (!first) return std::unexpected(first.error());
    auto last = dump_strict(tail);
    if (!last) return std::unexpected(last.error());
    SendJsonEnds ends;
    // For thread t1 and no optional ids, head becomes
    // {"kind":"send_mail","thread_ids":["t1"],"raw":" and tail becomes
    // ","draft_local_id":null,"message_id":null}. Both objects have members in every case, so the
    // commas added here are right.
    ends.head.assign(*first, 0, first->size() - 1);  // without its closing brace
    ends.head += ",\"raw\":\"";
    ends.tail = "\",";
    ends.tail.append(*last, 1);  // without its opening brace
    return ends;
}

[[nodiscard]] std::expected<std::string, core::json::Error> send_json(std::string_view kind, const SendMail& s) {
    auto ends = send_json_ends(kind, s);
    if (!ends) return std::unexpected(ends.error());
    std::string out;
    out.reserve(ends->head.size() + s.raw.size() + ends->tail.size());
    out += ends->head;
    out += s.raw;
    out += ends->tail;
    return out;
}

// The same text with the message's own buffer: the members are put around
// it in place (no reallocation when it has room), not copied into a new one.
[[nodiscard]] std::expected<std::string, core::json::Error> send_json_moved(std::string_view kind, SendMail& s) {
    // Built before raw is moved, so that on an error the operation still has its message.
    auto ends = send_json_ends(kind, s);
    if (!ends) return std::unexpected(ends.error());
    std::string out = std::move(s.raw);
    // A moved-from string has an unspecified value; clearing it leaves the operation with a
    // message text known to be empty.
    s.raw.clear();
    out.reserve(ends->head.size() + out.size() + ends->tail.size());
    // Shifts the message once within the buffer, which the reserve above has made large enough for
    // both ends.
    out.insert(0, ends->head);
    out += ends->tail;
    return out;
}

}  // namespace

[[nodiscard]] std::expected<std::string, core::json::Error> Op::to_json() && {
    // On success this path takes the message text out of the operation, so it is open only to
    // callers that give the operation up, as in std::move(op).to_json().
    if (auto* s = std::get_if<SendMail>(&value); s && json_verbatim(s->raw)) return send_json_moved(kind_name(), *s);
    // *this is an lvalue even in this method, so the call reaches the const& overload and not
    // itself.
    return std::as_const(*this).to_json();
}

[[nodiscard]] std::expected<std::string, core::json::Error> Op::to_json() const& {
    if (const auto* s = std::get_if<SendMail>(&value); s && json_verbatim(s->raw)) return send_json(kind_name(), *s);
    // Serves the other kinds, and sends whose text needs escaping or holds non-ASCII bytes.
    // std::visit needs an overload for each alternative, so a new kind does not compile until it
    // is handled here and in kind_name.
    struct Write {
        OrderedJson& j;
        void operator()(const ModifyThread& m) const {
            j["thread_ids"] = m.thread_ids;
            j["add"] = m.add;
            j["remove"] = m.remove;
        }
        void operator()(const TrashThread& t) const { j["thread_ids"] = t.thread_ids; }
        void operator()(const UntrashThread& t) const { j["thread_ids"] = t.thread_ids; }
        void operator()(const SendMail& s) const {
            j["thread_ids"] = s.thread_ids;
            j["raw"] = s.raw;
            j["draft_local_id"] = s.draft_local_id ? OrderedJson(*s.draft_local_id) : OrderedJson(nullptr);
            j["message_id"] = s.message_id ? OrderedJson(*s.message_id) : OrderedJson(nullptr);
        }
    };
    OrderedJson j = OrderedJson::object();
    j["kind"] = std::string(kind_name());
    std::visit(Write{j}, value);
    return dump_strict(j);
}

// Gives the part of the operation that touches both a listed thread and a listed label, always as
// a ModifyThread. There is no result for a send, or when no thread or no label change is left. The
// order of threads and labels is kept.
std::optional<Op> Op::restricted_to_dimensions(const std::set<std::string>& threads,
                                               const std::set<std::string>& labels) const {
    std::vector<std::string> kept;
    for (const auto& t : thread_ids())
        if (threads.contains(t)) kept.push_back(t);
    if (kept.empty() || is_send()) return std::nullopt;

    ModifyThread out{std::move(kept), {}, {}};
    auto keep = [&](const std::vector<std::string>& from, std::vector<std::string>& to) {
        for (const auto& l : from)
            if (labels.contains(l)) to.push_back(l);
    };
    if (const auto* m = std::get_if<ModifyThread>(&value)) {
        keep(m->add, out.add);
        keep(m->remove, out.remove);
    } else {
        const bool trash = std::holds_alternative<TrashThread>(value);
        // Trashing counts as adding TRASH and removing INBOX, untrashing as the reverse. Trashing
        // t1 and t2, with threads {t1} and labels {INBOX}, becomes a change of t1 that adds
        // nothing and removes INBOX.
        const std::string added = trash ? "TRASH" : "INBOX";
        const std::string removed = trash ? "INBOX" : "TRASH";
        if (labels.contains(added)) out.add.push_back(added);
        if (labels.contains(removed)) out.remove.push_back(removed);
    }
    if (out.add.empty() && out.remove.empty()) return std::nullopt;
    return Op{std::move(out)};
}

// from_json compares against these same names, so a change on one side alone makes written
// operations unreadable. The views point at string literals and stay valid after the operation is
// gone.
std::string_view Op::kind_name() const {
    struct Name {
        std::string_view operator()(const ModifyThread&) const { return "modify_thread"; }
        std::string_view operator()(const TrashThread&) const { return "trash_thread"; }
        std::string_view operator()(const UntrashThread&) const { return "untrash_thread"; }
        std::string_view operator()(const SendMail&) const { return "send_mail"; }
    };
    return std::visit(Name{}, value);
}

// All or nothing: the first bad entry ends the read with an error and no partial snapshot. Entries
// keep the order of the text, as sort is not called here.
[[nodiscard]] std::expected<LocalSnapshot, core::json::Error> LocalSnapshot::from_json(std::string_view text) {
    auto j = parse_any(text);
    if (!j) return std::unexpected(j.error());
    if (!j->is_object()) return err("snapshot is not a JSON object");
    auto list = member(*j, "memberships", "snapshot");
    if (!list) return std::unexpected(list.error());
    if (!(*list)->is_array()) return err("invalid type for `memberships`, expected a sequence");

    LocalSnapshot out;
    out.memberships.reserve((*list)->size());
    for (const auto& e : **list) {
        if (!e.is_object()) return err("invalid type in `memberships`, expected an object");
        LabelMembershipSnapshot entry;
        auto thread = string_member(e, "thread_id", "membership");
        if (!thread) return std::unexpected(thread.error());
        auto label = string_member(e, "label_id", "membership");
        if (!label) return std::unexpected(label.error());
        auto had = bool_member(e, "thread_had_label", "membership");
        if (!had) return std::unexpected(had.error());
        auto messages = member(e, "messages", "membership");
        if (!messages) return std::unexpected(messages.error());
        if (!(*messages)->is_array()) return err("invalid type for `messages`, expected a sequence");
        entry.thread_id = std::move(*thread);
        entry.label_id = std::move(*label);
        entry.thread_had_label = *had;
        entry.messages.reserve((*messages)->size());
        for (const auto& m : **messages) {
            if (!m.is_object()) return err("invalid type in `messages`, expected an object");
            auto id = string_member(m, "message_id", "message");
            if (!id) return std::unexpected(id.error());
            auto had_label = bool_member(m, "had_label", "message");
            if (!had_label) return std::unexpected(had_label.error());
            entry.messages.push_back(MessageLabelSnapshot{std::move(*id), *had_label});
        }
        out.memberships.push_back(std::move(entry));
    }
    return out;
}

void LocalSnapshot::sort() {
    // Stable, so entries with the same thread and label keep their relative order. The messages
    // inside an entry are not sorted.
    std::stable_sort(memberships.begin(), memberships.end(),
                     [](const LabelMembershipSnapshot& a, const LabelMembershipSnapshot& b) {
                         if (a.thread_id != b.thread_id) return a.thread_id < b.thread_id;
                         return a.label_id < b.label_id;
                     });
}

[[nodiscard]] std::expected<std::string, core::json::Error> LocalSnapshot::to_json() const {
    // Sorts a copy, since the method is const. Snapshots that differ only in the order of distinct
    // thread and label pairs therefore give the same text.
    LocalSnapshot sorted = *this;
    sorted.sort();
    OrderedJson list = OrderedJson::array();
    for (const auto& e : sorted.memberships) {
        OrderedJson messages = OrderedJson::array();
        for (const auto& m : e.messages) {
            OrderedJson mj = OrderedJson::object();
            mj["message_id"] = m.message_id;
            mj["had_label"] = m.had_label;
            messages.push_back(std::move(mj));
        }
        OrderedJson ej = OrderedJson::object();
        ej["thread_id"] = e.thread_id;
        ej["label_id"] = e.label_id;
        ej["thread_had_label"] = e.thread_had_label;
        ej["messages"] = std::move(messages);
        list.push_back(std::move(ej));
    }
    OrderedJson j = OrderedJson::object();
    j["memberships"] = std::move(list);
    return dump_strict(j);
}

[[nodiscard]] std::expected<UnreadDelta, core::json::Error> read_unread_delta(std::string_view text) {
    auto j = parse_any(text);
    if (!j) return std::unexpected(j.error());
    if (!j->is_object()) return err("unread delta is not a JSON object");
    UnreadDelta out;
    for (const auto& [thread, labels] : j->items()) {
        if (!labels.is_object()) return err("invalid type in unread delta, expected an object");
        auto& counts = out[thread];
        for (const auto& [label, d] : labels.items()) {
            // The library parses non-negative integers as unsigned, so those need the upper limit:
            // 9223372036854775808 is one too large for the signed type read below. Negative
            // integers are already signed, and 1.0 fails the first test because it is stored as a
            // floating-point number.
            const bool fits = d.is_number_integer() &&
                              (!d.is_number_unsigned() ||
                               d.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
            if (!fits) return err("invalid value in unread delta, expected a signed 64-bit integer");
            counts[label] = d.get<std::int64_t>();
        }
    }
    return out;
}

[[nodiscard]] std::expected<std::string, core::json::Error> write_unread_delta(const UnreadDelta& delta) {
    Json j = Json::object();
    for (const auto& [thread, labels] : delta) {
        Json counts = Json::object();
        // Zero changes are left out, and then threads with nothing left. From t1 with A 0 and B 2,
        // and t2 with A 0, comes {"t1":{"B":2}}; with no change at all the text is {}.
        for (const auto& [label, d] : labels)
            if (d != 0) counts[label] = d;
        if (!counts.empty()) j[thread] = std::move(counts);
    }
    return dump_strict(j);
}

[[nodiscard]] std::expected<std::vector<std::string>, core::json::Error> read_verified_threads(std::string_view text) {
    auto j = parse_any(text);
    if (!j) return std::unexpected(j.error());
    if (!j->is_array()) return err("verified threads are not a JSON array");
    std::vector<std::string> out;
    out.reserve(j->size());
    // Order and duplicates are kept, and one element that is not a string fails the whole list.
    for (const auto& v : *j) {
        if (!v.is_string()) return err("invalid type in verified threads, expected a string");
        out.push_back(v.get<std::string>());
    }
    return out;
}

[[nodiscard]] std::expected<std::string, core::json::Error> write_verified_threads_for_testing(const std::vector<std::string>& ids) {
    return dump_strict(Json(ids));
}

std::string send_dedupe_key(std::string_view draft_local_id) {
    return std::string(kSendDedupePrefix) + std::string(draft_local_id);
}

// Only a send that names its draft has a key, so two sends of one draft get equal keys and other
// operations get none.
std::optional<std::string> dedupe_key(const Op& op) {
    const auto* send = std::get_if<SendMail>(&op.value);
    if (!send || !send->draft_local_id) return std::nullopt;
    return send_dedupe_key(*send->draft_local_id);
}

// nlohmann finds this function by its name and argument types when it converts an EnqueueResult,
// so both must stay as they are. Without an undo time the member is written as null, not left out.
void to_json(nlohmann::ordered_json& j, const EnqueueResult& r) {
    j = nlohmann::ordered_json::object();
    j["opId"] = r.op_id;
    j["undoUntil"] = r.undo_until ? nlohmann::ordered_json(*r.undo_until) : nlohmann::ordered_json(nullptr);
    j["deduplicated"] = r.deduplicated;
}

}  // namespace core::records::queue
