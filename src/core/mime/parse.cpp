// Received-message parsing: the Gmail part walk, strict Base64 body decoding
// with limits, and raw RFC 822 mail read with GMime.
#include "core/mime/parse.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include <gmime/gmime.h>

#include "core/mime/text_decode.h"
#include "core/text.h"

namespace core::mime::parse {
namespace {

using core::gmail::types::Header;
using core::gmail::types::Part;
namespace td = core::mime::text_decode;

constexpr int kMaxRawDepth = 32;

void ensure_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

using core::text::ascii_lower;
using core::text::iequals_ascii;
using core::text::trim_ascii;

const std::string* find_header(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& h : headers)
        if (iequals_ascii(h.name, name)) return &h.value;
    return nullptr;
}

std::optional<std::string> header_opt(const std::vector<Header>& headers, std::string_view name) {
    if (const auto* v = find_header(headers, name)) return *v;
    return std::nullopt;
}

std::string normalize_type(std::string_view type) {
    if (auto semi = type.find(';'); semi != std::string_view::npos) type = type.substr(0, semi);
    return ascii_lower(trim_ascii(type));
}

std::string notice() { return std::string(BODY_OMITTED_NOTICE); }

// A value that still carries RFC 2047 words (Gmail passes some through
// undecoded, notably in file names) or raw ISO-2022-JP; plain values are
// returned unchanged.
std::string decode_if_encoded(const std::string& v) {
    if (v.find("=?") == std::string::npos && v.find('\x1B') == std::string::npos) return v;
    return td::decode_header_words(v);
}

using core::mime::address::Mailbox;
using core::mime::address::parse_mailbox;

// Commas outside double quotes and at angle-bracket depth zero; a stray '>'
// takes the depth below zero and stops splitting until it is back.
std::vector<std::string_view> split_addresses(std::string_view value) {
    std::vector<std::string_view> out;
    bool quoted = false;
    long depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == '"') quoted = !quoted;
        else if (!quoted && c == '<') ++depth;
        else if (!quoted && c == '>') --depth;
        else if (!quoted && depth == 0 && c == ',') {
            out.push_back(value.substr(start, i - start));
            start = i + 1;
        }
    }
    out.push_back(value.substr(start));
    return out;
}

Participant completed(const Mailbox& m) {
    Participant p;
    p.email = m.address.value_or("");
    p.name = m.name ? decode_if_encoded(*m.name) : p.email;
    return p;
}

// ---- Base64 ----

int b64_value(char c, bool url) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (url) {
        if (c == '-') return 62;
        if (c == '_') return 63;
    } else {
        if (c == '+') return 62;
        if (c == '/') return 63;
    }
    return -1;
}

std::optional<Bytes> b64_decode_strict(std::string_view s, bool url, bool padded) {
    std::size_t pads = 0;
    if (padded) {
        if (s.size() % 4 != 0) return std::nullopt;
        while (pads < 2 && pads < s.size() && s[s.size() - 1 - pads] == '=') ++pads;
    }
    std::string_view body = s.substr(0, s.size() - pads);
    std::size_t rem = body.size() % 4;
    if (rem == 1) return std::nullopt;
    if (padded && pads != (rem == 0 ? 0 : 4 - rem)) return std::nullopt;
    Bytes out;
    out.reserve(body.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    int last = 0;
    for (char c : body) {
        int v = b64_value(c, url);
        if (v < 0) return std::nullopt;
        last = v;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    // Non-zero bits left over mean a non-canonical encoding.
    if (rem == 2 && (last & 0x0F) != 0) return std::nullopt;
    if (rem == 3 && (last & 0x03) != 0) return std::nullopt;
    return out;
}

// Removes Unicode white space; a malformed byte is kept as it is.
std::string strip_unicode_space(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        char32_t cp;
        const std::size_t len = core::text::decode_utf8(in, i, cp);
        if (len == 0) out.push_back(in[i]);
        else if (!core::text::is_white_space(cp)) out.append(in.substr(i, len));
        i += len == 0 ? 1 : len;
    }
    return out;
}

// ---- raw RFC 822 through GMime ----

template <class T>
struct GObjectPtr {
    T* p = nullptr;
    explicit GObjectPtr(T* ptr) : p(ptr) {}
    ~GObjectPtr() {
        if (p) g_object_unref(p);
    }
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
};

// The first header of that name, unfolded; undecoded but for raw ISO-2022-JP,
// which is read before anything parses the value (its escapes hold "(" and
// its two-byte codes any ASCII punctuation).
std::optional<std::string> raw_header(GMimeObject* obj, const char* name) {
    GMimeHeaderList* list = g_mime_object_get_header_list(obj);
    if (!list) return std::nullopt;
    GMimeHeader* h = g_mime_header_list_get_header(list, name);
    if (!h) return std::nullopt;
    const char* raw = g_mime_header_get_raw_value(h);
    if (!raw) return std::string();
    std::string v = td::unfold_header(raw);
    return td::iso2022jp_if_escaped(trim_ascii(v));
}

struct RawBodies {
    std::optional<std::string> text;
    std::optional<std::string> html;
};

std::string part_text(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content) return {};
    GObjectPtr<GMimeStream> mem(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, mem.p);
    GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.p));
    if (arr->len > kTextBodyLimit) return notice();
    std::string_view bytes(reinterpret_cast<const char*>(arr->data), arr->len);
    const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
    std::string text = td::body_to_utf8(bytes, charset ? std::optional<std::string_view>(charset) : std::nullopt);
    if (text.size() > kTextBodyLimit) return notice();
    return text;
}

