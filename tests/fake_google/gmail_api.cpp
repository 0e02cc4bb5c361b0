// The method table of the fake Gmail API and the check of a request against
// it. Every fact below is taken from Google's discovery document for Gmail
// v1, revision 20240520, unless its comment says otherwise.
#include "fake_google/gmail_api.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <map>

#include "core/text.h"

namespace test::fake_google::gmail_api {

namespace {

using Json = nlohmann::json;
using core::text::ascii_lower;
using core::text::iequals_ascii;

// --- parameters ---

enum class Type { String, Bool, UInt32, UInt64, Enum };

// Entries are filled by position, so an entry that needs a later field must spell out all those
// before it. values is read only for Enum, min and max only for the two integer types.
struct Param {
    std::string_view name;
    Type type = Type::String;
    bool repeated = false;
    bool required = false;
    std::vector<std::string_view> values{};  // Enum
    std::uint64_t min = 0;
    // The default leaves the upper bound to the type itself, which check_value tests separately.
    std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
};

// The standard parameters every method takes.
const std::vector<Param>& standard_params() {
    // Built on the first call and kept for the life of the program, so check_query may hold
    // pointers into it.
    static const std::vector<Param> p = {
        {"$.xgafv", Type::Enum, false, false, {"1", "2"}},
        {"access_token"},
        {"alt", Type::Enum, false, false, {"json", "media", "proto"}},
        {"callback"},
        {"fields"},
        {"key"},
        {"oauth_token"},
        {"prettyPrint", Type::Bool},
        {"quotaUser"},
        {"uploadType"},
        {"upload_protocol"},
    };
    return p;
}

// methods() copies these shared parameters into each entry that lists them, so a change here
// reaches every method that names the constant.
const Param kIncludeSpamTrash{"includeSpamTrash", Type::Bool};
const Param kLabelIds{"labelIds", Type::String, true};
// Values outside 1 to kMaxPageSize are refused, not clamped: maxResults=0 is an error.
const Param kMaxResults{"maxResults", Type::UInt32, false, false, {}, 1, kMaxPageSize};
const Param kPageToken{"pageToken"};
const Param kQ{"q"};
const Param kMetadataHeaders{"metadataHeaders", Type::String, true};
const Param kMessageFormat{"format", Type::Enum, false, false, {"minimal", "full", "raw", "metadata"}};
// threads.get has no raw form.
const Param kThreadFormat{"format", Type::Enum, false, false, {"full", "metadata", "minimal"}};
// Being repeated, it may occur several times in a query, and each occurrence is checked against
// the list on its own.
const Param kHistoryTypes{"historyTypes", Type::Enum, true, false,
                          {"messageAdded", "messageDeleted", "labelAdded", "labelRemoved"}};
const Param kLabelId{"labelId"};
// Declared uint64; Gmail refuses values beyond the int64 range.
const Param kStartHistoryId{"startHistoryId", Type::UInt64, false, true, {}, 0,
                            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())};

// --- request schemas ---

enum class Field { String, Bytes, Int32, Int64, UInt64, StringList, Object, AnyObject };

// Declared ahead because Member points to a Schema while Schema holds Members.
struct Schema;
// One field a JSON body may carry. check_object dereferences schema whenever type is Object, so
// such an entry must set it; for the other types it stays null.
struct Member {
    std::string_view name;   // camelCase, as the document writes it
    std::string_view proto;  // the proto field name, which Google accepts too
    Field type;
    const Schema* schema = nullptr;  // Object
};
struct Schema {
    std::vector<Member> members;
};

// MessagePart is accepted as any object: the client never sends one.
const Schema kMessage{{
    {"historyId", "history_id", Field::UInt64},
    {"id", "id", Field::String},
    {"internalDate", "internal_date", Field::Int64},
    {"labelIds", "label_ids", Field::StringList},
    {"payload", "payload", Field::AnyObject},
    {"raw", "raw", Field::Bytes},
    {"sizeEstimate", "size_estimate", Field::Int32},
    {"snippet", "snippet", Field::String},
    {"threadId", "thread_id", Field::String},
}};
// The nested entry holds the address of kMessage, so a draft's message obeys the same rules as a
// message sent directly.
const Schema kDraft{{
    {"id", "id", Field::String},
    {"message", "message", Field::Object, &kMessage},
}};
const Schema kModifyThreadRequest{{
    {"addLabelIds", "add_label_ids", Field::StringList},
    {"removeLabelIds", "remove_label_ids", Field::StringList},
}};

// --- methods ---

struct Method {
    // The checks further down compare this text literally, for instance with "threads.modify" or
    // the prefix "drafts.". Renaming an entry without changing them would silently switch those
    // checks off.
    std::string_view operation;
    std::string_view http;
    // resolve compares the number of segments first, so an entry matches paths of exactly this
    // length.
    std::vector<std::string_view> path;  // after "users/{userId}/"; "{}" is an id
    std::vector<Param> params{};
    const Schema* request = nullptr;  // none: the method takes no body
    // An entry that sets this must also set request, because read_upload dereferences the schema
    // for multipart metadata.
    bool upload = false;              // also served under "/upload/" (simple: media and multipart)
};

const std::vector<Method>& methods() {
    // Static storage keeps the addresses stable: resolve returns pointers into this vector and its
    // callers go on using them.
    static const std::vector<Method> m = {
        {"profile", "GET", {"profile"}},
        {"labels.list", "GET", {"labels"}},
        {"labels.get", "GET", {"labels", "{}"}},
        {"threads.list", "GET", {"threads"}, {kIncludeSpamTrash, kLabelIds, kMaxResults, kPageToken, kQ}},
        {"threads.get", "GET", {"threads", "{}"}, {kThreadFormat, kMetadataHeaders}},
        {"threads.modify", "POST", {"threads", "{}", "modify"}, {}, &kModifyThreadRequest},
        {"threads.trash", "POST", {"threads", "{}", "trash"}},
        {"threads.untrash", "POST", {"threads", "{}", "untrash"}},
        {"history.list", "GET", {"history"}, {kHistoryTypes, kLabelId, kMaxResults, kPageToken, kStartHistoryId}},
        {"messages.get", "GET", {"messages", "{}"}, {kMessageFormat, kMetadataHeaders}},
        {"messages.attachments.get", "GET", {"messages", "{}", "attachments", "{}"}},
        {"messages.send", "POST", {"messages", "send"}, {}, &kMessage, true},
        {"drafts.list", "GET", {"drafts"}, {kIncludeSpamTrash, kMaxResults, kPageToken, kQ}},
        {"drafts.get", "GET", {"drafts", "{}"}, {kMessageFormat}},
        {"drafts.create", "POST", {"drafts"}, {}, &kDraft, true},
        {"drafts.update", "PUT", {"drafts", "{}"}, {}, &kDraft, true},
        {"drafts.delete", "DELETE", {"drafts", "{}"}},
        {"drafts.send", "POST", {"drafts", "send"}, {}, &kDraft, true},
    };
    return m;
}

// The method and its path ids; literal segments win over ids.
const Method* resolve(const Request& r, std::vector<std::string>* ids) {
    // Scans the whole table and keeps the match with the most literal segments; on a tie the
    // earlier entry stays, as the comparison is strict.
    const Method* best = nullptr;
    std::size_t best_literals = 0;
    for (const auto& m : methods()) {
        // The HTTP verb is compared before the path, so GET drafts/send can only be drafts.get
        // with the id "send", while POST drafts/send is drafts.send. An upload request matches
        // upload methods only; a plain request may match either kind.
        if (m.http != r.method || m.path.size() != r.segments.size() || (r.upload && !m.upload)) continue;
        bool ok = true;
        std::size_t literals = 0;
        for (std::size_t i = 0; ok && i < m.path.size(); ++i) {
            // An empty segment is never taken as an id, so "labels/" with nothing behind the slash
            // does not resolve to labels.get.
            if (m.path[i] == "{}") ok = !r.segments[i].empty();
            else if (m.path[i] == r.segments[i]) ++literals;
            else ok = false;
        }
        if (ok && (!best || literals > best_literals)) {
            best = &m;
            best_literals = literals;
        }
    }
    // Ids are collected only for the winner, in path order: for messages.attachments.get the
    // message id comes first and the attachment id second. Without a match the caller's vector is
    // left untouched.
    if (best && ids) {
        ids->clear();
        for (std::size_t i = 0; i < best->path.size(); ++i)
            if (best->path[i] == "{}") ids->push_back(r.segments[i]);
    }
    return best;
}

// "maxResults" -> "max_results", as Google names fields in its texts.
std::string snake(std::string_view name) {
    // Each capital gets its own underscore, so "startHistoryId" becomes "start_history_id"; a name
    // without capitals, such as "q", comes back unchanged.
    std::string out;
    for (char c : name) {
        if (std::isupper(static_cast<unsigned char>(c))) {
            out.push_back('_');
            out.push_back(core::text::ascii_lower(c));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
    // Only plain digits pass: an empty string, a sign, a space or a decimal point gives none.
    // Leading zeros are accepted.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The digit test cannot see overflow, but from_chars reports it: 18446744073709551615 is read,
    // and one more gives none.
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string_view type_name(Type t) {
    switch (t) {
        case Type::Bool: return "TYPE_BOOL";
        case Type::UInt32: return "TYPE_UINT32";
        case Type::UInt64: return "TYPE_UINT64";
        case Type::Enum: return "TYPE_ENUM";
        case Type::String: break;
    }
    // String falls through to here, so the function returns a value on every path.
    return "TYPE_STRING";
}

std::optional<Refusal> check_value(const Param& p, const std::string& value) {
    // Builds the refusal only when it is needed. For maxResults=0 the text is: Invalid value at
    // 'max_results' (TYPE_UINT32), "0".
    auto bad = [&] {
        return invalid_argument("Invalid value at '" + snake(p.name) + "' (" + std::string(type_name(p.type)) +
                                "), \"" + value + "\"");
    };
    switch (p.type) {
        case Type::String: return std::nullopt;
        case Type::Bool:
            // Letter case is ignored, but no other spelling counts: "TRUE" passes, while "1" and
            // the empty string are refused.
            if (iequals_ascii(value, "true") || iequals_ascii(value, "false")) return std::nullopt;
            return bad();
        case Type::Enum:
            // Enum values match without regard to case, so format=FULL is taken as "full".
            for (auto v : p.values)
                if (iequals_ascii(v, value)) return std::nullopt;
            return bad();
        case Type::UInt32:
        case Type::UInt64: {
            const auto n = parse_unsigned(value);
            // Both integer types are parsed as 64 bits, so the narrower limit has to be applied
            // here: 4294967296 parses but is refused for a UInt32.
            const std::uint64_t type_max =
                p.type == Type::UInt32 ? std::numeric_limits<std::uint32_t>::max() : std::numeric_limits<std::uint64_t>::max();
            if (!n || *n > type_max || *n < p.min || *n > p.max) return bad();
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Walks the query in order and stops at the first fault. Missing parameters are looked for only
// after all given ones have passed.
std::optional<Refusal> check_query(const Method& m, const QueryPairs& query) {
    std::map<std::string, int> seen;
    for (const auto& [name, value] : query) {
        // The method's own parameters and the standard ones form one set of names. Names are
        // compared exactly, so "maxresults" is unknown.
        const Param* p = nullptr;
        for (const auto& c : m.params)
            if (c.name == name) p = &c;
        for (const auto& c : standard_params())
            if (c.name == name) p = &c;
        if (!p)
            return invalid_argument("Invalid JSON payload received. Unknown name \"" + name +
                                    "\": Cannot bind query parameter. Field '" + name +
                                    "' could not be found in request message.");
        // The count is raised before the test, so the second occurrence is the one refused: two
        // labelIds pass, two q do not.
        if (++seen[name] > 1 && !p->repeated)
            return invalid_argument("Invalid JSON payload received. Repeated values for field '" + snake(name) +
                                    "' which is not repeated.");
        if (auto r = check_value(*p, value)) return r;
    }
    // Runs after the loop because seen must be complete. Presence is enough here, since the value
    // itself has already been through check_value.
    for (const auto& p : m.params)
        if (p.required && !seen.contains(std::string(p.name)))
            return invalid_argument("Required parameter: " + std::string(p.name));
    return std::nullopt;
}

// --- bodies ---

std::string join(std::string_view at, std::string_view name) {
    // Builds the dotted path used in error texts: "" and "message" give "message", then "message"
    // and "raw" give "message.raw".
    return at.empty() ? std::string(name) : std::string(at) + "." + std::string(name);
}

// The replace handler puts a substitute character in place of invalid UTF-8, where dump would
// otherwise throw.
std::string shown(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Accepts a JSON integer or a string of digits, since proto3 JSON writes 64-bit integers as
// strings. Numbers with a fraction or exponent, such as 1.0, count as floating point and are
// refused.
bool integer_value(const Json& v, bool is_signed) {
    // The library stores parsed non-negative integers as unsigned, so the signed read is reached
    // only for signed storage, where zero or more is still acceptable.
    if (v.is_number_integer()) return is_signed || v.is_number_unsigned() || v.get<std::int64_t>() >= 0;
    if (!v.is_string()) return false;
    std::string s = v.get<std::string>();
    // Drops one minus sign so that the rest can go through parse_unsigned: "-5" passes, while "-"
    // leaves nothing and "--5" leaves a sign, and both are refused.
    if (is_signed && !s.empty() && s[0] == '-') s.erase(0, 1);
    return parse_unsigned(s).has_value();
}

// Checks `value` against the schema and rewrites proto field names to the
// camelCase ones; JSON null is an unset member, as in proto3 JSON.
std::optional<Refusal> check_object(const Schema& schema, Json& value, const std::string& at) {
    // At the top level the path is empty, so the text says 'body'; a nested value is named by its
    // dotted path.
    if (!value.is_object())
        return invalid_argument("Invalid value at '" + (at.empty() ? std::string("body") : at) + "' (" +
                                "TYPE_MESSAGE), " + shown(value));
    // The result is gathered in a new object and swapped in only at the end. Members are moved out
    // of value on the way, so after a refusal value may be partly emptied and must not be used.
    Json out = Json::object();
    for (auto& [key, member] : value.items()) {
        const Member* m = nullptr;
        for (const auto& c : schema.members)
            if (c.name == key || c.proto == key) m = &c;
        // Comes before the null test, so an unknown name is refused even when its value is null.
        if (!m)
            return invalid_argument("Invalid JSON payload received. Unknown name \"" + key + "\"" +
                                    (at.empty() ? std::string() : " at '" + at + "'") + ": Cannot find field.");
        // Leaving the member out lets later code treat null and absent alike: it only has to ask
        // whether the key exists.
        if (member.is_null()) continue;
        const std::string here = join(at, snake(m->name));
        auto bad = [&](std::string_view type) {
            return invalid_argument("Invalid value at '" + here + "' (" + std::string(type) + "), " + shown(member));
        };
        switch (m->type) {
            case Field::String:
                if (!member.is_string()) return bad("TYPE_STRING");
                break;
            case Field::Bytes:
                if (!member.is_string()) return bad("TYPE_BYTES");
                // The decoded bytes are dropped and the text is kept as sent. What matters later
                // is that a "raw" that got this far is known to decode.
                if (!decode_bytes(member.get<std::string>()))
                    return invalid_argument("Invalid value at '" + here + "' (TYPE_BYTES), Base64 decoding failed");
                break;
            case Field::Int32:
            case Field::Int64:
                if (!integer_value(member, true)) return bad(m->type == Field::Int32 ? "TYPE_INT32" : "TYPE_INT64");
                break;
            case Field::UInt64:
                if (!integer_value(member, false)) return bad("TYPE_UINT64");
                break;
            case Field::StringList:
                if (!member.is_array()) return bad("TYPE_STRING");
                // Every item must be a string, a null inside the list included; string_list relies
                // on this when it reads the items without a test.
                for (const auto& item : member)
                    if (!item.is_string()) return bad("TYPE_STRING");
                break;
            case Field::Object:
                // The nested object is rewritten in place before it is moved into out, so its
                // field names are camelCase as well.
                if (auto r = check_object(*m->schema, member, here)) return r;
                break;
            case Field::AnyObject:
                if (!member.is_object()) return bad("TYPE_MESSAGE");
                break;
        }
        // Catches one field given under both spellings, such as "threadId" next to "thread_id".
        // The same key written twice is not seen here, because the parser has already merged it
        // into one.
        if (out.contains(m->name))
            return invalid_argument("Invalid JSON payload received. Duplicate field \"" + std::string(m->name) + "\"");
        out[std::string(m->name)] = std::move(member);
    }
    value = std::move(out);
    return std::nullopt;
}

// The media type without parameters, lower-cased.
std::string media_type(std::string_view content_type) {
    // "Multipart/Related; boundary=x" becomes "multipart/related". Without a semicolon find gives
    // npos and the whole text is used.
    return ascii_lower(core::text::trim_ascii(content_type.substr(0, content_type.find(';')), " \t"));
}

std::string parameter(std::string_view content_type, std::string_view name) {
    // The name is searched in a lower-cased copy, but the value is cut from the original at the
    // same offset, because a multipart boundary is case-sensitive.
    const std::string l = ascii_lower(content_type);
    const std::string key = std::string(name) + "=";
    for (std::size_t at = l.find(key); at != std::string::npos; at = l.find(key, at + 1)) {
        // A hit must start the text or follow a separator, so "boundary=" inside "xboundary=" is
        // passed over and the search goes on.
        if (at > 0 && l[at - 1] != ';' && l[at - 1] != ' ' && l[at - 1] != '\t') continue;
        std::string_view v = content_type.substr(at + key.size());
        // A quoted value runs to the next quote and may therefore contain semicolons and spaces;
        // the unquoted form below ends at the first semicolon.
        if (!v.empty() && v[0] == '"') {
            v.remove_prefix(1);
            return std::string(v.substr(0, v.find('"')));
        }
        return std::string(core::text::trim_ascii(v.substr(0, v.find(';')), " \t"));
    }
    // A missing parameter and an empty one look the same to the caller, which refuses both.
    return {};
}

std::optional<Json> parse_json(std::string_view text) {
    // With exceptions turned off, a syntax error yields a discarded value, which is turned into
    // none here.
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

Refusal unparsable() { return invalid_argument("Invalid JSON payload received. Unexpected token."); }

// The media an upload accepts: message/*.
std::optional<Refusal> check_media_type(std::string_view content_type) {
    const std::string t = media_type(content_type);
    // The size test demands a subtype after the eight characters of "message/". An absent content
    // type gives an empty string and is refused too.
    if (t.starts_with("message/") && t.size() > 8) return std::nullopt;
    return Refusal{400, "Media type '" + t + "' is not supported. Valid media types: [message/*]", "badContent",
                   "INVALID_ARGUMENT"};
}

Refusal too_large(std::string message) { return Refusal{413, std::move(message), "uploadTooLarge", "OUT_OF_RANGE"}; }
Refusal media_too_large() {
    return too_large("Media larger than the maximum of " + std::to_string(kUploadMaxBytes) + " bytes");
}

// One part of a multipart/related body: its Content-Type and content.
struct BodyPart {
    // content is a view into the request body and must not outlive it; the type is copied.
    std::string content_type;
    std::string_view content;
};

// Splits the body at its delimiter lines. Gives none when the first or closing delimiter is
// missing or a part's header has no end.
std::optional<std::vector<BodyPart>> split_related(std::string_view body, const std::string& boundary) {
    const std::string delim = "--" + boundary;
    std::vector<BodyPart> parts;
    // A delimiter counts only at the very start or after a line break, so the same characters
    // within a line do not split the body. Text before the first delimiter is skipped.
    std::size_t pos = body.starts_with(delim) ? 0 : body.find("\r\n" + delim);
    if (pos == std::string_view::npos) return std::nullopt;
    // Steps over the line break, so that at the top of the loop pos always stands on the dashes of
    // a delimiter.
    if (pos != 0) pos += 2;
    for (;;) {
        pos += delim.size();
        // Two more dashes mark the closing delimiter, and whatever follows it is ignored.
        if (body.substr(pos, 2) == "--") return parts;
        const auto line_end = body.find("\r\n", pos);
        if (line_end == std::string_view::npos) return std::nullopt;
        // The search starts at the delimiter's own line break, not behind it, so a part without
        // headers is found as well. In "--b\r\n\r\nX\r\n--b--" both line_end and head_end are 3,
        // the header is empty and the content is "X".
        const auto head_end = body.find("\r\n\r\n", line_end);
        if (head_end == std::string_view::npos) return std::nullopt;
        const auto next = body.find("\r\n" + delim, head_end + 4);
        if (next == std::string_view::npos) return std::nullopt;
        BodyPart part;
        // Keeps the line break of the last header line, so each line is cut off in the same way.
        // With no headers the length comes to zero.
        std::string_view head = body.substr(line_end + 2, head_end + 2 - (line_end + 2));
        while (!head.empty()) {
            const auto eol = head.find("\r\n");
            std::string_view line = head.substr(0, eol);
            head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
            const auto colon = line.find(':');
            if (colon != std::string_view::npos && iequals_ascii(line.substr(0, colon), "Content-Type")) {
                part.content_type = std::string(core::text::trim_ascii(line.substr(colon + 1), " \t"));
            }
        }
        // The line break in front of a delimiter belongs to the delimiter, so it is not part of
        // the content.
        part.content = body.substr(head_end + 4, next - (head_end + 4));
        parts.push_back(std::move(part));
        pos = next + 2;
    }
}

// A request resource sent as a JSON body, checked against the method.
std::optional<Refusal> read_json_body(const Request& r, const Method& m, Call& call, std::size_t limit) {
    // The limit is tested before parsing, so an oversized body is answered with 413 even if it is
    // not valid JSON.
    if (r.body.size() > limit)
        return too_large("Request payload size exceeds the limit: " + std::to_string(limit) + " bytes.");
    const bool blank = r.body.find_first_not_of(" \t\r\n") == std::string_view::npos;
    if (!m.request) {
        // Methods without a request resource take no body; an empty object
        // is the usual way to send none.
        if (blank) return std::nullopt;
        auto j = parse_json(r.body);
        if (!j) return unparsable();
        // An array or a bare value has no key to name, so the text then carries an empty name.
        if (!j->is_object() || !j->empty())
            return invalid_argument("Invalid JSON payload received. Unknown name \"" +
                                    (j->is_object() ? j->begin().key() : std::string()) + "\": Cannot find field.");
        return std::nullopt;
    }
    // A missing body is not refused here; check_label_change and check_message_present decide
    // later whether the method can do without it.
    if (blank) return std::nullopt;
    if (media_type(r.content_type) != "application/json")
        return invalid_argument("Invalid JSON payload received. Content-Type \"" + r.content_type +
                                "\" is not application/json.");
    auto j = parse_json(r.body);
    if (!j) return unparsable();
    if (auto refused = check_object(*m.request, *j, "")) return refused;
    // Stored only after check_object has renamed the fields, so code reading call.resource needs
    // to look for the camelCase names alone.
    call.resource = std::move(*j);
    return std::nullopt;
}

// The message bytes and metadata of a simple upload (media or multipart), or
// the metadata of a resumable upload's start.
std::optional<Refusal> read_upload(const Request& r, const Method& m, Call& call, std::size_t limit) {
    const auto type = first(r.query, "uploadType");
    if (!type)
        return invalid_argument(
            "Upload requests must include an uploadType URL parameter and a URL path beginning with /upload/");
    // Here the whole body is the message, so no metadata can come with it and call.resource is not
    // filled.
    if (*type == "media") {
        if (auto refused = check_media_type(r.content_type)) return refused;
        if (r.body.size() > kUploadMaxBytes)
            return media_too_large();
        call.media = std::string(r.body);
        return std::nullopt;
    }
    if (*type == "resumable") {
        // The media comes later, to the session URI; Google takes the
        // X-Upload-Content-Type as its type (octet-stream when missing).
        if (auto refused = check_media_type(r.upload_content_type.value_or("application/octet-stream")))
            return refused;
        // The announced length is optional; when the header is absent call.upload_length is left
        // as it was.
        if (r.upload_content_length) {
            const auto n = parse_unsigned(*r.upload_content_length);
            if (!n) return invalid_argument("Invalid X-Upload-Content-Length: " + *r.upload_content_length);
            if (*n > kUploadMaxBytes)
                return media_too_large();
            call.upload_length = *n;
        }
        // Tells check to return before it asks for a message, and complete_upload clears it once
        // the media is there.
        call.resumable = true;
        // The metadata, as a JSON body of its own (none at all is fine).
        return read_json_body(r, m, call, limit);
    }
    if (*type != "multipart") return invalid_argument("Invalid upload type: " + *type);
    if (media_type(r.content_type) != "multipart/related")
        return invalid_argument("Multipart upload requests must be multipart/related");
    const std::string boundary = parameter(r.content_type, "boundary");
    if (boundary.empty()) return invalid_argument("Multipart upload requests need a boundary");
    auto parts = split_related(r.body, boundary);
    // The size test must come before the parts are indexed. The order is fixed too: JSON metadata
    // first, then the message.
    if (!parts || parts->size() != 2 || media_type((*parts)[0].content_type) != "application/json")
        return invalid_argument("Multipart upload bodies are a JSON metadata part followed by the media");
    if (auto refused = check_media_type((*parts)[1].content_type)) return refused;
    // Measures the media part alone; the metadata and the delimiters do not count towards the
    // limit.
    if ((*parts)[1].content.size() > kUploadMaxBytes)
        return media_too_large();
    auto metadata = parse_json((*parts)[0].content);
    if (!metadata) return unparsable();
    if (auto refused = check_object(*m.request, *metadata, "")) return refused;
    call.resource = std::move(*metadata);
    // Copied, because the parts are views into the request body while the call is handed back to
    // the caller.
    call.media = std::string((*parts)[1].content);
    return std::nullopt;
}

std::vector<std::string> string_list(const Json& object, std::string_view key) {
    std::vector<std::string> out;
    // A missing key gives an empty list. Reading the items as strings relies on check_object
    // having accepted the resource; on another type get would throw.
    if (auto it = object.find(std::string(key)); it != object.end())
        for (const auto& v : *it) out.push_back(v.get<std::string>());
    return out;
}

// Label-change rules that need no mailbox. SENT, DRAFT and CHAT are set by
// Gmail alone ("cannot apply or remove the DRAFTS or SENT labels").
std::optional<Refusal> check_label_change(const Json& resource) {
    const auto add = string_list(resource, "addLabelIds");
    const auto remove = string_list(resource, "removeLabelIds");
    // Both lists empty, both absent and a blank body all end here, since string_list makes no
    // difference between them.
    if (add.empty() && remove.empty()) return invalid_argument("No label add or removes specified");
    // The limit holds for each list separately, so a full list to add and a full list to remove
    // may go together.
    if (add.size() > kMaxLabelsPerChange || remove.size() > kMaxLabelsPerChange)
        return invalid_argument("Too many labels in one change (at most " + std::to_string(kMaxLabelsPerChange) +
                                " to add and " + std::to_string(kMaxLabelsPerChange) + " to remove)");
    for (const auto* list : {&add, &remove})
        for (const auto& id : *list)
            if (id == "SENT" || id == "DRAFT" || id == "CHAT") return invalid_argument("Invalid label: " + id);
    return std::nullopt;
}

// A message to send or store needs its raw form, in the body or uploaded.
constexpr std::string_view kRawRequired =
    "'raw' RFC822 payload message string or uploading message via /upload/* URL required";

// An empty "raw" is proto3's unset value: no message at all.
bool has_raw(const Json& message) {
    auto it = message.find("raw");
    // Relies on check_object having made sure that "raw" is a string.
    return it != message.end() && !it->get<std::string>().empty();
}

std::optional<Refusal> check_message_present(const Method& m, const Call& call) {
    // Uploaded media stands in for "raw", so the metadata beside it need not carry one. Media that
    // is present but empty is refused like a missing message.
    if (call.media) {
        if (call.media->empty()) return invalid_argument(std::string(kRawRequired));
        return std::nullopt;
    }
    if (m.operation == "messages.send" && !has_raw(call.resource)) return invalid_argument(std::string(kRawRequired));
    if (m.operation == "drafts.create" || m.operation == "drafts.update") {
        // Must precede the lookup below: the call is const, and the library's const operator[]
        // requires the key to exist.
        if (!call.resource.contains("message")) return invalid_argument("Missing draft message");
        if (!has_raw(call.resource["message"])) return invalid_argument(std::string(kRawRequired));
    }
    if (m.operation == "drafts.send") {
        // The draft as stored, or first replaced by the message given with it.
        auto id = call.resource.find("id");
        // The path of drafts.send has no id segment, so the draft is named by "id" in the body.
        if (id == call.resource.end() || !is_draft_id(id->get<std::string>())) return invalid_id();
        // A message without "raw" passes and a filled one passes; only an empty "raw" is refused.
        // A null one was already dropped by check_object and counts as absent.
        if (call.resource.contains("message") && call.resource["message"].contains("raw") &&
            !has_raw(call.resource["message"]))
            return invalid_argument(std::string(kRawRequired));
    }
    return std::nullopt;
}

// The path ids Gmail reads as numbers: message and thread ids (hex) and
// draft ids; label and attachment ids are opaque.
std::optional<Refusal> check_path_ids(const Method& m, const Call& call) {
    // Lists, sends and the profile have no ids in their path, so there is nothing to test.
    if (call.ids.empty() || m.operation.starts_with("labels.")) return std::nullopt;
    const bool draft = m.operation.starts_with("drafts.");
    // Only the first id is tested, which leaves the attachment id behind a message id unchecked,
    // as it is opaque.
    if (draft ? !is_draft_id(call.ids[0]) : !is_message_id(call.ids[0])) return invalid_id();
    return std::nullopt;
}

// --- the message of a send ---

struct HeaderField {
    // A view into the message, which must outlive the field; the value is a copy because unfolding
    // joins lines.
    std::string_view name;
    std::string value;  // unfolded
};

// The header block, unfolded; none when the message does not begin with a
// header field (all of it is then body).
std::optional<std::vector<HeaderField>> header_block(std::string_view rfc822) {
    std::vector<HeaderField> fields;
    std::size_t pos = 0;
    while (pos < rfc822.size()) {
        // Lines are split at the line feed and a carriage return before it is dropped, so both
        // line endings work. A last line without an ending runs to the end of the text.
        std::size_t eol = rfc822.find('\n', pos);
        if (eol == std::string_view::npos) eol = rfc822.size();
        std::string_view line = rfc822.substr(pos, eol - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = eol + 1;
        // The blank line closes the header block. If it is the very first line there are no fields
        // and the result is none.
        if (line.empty()) break;
        // A line starting with a blank continues the field before it, so a recipient list wrapped
        // over two lines is counted as one value. The extra spaces this leaves are trimmed when
        // the addresses are read.
        if (line[0] == ' ' || line[0] == '\t') {
            if (fields.empty()) return std::nullopt;
            fields.back().value += " ";
            fields.back().value += line;
            continue;
        }
        const auto colon = line.find(':');
        // A line that is no header field ends the block just as a blank line does: fields read so
        // far are kept, and with none the message counts as having no header.
        if (colon == 0 || colon == std::string_view::npos) return fields.empty() ? std::nullopt : std::optional(fields);
        const std::string_view name = line.substr(0, colon);
        // A name may hold only visible ASCII, so "Dear Bob: hello" is not taken for a field,
        // because of its space.
        for (const char c : name)
            if (c <= ' ' || c > '~') return fields.empty() ? std::nullopt : std::optional(fields);
        fields.push_back({name, std::string(line.substr(colon + 1))});
    }
    if (fields.empty()) return std::nullopt;
    return fields;
}

bool addr_spec(std::string_view a) {
    a = core::text::trim_ascii(a, " \t");
    const auto at = a.rfind('@');
    // Both sides of the last @ must be non-empty, which also lets front and back be called on the
    // domain below.
    if (at == std::string_view::npos || at == 0 || at + 1 == a.size()) return false;
    for (const char c : a)
        if (c == ' ' || c == '\t' || c == '<' || c == '>' || c == ',' || c == ';') return false;
    const std::string_view domain = a.substr(at + 1);
    return domain.find('@') == std::string_view::npos && domain.front() != '.' && domain.back() != '.';
}

// The addresses of an address-list header; none when one of its entries is
// not an address. Groups give their members; empty entries are skipped.
std::optional<std::size_t> count_addresses(std::string_view value) {
    // Works in two passes: the first splits the value into entries, the second checks each entry
    // and counts it.
    std::vector<std::string> items;
    std::string item;
    bool quoted = false;
    int angle = 0, comment = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quoted) {
            // An escaped character is consumed together with its backslash, so \" does not end the
            // quoted text.
            if (c == '\\' && i + 1 < value.size()) {
                item.push_back('x');
                ++i;
                continue;
            }
            if (c == '"') quoted = false;
            item.push_back('x');  // the display name's text plays no part
            continue;
        }
        // Comments may nest, and their text is dropped altogether, so a comma inside one does not
        // split an entry.
        if (comment > 0) {
            if (c == '(') ++comment;
            else if (c == ')') --comment;
            continue;
        }
        if (c == '"') {
            quoted = true;
            item.push_back('x');
        } else if (c == '(') {
            ++comment;
        } else if (c == '<') {
            ++angle;
            item.push_back(c);
        } else if (c == '>') {
            --angle;
            // A semicolon splits as well, because it ends a group.
            item.push_back(c);
        } else if ((c == ',' || c == ';') && angle == 0) {
            items.push_back(std::move(item));
            item.clear();
        } else if (c == ':' && angle == 0) {
            item.clear();  // a group's name
        } else {
            item.push_back(c);
        }
    }
    // An unclosed quote or comment or an unbalanced bracket makes the whole header invalid.
    if (quoted || angle != 0 || comment != 0) return std::nullopt;
    // The last entry has no separator behind it and would be lost without this.
    items.push_back(std::move(item));
    std::size_t count = 0;
    for (const auto& raw : items) {
        const std::string_view entry = core::text::trim_ascii(raw, " \t");
        if (entry.empty()) continue;
        const auto open = entry.find('<');
        if (open != std::string_view::npos) {
            const auto close = entry.find('>', open);
            // The closing bracket must be the last character, so text after it is refused; a
            // missing one gives npos and fails the same test.
            if (close != entry.size() - 1 || !addr_spec(entry.substr(open + 1, close - open - 1))) return std::nullopt;
        } else if (!addr_spec(entry)) {
            return std::nullopt;
        }
        ++count;
    }
    return count;
}

}  // namespace

nlohmann::json error_body(int code, std::string_view message, std::string_view reason, std::string_view status) {
    // The library turns a list of key and value pairs into an object, so "errors" is wrapped in an
    // explicit array to stay a list with one entry.
    return {{"error",
             {{"code", code},
              {"message", message},
              {"errors", Json::array({{{"message", message}, {"domain", "global"}, {"reason", reason}}})},
              {"status", status}}}};
}

// The reason and status are left to the defaults of Refusal, which the other refusals here
// override.
Refusal invalid_argument(std::string message) { return Refusal{400, std::move(message)}; }
Refusal invalid_id() { return invalid_argument("Invalid id value"); }
Refusal invalid_thread_id() { return invalid_argument("Invalid thread_id value"); }

bool is_message_id(std::string_view id) {
    // Sixteen hex digits are 64 bits, the most an id may have; both letter cases are accepted.
    if (id.empty() || id.size() > 16) return false;
    return std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

bool is_draft_id(std::string_view id) {
    // The form is "r", an optional minus and 1 to 19 digits, so "r-123" passes. "r" fails here,
    // while "r-" gets through and fails the empty test below.
    if (id.size() < 2 || id[0] != 'r') return false;
    id.remove_prefix(1);
    if (id[0] == '-') id.remove_prefix(1);
    if (id.empty() || id.size() > 19) return false;
    return std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<Refusal> check_sendable(std::string_view rfc822) {
    // Without a header block there can be no recipient, so both cases get the same answer.
    const auto fields = header_block(rfc822);
    if (!fields) return invalid_argument("Recipient address required");
    std::size_t recipients = 0;
    for (const auto& f : *fields) {
        // Adds up all To, Cc and Bcc fields, including repeated ones, so a message with only a Bcc
        // is sendable. One malformed field refuses the message even if others are good.
        for (const std::string_view name : {"To", "Cc", "Bcc"}) {
            if (!iequals_ascii(f.name, name)) continue;
            const auto n = count_addresses(f.value);
            if (!n) return invalid_argument("Invalid " + std::string(name) + " header");
            recipients += *n;
        }
    }
    // Reached with zero when the fields are missing, empty or hold only empty groups.
    if (recipients == 0) return invalid_argument("Recipient address required");
    return std::nullopt;
}
Refusal not_found() { return Refusal{404, "Requested entity was not found.", "notFound", "NOT_FOUND"}; }

// Matches the verb and path alone, so it names the operation even for a request that check would
// refuse; an unmatched one gives an empty string.
std::string operation_of(const Request& request) {
    const Method* m = resolve(request, nullptr);
    return m ? std::string(m->operation) : std::string();
}

// The order of the steps decides which fault is reported when a request has several: path, query,
// body, labels, ids, then the message.
std::expected<Call, Refusal> check(const Request& r, std::size_t json_body_limit) {
    Call call;
    const Method* m = resolve(r, &call.ids);
    if (!m) return std::unexpected(not_found());
    call.operation = std::string(m->operation);
    if (auto refused = check_query(*m, r.query)) return std::unexpected(*refused);
    auto refused = r.upload ? read_upload(r, *m, call, json_body_limit) : read_json_body(r, *m, call, json_body_limit);
    if (refused) return std::unexpected(*refused);
    if (m->operation == "threads.modify")
        if (auto label = check_label_change(call.resource)) return std::unexpected(*label);
    if (auto bad = check_path_ids(*m, call)) return std::unexpected(*bad);
    // The message tests below would refuse this call, as it has no media yet; complete_upload
    // makes them up.
    if (call.resumable) return call;  // the message comes later
    if (auto missing = check_message_present(*m, call)) return std::unexpected(*missing);
    if (m->operation == "messages.send") {
        const std::string bytes =
            call.media ? *call.media : *decode_bytes(call.resource["raw"].get<std::string>());
        if (auto refused = check_sendable(bytes)) return std::unexpected(*refused);
    }
    return call;
}

// Finishes a resumable upload: takes the call that check returned at the start, attaches the media
// and runs the message tests that were put off.
std::expected<Call, Refusal> complete_upload(Call started, std::string media) {
    const Method* m = nullptr;
    // A Call carries only the operation's name, so the table entry is looked up again; an unknown
    // name is answered with not_found.
    for (const auto& method : methods())
        if (method.operation == started.operation) m = &method;
    if (!m) return std::unexpected(not_found());
    // The actual size is tested here, because the announced length may have been absent at the
    // start.
    if (media.size() > kUploadMaxBytes)
        return std::unexpected(media_too_large());
    started.media = std::move(media);
    started.resumable = false;
    // Media is set by now, so this refuses an upload that turned out empty.
    if (auto missing = check_message_present(*m, started)) return std::unexpected(*missing);
    if (m->operation == "messages.send")
        if (auto refused = check_sendable(*started.media)) return std::unexpected(*refused);
    return started;
}

// Of several values under one name the earliest counts; none means the name is absent, which
// differs from an empty value.
std::optional<std::string> first(const QueryPairs& query, std::string_view name) {
    for (const auto& [k, v] : query)
        if (k == name) return v;
    return std::nullopt;
}

// Keeps the order of the query and gives an empty vector when the name is absent.
std::vector<std::string> all(const QueryPairs& query, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [k, v] : query)
        if (k == name) out.push_back(v);
    return out;
}

std::optional<std::string> decode_bytes(std::string_view in) {
    // Takes the standard and the URL-safe alphabet, even mixed in one text; any other character,
    // line breaks included, makes the decoding fail.
    static constexpr auto value_of = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+' || c == '-') return 62;
        if (c == '/' || c == '_') return 63;
        return -1;
    };
    while (!in.empty() && in.back() == '=') in.remove_suffix(1);
    // Padding is gone by now. One leftover character carries 6 bits, too few for a byte, so such a
    // length cannot be valid.
    if (in.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(in.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : in) {
        const int v = value_of(c);
        if (v < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        // Four characters of 6 bits make three bytes: "TWFu" gives "Man".
        if (++count == 4) {
            out.push_back(static_cast<char>((bits >> 16) & 0xFF));
            out.push_back(static_cast<char>((bits >> 8) & 0xFF));
            out.push_back(static_cast<char>(bits & 0xFF));
            bits = 0;
            count = 0;
        }
    }
    // Two leftover characters hold 12 bits, and the lowest 4 are dropped: "TQ" is 1232, which
    // shifted by 4 is 77, the letter M.
    if (count == 2) out.push_back(static_cast<char>((bits >> 4) & 0xFF));
    // Three leftover characters hold 18 bits, enough for two bytes with 2 bits dropped: "TWE"
    // gives "Ma".
    if (count == 3) {
        out.push_back(static_cast<char>((bits >> 10) & 0xFF));
        out.push_back(static_cast<char>((bits >> 2) & 0xFF));
    }
    // Empty input gives an empty string and not none, so callers must test for emptiness
    // themselves, as has_raw does.
    return out;
}

}  // namespace test::fake_google::gmail_api