void raw_walk(GMimeObject* obj, RawBodies& out, int depth) {
    if (!obj || depth > kMaxRawDepth || (out.text && out.html)) return;
    if (GMIME_IS_MULTIPART(obj)) {
        auto* mp = GMIME_MULTIPART(obj);
        int n = g_mime_multipart_get_count(mp);
        for (int i = 0; i < n; ++i) raw_walk(g_mime_multipart_get_part(mp, i), out, depth + 1);
        return;
    }
    std::string type = "text/plain";
    if (GMimeContentType* ct = g_mime_object_get_content_type(obj)) {
        gchar* t = g_mime_content_type_get_mime_type(ct);
        if (t) {
            type = ascii_lower(t);
            g_free(t);
        }
    }
    std::string disposition = ascii_lower(raw_header(obj, "Content-Disposition").value_or(""));
    bool has_cid = raw_header(obj, "Content-ID").has_value();
    bool is_text = type.starts_with("text/");
    if (disposition.starts_with("attachment")) return;
    if ((disposition.find("inline") != std::string::npos || has_cid) && !is_text) return;
    std::string filename = td::filename_from_params(raw_header(obj, "Content-Disposition").value_or(""),
                                                    raw_header(obj, "Content-Type").value_or(""));
    if (!filename.empty()) return;
    if (GMIME_IS_MESSAGE_PART(obj)) {
        // A forwarded message fills only what the outer one left empty.
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
        if (inner) raw_walk(g_mime_message_get_mime_part(inner), out, depth + 1);
        return;
    }
    if (!GMIME_IS_PART(obj)) return;
    if (type == "text/plain" && !out.text) out.text = part_text(GMIME_PART(obj));
    else if (type == "text/html" && !out.html) out.html = part_text(GMIME_PART(obj));
}

}  // namespace

std::string ParseError::text() const {
    if (is<InvalidBase64>()) return "invalid base64 body";
    if (is<RawParse>()) return "raw rfc822 parse failed";
    return "decoded body exceeds " + std::to_string(std::get<TooLarge>(value).limit) + " bytes";
}

[[nodiscard]] Result<Bytes> decode_gmail_data_limited(std::string_view data, std::uint64_t limit) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t count = 0;
    for (char c : data)
        if (!(c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r')) ++count;
    std::uint64_t plus3 = count > kMax - 3 ? kMax : count + 3;
    std::uint64_t groups = plus3 / 4;
    std::uint64_t estimate = groups > kMax / 3 ? kMax : groups * 3;
    std::uint64_t allowed = limit > kMax - 2 ? kMax : limit + 2;
    if (allowed < estimate) return std::unexpected(ParseError::TooLarge{limit});

    std::string clean = strip_unicode_space(data);
    std::optional<Bytes> out = b64_decode_strict(clean, true, false);
    if (!out) out = b64_decode_strict(clean, true, true);
    if (!out) out = b64_decode_strict(clean, false, false);
    if (!out) out = b64_decode_strict(clean, false, true);
    if (!out) return std::unexpected(ParseError::InvalidBase64{});
    if (out->size() > limit) return std::unexpected(ParseError::TooLarge{limit});
    return std::move(*out);
}

std::string normalize_cid(std::string_view cid) {
    std::string_view s = trim_ascii(cid);
    if (core::text::istarts_with_ascii(s, "cid:")) s.remove_prefix(4);
    auto strip = [](char c) { return c == '<' || c == '>' || c == '"' || c == '\''; };
    while (!s.empty() && strip(s.front())) s.remove_prefix(1);
    while (!s.empty() && strip(s.back())) s.remove_suffix(1);
    return ascii_lower(trim_ascii(s));
}

std::string wrap_text(std::string_view text) {
    std::string out = "<pre>";
    out.reserve(text.size() + 16);
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out.push_back(c);
    }
    out += "</pre>";
    return out;
}

std::vector<Participant> address_list(const std::optional<std::string>& value) {
    std::vector<Participant> out;
    if (!value) return out;
    std::string decoded = td::iso2022jp_if_escaped(*value);
    for (std::string_view piece : split_addresses(decoded)) {
        piece = trim_ascii(piece);
        if (piece.empty()) continue;
        Participant p = completed(parse_mailbox(piece));
        if (p.name.empty() && p.email.empty()) continue;
        out.push_back(std::move(p));
    }
    return out;
}

std::optional<Participant> address_to_participant(std::string_view mailbox) {
    Mailbox m = parse_mailbox(mailbox);
    if (!m.address || m.address->empty()) return std::nullopt;
    Participant p;
    p.email = *m.address;
    if (m.name) p.name = td::decode_header_words(*m.name);
    return p;
}

std::vector<Participant> addresses(std::string_view raw_header_value) {
    std::vector<Participant> out;
    for (const std::string& whole : core::mime::address::split_address_list(raw_header_value)) {
        std::string_view piece = trim_ascii(whole);
        // Group syntax "Team: a@x, b@y;" keeps its members.
        bool quoted = false;
        for (std::size_t i = 0; i < piece.size(); ++i) {
            char c = piece[i];
            if (c == '"') quoted = !quoted;
            else if (!quoted && (c == '<' || c == '@')) break;
            else if (!quoted && c == ':') {
                piece = trim_ascii(piece.substr(i + 1));
                break;
            }
        }
        while (!piece.empty() && piece.back() == ';') piece = trim_ascii(piece.substr(0, piece.size() - 1));
        if (piece.empty()) continue;
        if (auto p = address_to_participant(piece)) out.push_back(std::move(*p));
    }
    return out;
}

void take_text_body(const Part& part, std::optional<std::string>& slot, bool& body_missing) {
    if (slot || !part.body) return;
    const auto& body = *part.body;
    if (body.size && *body.size > kTextBodyLimit) {
        slot = notice();
        return;
    }
    auto mark_missing = [&] {
        if (body.size && *body.size != 0) body_missing = true;
    };
    if (!body.data) {
        mark_missing();
        return;
    }
    auto bytes = decode_gmail_data_limited(*body.data, kTextBodyLimit);
    if (!bytes) {
        if (bytes.error().is<ParseError::TooLarge>()) slot = notice();
        else mark_missing();
        return;
    }
    std::string content_type = "text/plain";
    if (const auto* ct = find_header(part.headers, "Content-Type")) content_type = *ct;
    else if (part.mime_type) content_type = *part.mime_type;
    std::optional<std::string> charset;
    ensure_gmime();
    if (GMimeContentType* ct = g_mime_content_type_parse(nullptr, content_type.c_str())) {
        if (const char* cs = g_mime_content_type_get_parameter(ct, "charset")) charset = cs;
        g_object_unref(ct);
    }
    std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    std::string text = td::body_to_utf8(view, charset);
    slot = text.size() > kTextBodyLimit ? notice() : std::move(text);
}

ParsedAttachment parsed_attachment(const Part& part, std::string_view mime_type) {
    ParsedAttachment a;
    std::string disposition;
    if (const auto* d = find_header(part.headers, "Content-Disposition")) disposition = ascii_lower(*d);
    if (const auto* cid = find_header(part.headers, "Content-ID")) a.content_id = normalize_cid(*cid);
    a.is_inline = a.content_id.has_value() || disposition.find("inline") != std::string::npos;
    if (part.filename && !part.filename->empty()) {
        a.filename = decode_if_encoded(*part.filename);
    } else {
        const auto* cd = find_header(part.headers, "Content-Disposition");
        const auto* ct = find_header(part.headers, "Content-Type");
        a.filename = td::filename_from_params(cd ? *cd : "", ct ? *ct : "");
        if (a.filename.empty()) a.filename = a.content_id.value_or("attachment");
        if (a.filename.empty()) a.filename = "attachment";
    }
    if (part.body && part.body->attachment_id) a.key = *part.body->attachment_id;
    else if (part.part_id) a.key = *part.part_id;
    else a.key = a.filename;
    std::uint64_t limit = a.is_inline ? kInlineAttachmentLimit : kAttachmentLimit;
    if (part.body && part.body->data && (!part.body->size || *part.body->size <= limit)) {
        if (auto bytes = decode_gmail_data_limited(*part.body->data, limit)) a.data = std::move(*bytes);
    }
    a.size = part.body ? part.body->size.value_or(0) : 0;
    a.mime_type = std::string(mime_type);
    return a;
}

void walk_part(const Part& part, Collected& out) {
    std::string type = normalize_type(part.mime_type.value_or("application/octet-stream"));
    if (type.starts_with("multipart/")) {
        if (type == "multipart/alternative") {
            Collected inner;
            for (const auto& child : part.parts) walk_part(child, inner);
            if (!out.html) out.html = std::move(inner.html);
            if (!out.text) out.text = std::move(inner.text);
            for (auto& a : inner.attachments) out.attachments.push_back(std::move(a));
            out.body_missing = out.body_missing || inner.body_missing;
        } else {
            for (const auto& child : part.parts) walk_part(child, out);
        }
        return;
    }
    std::string disposition;
    if (const auto* d = find_header(part.headers, "Content-Disposition")) disposition = ascii_lower(*d);
    bool attachment = disposition.starts_with("attachment");
    if (!attachment && (disposition.find("inline") != std::string::npos ||
                        find_header(part.headers, "Content-ID") != nullptr))
        attachment = !type.starts_with("text/");
    if (!attachment && part.filename && !part.filename->empty()) attachment = true;
    if (!attachment) {
        if (type == "text/html") {
            take_text_body(part, out.html, out.body_missing);
            return;
        }
        if (type == "text/plain") {
            take_text_body(part, out.text, out.body_missing);
            return;
        }
        if (type == "message/rfc822") {
            for (const auto& child : part.parts) walk_part(child, out);
            const auto& body = part.body;
            if (body && body->data && (!body->size || *body->size <= kAttachmentLimit)) {
                if (auto bytes = decode_gmail_data_limited(*body->data, kAttachmentLimit)) {
                    if (auto inner = parse_raw_rfc822(std::span<const std::uint8_t>(*bytes))) {
                        if (!out.text) out.text = std::move(inner->text);
                        if (!out.html) out.html = std::move(inner->html);
                    }
                }
            }
            return;
        }
        if (!(part.body && part.body->attachment_id)) return;
    }
    out.attachments.push_back(parsed_attachment(part, type));
}

ParsedMessage parse_gmail_message(const core::gmail::types::Message& message) {
    ParsedMessage m;
    if (!message.payload) return m;
    const Part& root = *message.payload;
    const auto& h = root.headers;
    if (const auto* from = find_header(h, "From")) m.from = completed(parse_mailbox(td::iso2022jp_if_escaped(*from)));
    m.to = address_list(header_opt(h, "To"));
    m.cc = address_list(header_opt(h, "Cc"));
    m.bcc = address_list(header_opt(h, "Bcc"));
    m.reply_to = address_list(header_opt(h, "Reply-To"));
    if (const auto* s = find_header(h, "Subject")) m.subject = decode_if_encoded(*s);
    m.date = header_opt(h, "Date");
    m.message_id = header_opt(h, "Message-ID");
    m.references = header_opt(h, "References");
    m.in_reply_to = header_opt(h, "In-Reply-To");

    Collected c;
    walk_part(root, c);
    m.attachments = std::move(c.attachments);
    m.text = std::move(c.text);
    m.html = std::move(c.html);
    m.body_unavailable = c.body_missing && !m.text && !m.html;
    if (!m.html && m.text) m.html = wrap_text(*m.text);
    return m;
}

[[nodiscard]] Result<ParsedMessage> parse_raw_rfc822(std::span<const std::uint8_t> raw) {
    ensure_gmime();
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char*>(raw.data()),
                                                                     raw.size()));
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
    GObjectPtr<GMimeMessage> msg(g_mime_parser_construct_message(parser.p, nullptr));
    if (!msg.p) return std::unexpected(ParseError::RawParse{});
    GMimeObject* obj = GMIME_OBJECT(msg.p);

    ParsedMessage m;
    RawBodies bodies;
    raw_walk(g_mime_message_get_mime_part(msg.p), bodies, 0);
    m.text = std::move(bodies.text);
    m.html = std::move(bodies.html);
    if (!m.html && m.text) m.html = wrap_text(*m.text);

    if (auto from = raw_header(obj, "From")) {
        auto list = addresses(*from);
        if (!list.empty()) m.from = std::move(list.front());
    }
    if (auto v = raw_header(obj, "To")) m.to = addresses(*v);
    if (auto v = raw_header(obj, "Cc")) m.cc = addresses(*v);
    if (auto v = raw_header(obj, "Bcc")) m.bcc = addresses(*v);
    if (auto v = raw_header(obj, "Subject")) m.subject = td::decode_header_words(*v);
    return m;
}

[[nodiscard]] Result<ParsedMessage> parse_raw_rfc822(std::string_view raw) {
    return parse_raw_rfc822(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
}

}  // namespace core::mime::parse
