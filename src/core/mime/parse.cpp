// Received-message parsing: the Gmail part walk, strict Base64 body decoding
// with limits, and raw RFC 822 mail read with GMime.
#include "core/mime/parse.h"
#include "core/mime/parse_internal.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <mutex>

#include <gmime/gmime.h>

#include "core/mime/text_decode.h"
#include "core/sentences.h"
#include "core/text.h"

namespace core::mime::parse {
namespace {

using core::records::types::Header;
using core::records::types::Part;
namespace td = core::mime::text_decode;

constexpr int kMaxRawDepth = 32;

void ensure_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

using core::text::ascii_lower;
using core::text::iequals_ascii;
using core::text::trim_ascii;
using core::text::trim_unicode;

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
    return ascii_lower(trim_unicode(type));
}

std::string notice() { return sentence(Sentence::MimeBodyOmitted); }

std::string decode_if_encoded(std::string_view v) { return td::decode_header_value(v); }

// Of a header value of megabytes only a head is decoded: no encoding takes
// more than this many bytes for one byte of text it holds, but for a run of
// tiny words, which then ends in the mark as well.
constexpr std::size_t kEncodedBytesPerByte = 8;

// `text` cut at a character boundary after at most `max` bytes, with "…"
// where anything was left out (`cut`: the value was cut before decoding).
std::string bounded_text(std::string text, std::size_t max, bool cut) {
    if (text.size() > max) {
        std::size_t n = max;
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
        text.resize(n);
        cut = true;
    }
    if (cut) text += "…";
    return text;
}

// A Subject or display name as shown: decoded, then bounded.
std::string shown_text(std::string_view value, std::size_t max, bool decode_always, bool cut_before = false) {
    const std::size_t head = max * kEncodedBytesPerByte;
    const bool cut = cut_before || value.size() > head;
    if (cut) value = value.substr(0, head);
    return bounded_text(decode_always ? td::decode_header_words(value) : decode_if_encoded(value), max, cut);
}

using core::mime::address::Mailbox;
using core::mime::address::parse_mailbox;

// Commas (and the semicolons that end groups) outside double quotes,
// comments and at angle-bracket depth zero; a stray '>' takes the depth below
// zero and stops splitting until it is back. Group names are removed from the
// pieces; at most kMaxMailboxesPerHeader of them.
std::vector<std::string_view> split_addresses(std::string_view value) {
    using core::mime::address::kMaxMailboxesPerHeader;
    using core::mime::address::strip_group_names;
    std::vector<std::string_view> out;
    bool quoted = false;
    long depth = 0;
    std::size_t comment = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < value.size() && out.size() < kMaxMailboxesPerHeader; ++i) {
        char c = value[i];
        if (comment > 0) {
            if (c == '\\') ++i;
            else if (c == '(') ++comment;
            else if (c == ')') --comment;
        } else if (c == '"') quoted = !quoted;
        else if (!quoted && c == '(') comment = 1;
        else if (!quoted && c == '<') ++depth;
        else if (!quoted && c == '>') --depth;
        else if (!quoted && depth == 0 && (c == ',' || c == ';')) {
            out.push_back(strip_group_names(value.substr(start, i - start)));
            start = i + 1;
        }
    }
    if (out.size() < kMaxMailboxesPerHeader && start <= value.size())
        out.push_back(strip_group_names(value.substr(start)));
    return out;
}

Participant completed(const Mailbox& m) {
    Participant p;
    p.email = m.address.value_or("");
    p.name = m.name ? shown_text(*m.name, kMaxDisplayNameBytes, false) : p.email;
    return p;
}

// ---- Base64 ----

// Gmail body data is Base64url, unpadded or padded; the standard alphabet is
// accepted too, but never mixed with the URL-safe one. One table per place in
// a run of eight characters, pre-shifted, so eight characters decode to their
// 48 bits with eight loads and seven ORs; the top bits carry flags.
constexpr std::uint64_t kB64Special = 1ull << 63;  // white space, "=", anything else
constexpr std::uint64_t kB64UrlOnly = 1ull << 56;  // "-", "_"
constexpr std::uint64_t kB64StdOnly = 1ull << 57;  // "+", "/"

struct Base64Tables {
    std::uint64_t at[8][256];
};

constexpr Base64Tables make_base64_tables() {
    Base64Tables t{};
    for (int place = 0; place < 8; ++place) {
        for (int c = 0; c < 256; ++c) {
            int v = -1;
            std::uint64_t flag = 0;
            if (c >= 'A' && c <= 'Z') v = c - 'A';
            else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
            else if (c >= '0' && c <= '9') v = c - '0' + 52;
            else if (c == '-' || c == '_') v = c == '-' ? 62 : 63, flag = kB64UrlOnly;
            else if (c == '+' || c == '/') v = c == '+' ? 62 : 63, flag = kB64StdOnly;
            t.at[place][c] = v < 0 ? kB64Special : (static_cast<std::uint64_t>(v) << (42 - 6 * place)) | flag;
        }
    }
    return t;
}

constexpr Base64Tables kBase64 = make_base64_tables();

// Bytes that are not ASCII space, tab, line feed, form feed or carriage
// return, eight at a time: Base64 text holds no byte below "!".
std::uint64_t count_non_space(std::string_view data) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    const char* p = data.data();
    std::size_t n = data.size();
    std::uint64_t count = 0;
    auto one = [](char c) { return !(c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'); };
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if (((w - kOnes * 0x21) & ~w & (kOnes * 0x80)) == 0) {  // no byte below 0x21
            count += 8;
            continue;
        }
        for (int k = 0; k < 8; ++k) count += one(p[k]) ? 1 : 0;
    }
    for (; n > 0; ++p, --n) count += one(*p) ? 1 : 0;
    return count;
}

// Length of the Unicode white-space character at in[i], or 0.
std::size_t white_space_at(std::string_view in, std::size_t i) {
    char32_t cp;
    const std::size_t len = core::text::decode_utf8(in, i, cp);
    return len != 0 && core::text::is_white_space(cp) ? len : 0;
}

// Strict RFC 4648 decoding of `in` with Unicode white space skipped wherever
// it stands: one alphabet, either no "=" or exactly the canonical padding,
// zero trailing bits. `out` has room for `estimate` bytes, at least three for
// every four non-space input bytes (rounded up); it is sized as decoding goes,
// so each stretch is zeroed while in cache, and ends at the decoded length.
bool decode_base64(std::string_view in, Bytes& out, std::size_t estimate) {
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size();
    const auto& t = kBase64.at;
    out.reserve(estimate);
    std::size_t i = 0;
    std::size_t o = 0;
    std::uint64_t seen = 0;  // flags of every character decoded
    std::uint32_t acc = 0;   // a block cut by white space, or the last one
    int pending = 0;         // characters in acc
    auto run8 = [&](std::size_t k) {
        return t[0][s[k]] | t[1][s[k + 1]] | t[2][s[k + 2]] | t[3][s[k + 3]] | t[4][s[k + 4]] | t[5][s[k + 5]] |
               t[6][s[k + 6]] | t[7][s[k + 7]];
    };
    // Six decoded bytes from the low 48 bits, written as eight: the two extra
    // bytes are overwritten next or lie in the room left after the end.
    auto put8 = [&](std::size_t at, std::uint64_t bits) {
        const std::uint64_t bytes = __builtin_bswap64(bits << 16);
        std::memcpy(out.data() + at, &bytes, 8);
    };
    constexpr std::size_t kStretch = 16384;  // input bytes per sizing of out
    while (i < n) {
        const std::size_t stretch_end = std::min(n, i + kStretch);
        out.resize(std::min(estimate, o + (stretch_end - i) / 4 * 3 + 3));
        while (i < stretch_end) {
            if (pending == 0) {
                // The two eight-byte writes reach out[o + 13]; a shorter
                // remainder of the buffer takes the scalar path below.
                for (; i + 16 <= stretch_end && o + 14 <= out.size(); i += 16, o += 12) {
                    const std::uint64_t a = run8(i), b = run8(i + 8);
                    if ((a | b) & kB64Special) break;
                    seen |= a | b;
                    put8(o, a);
                    put8(o + 6, b);
                }
                if (i >= stretch_end) break;
            }
            // One character at a time: white space, the padding, a block cut
            // by white space, the end of a stretch, or an error.
            const std::uint64_t v = t[7][s[i]];
            if (!(v & kB64Special)) {
                seen |= v;
                acc = (acc << 6) | static_cast<std::uint32_t>(v & 0x3F);
                ++i;
                if (++pending == 4) {
                    out[o] = static_cast<std::uint8_t>(acc >> 16);
                    out[o + 1] = static_cast<std::uint8_t>(acc >> 8);
                    out[o + 2] = static_cast<std::uint8_t>(acc);
                    o += 3;
                    pending = 0;
                    acc = 0;
                }
                continue;
            }
            if (s[i] == '=') break;
            const std::size_t space = white_space_at(in, i);
            if (space == 0) return false;
            i += space;
        }
        if (i < n && s[i] == '=') break;
    }
    if (i < n) {
        // Padding: only "=" and white space may follow, and exactly as many
        // "=" as the short block needs.
        std::size_t pads = 0;
        while (i < n) {
            if (s[i] == '=') {
                ++pads;
                ++i;
                continue;
            }
            const std::size_t space = white_space_at(in, i);
            if (space == 0) return false;
            i += space;
        }
        if (!((pending == 2 && pads == 2) || (pending == 3 && pads == 1))) return false;
    }
    if ((seen & kB64UrlOnly) && (seen & kB64StdOnly)) return false;
    switch (pending) {
        case 1: return false;
        case 2:
            if (acc & 0x0F) return false;  // non-zero trailing bits: not canonical
            out[o++] = static_cast<std::uint8_t>(acc >> 4);
            break;
        case 3:
            if (acc & 0x03) return false;
            out[o++] = static_cast<std::uint8_t>(acc >> 10);
            out[o++] = static_cast<std::uint8_t>(acc >> 2);
            break;
        default: break;
    }
    out.resize(o);
    return true;
}

// ---- what GMime is handed ----

// GMime 3.2.13 reads nested groups in address fields recursively (a few
// thousand "g:" overflow the stack), decodes header words in time that grows
// with the square of the "=?" that never close, copies a field several times
// over and keeps a parameter list's entries as objects of their own. The
// raw path reads only bodies from GMime's parse: the fields it shows (From,
// To, Cc, Bcc, Subject) are read from the message itself. So the header
// blocks GMime will read are found the way it finds them (boundaries declared
// by Content-Type, attached messages' headers), and GMime is handed of each
// only the fields that shape a part: Content-Type, Content-Transfer-Encoding,
// Content-Disposition and Content-ID, bounded (of an overlong Content-Type or
// Content-Disposition only the parameters read). The bodies of parts no text
// is read from are left out too, and the number of parts, fields and the
// nesting GMime is given are bounded: past them the message is cut.
constexpr std::size_t kMaxFieldBytes = 65'536;         // one field GMime reads
constexpr std::size_t kMaxOpenerCost = 65'536;         // bytes GMime scans for unclosed "=?" in one field
constexpr std::size_t kMaxTypedFieldBytes = 16'384;    // Content-Type, Content-Disposition
constexpr std::size_t kMaxTypedParameters = 64;
constexpr std::size_t kMaxParameterBytes = 1'024;      // one of them, when the field is bounded
constexpr std::size_t kMaxBoundaryBytes = 256;         // RFC 2046 allows 70
constexpr std::size_t kMaxRawParts = 2'000;            // header blocks (parts, attached messages)
constexpr std::size_t kMaxRawFields = 20'000;          // header fields in all blocks

// The fields GMime is given: those the part walk reads.
bool part_field(std::string_view name) {
    if (name.size() < 10 || !iequals_ascii(name.substr(0, 8), "content-")) return false;
    name.remove_prefix(8);
    return iequals_ascii(name, "type") || iequals_ascii(name, "transfer-encoding") ||
           iequals_ascii(name, "disposition") || iequals_ascii(name, "id");
}

// The length of the field name that begins `line` (the name, optional blanks,
// then ":"), if the line begins a field.
std::optional<std::size_t> field_name_length(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && line[i] != ':' && line[i] != ' ' && line[i] != '\t') ++i;
    if (i == 0) return std::nullopt;
    std::size_t name = i;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size() || line[i] != ':') return std::nullopt;
    return name;
}

bool is_token_char(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && std::string_view("()<>@,;:\\\"/[]?.=").find(c) == std::string_view::npos;
}

std::size_t encoded_word_length(std::string_view s, std::size_t at) {
    // "=?" charset "?" encoding "?" encoded-text "?="; the text is printable
    // ASCII but "?" and space, so a B word's "==" padding belongs to it.
    std::size_t i = at + 2;
    if (at + 2 > s.size() || s.substr(at, 2) != "=?") return 0;
    std::size_t charset = i;
    while (i < s.size() && is_token_char(s[i])) ++i;
    if (i == charset || i >= s.size() || s[i] != '?') return 0;
    ++i;
    if (i + 1 >= s.size() || (ascii_lower(s[i]) != 'b' && ascii_lower(s[i]) != 'q') || s[i + 1] != '?') return 0;
    i += 2;
    while (i < s.size() && s[i] > 0x20 && s[i] < 0x7F && s[i] != '?') ++i;
    if (i + 1 >= s.size() || s[i] != '?' || s[i + 1] != '=') return 0;
    return i + 2 - at;
}

std::vector<std::size_t> unclosed_openers(std::string_view value, std::string_view::size_type skip_begin,
                                          std::string_view::size_type skip_end, std::size_t& cost) {
    std::vector<std::size_t> out;
    cost = 0;
    std::size_t close = 0;  // the first "?=" at or after the opener's text
    for (std::size_t p = value.find("=?"); p != std::string_view::npos; p = value.find("=?", p)) {
        if (std::size_t n = encoded_word_length(value, p)) {
            p += n;
            continue;
        }
        if (p < skip_begin || p >= skip_end) {
            if (close < p + 2) close = value.find("?=", p + 2);
            cost += (close == std::string_view::npos ? value.size() : close) - p;
            out.push_back(p);
        }
        p += 1;
    }
    return out;
}

// The span of the boundary parameter's value in a Content-Type value (quotes
// included), or {npos, npos}.
std::pair<std::size_t, std::size_t> boundary_span(std::string_view v) {
    constexpr auto npos = std::string_view::npos;
    bool quoted = false;
    for (std::size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        if (quoted) {
            if (c == '\\') ++i;
            else if (c == '"') quoted = false;
            continue;
        }
        if (c == '"') {
            quoted = true;
            continue;
        }
        if (c != ';') continue;
        std::size_t n = i + 1;
        while (n < v.size() && (v[n] == ' ' || v[n] == '\t' || v[n] == '\r' || v[n] == '\n')) ++n;
        if (!iequals_ascii(v.substr(n, 8), "boundary")) continue;
        std::size_t e = n + 8;
        while (e < v.size() && (v[e] == ' ' || v[e] == '\t')) ++e;
        if (e >= v.size() || v[e] != '=') continue;
        ++e;
        while (e < v.size() && (v[e] == ' ' || v[e] == '\t')) ++e;
        std::size_t begin = e;
        if (e < v.size() && v[e] == '"') {
            for (++e; e < v.size() && v[e] != '"'; ++e)
                if (v[e] == '\\') ++e;
            e = std::min(v.size(), e + 1);
        } else {
            while (e < v.size() && v[e] != ';' && v[e] != ' ' && v[e] != '\t' && v[e] != '\r' && v[e] != '\n') ++e;
        }
        return {begin, e};
    }
    return {npos, npos};
}

// The bytes handed to GMime, written only once something must change; edits
// come in the order of their offsets.
class Rewrite {
public:
    explicit Rewrite(std::string_view raw) : raw_(raw) {}
    void blank(std::size_t at, std::size_t n) {
        copy_to(at);
        for (std::size_t i = at; i < at + n; ++i) out_->push_back(raw_[i] == '\r' || raw_[i] == '\n' ? raw_[i] : ' ');
        done_ = at + n;
    }
    void insert(std::size_t at, std::string_view text) {
        copy_to(at);
        out_->append(text);
    }
    void skip(std::size_t at, std::size_t n) {
        if (n == 0) return;
        copy_to(at);
        done_ = at + n;
    }
    std::optional<std::string> finish(std::size_t end) {
        if (out_) out_->append(raw_.substr(done_, end - done_));
        return std::move(out_);
    }
private:
    void copy_to(std::size_t at) {
        if (!out_) {
            out_.emplace();
            out_->reserve(std::min<std::size_t>(raw_.size() + 64, 1u << 16));
        }
        out_->append(raw_.substr(done_, at - done_));
        done_ = at;
    }
    std::string_view raw_;
    std::optional<std::string> out_;
    std::size_t done_ = 0;
};

struct Field {
    std::size_t name_begin = 0, name_end = 0;  // offsets into the message
    std::size_t value_begin = 0, end = 0;      // the value, continuation lines included
    std::size_t next = 0;                      // the line after the field
};

// The pieces of a Content-Type or Content-Disposition value: the type (from
// 0, empty when the value begins with ";"), then each parameter with its
// leading ";", split outside quotes. The end of the piece that begins at
// `begin`; a parameter piece holds at least its ";", so each step moves on.
std::size_t piece_end(std::string_view v, std::size_t begin, bool parameter) {
    bool quoted = false;
    for (std::size_t i = begin + (parameter ? 1 : 0); i < v.size(); ++i) {
        char c = v[i];
        if (quoted) {
            if (c == '\\') ++i;
            else if (c == '"') quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ';') {
            return i;
        }
    }
    return v.size();
}

// Whether the parameter piece (";" name "=" value) is one the raw path reads:
// boundary, charset, and the file name in any of its forms.
bool read_parameter(std::string_view piece) {
    if (!piece.starts_with(';')) return false;
    piece.remove_prefix(1);
    std::string_view name = trim_ascii(piece.substr(0, piece.find('=')));
    if (iequals_ascii(name, "boundary") || iequals_ascii(name, "charset")) return true;
    auto named = [&](std::string_view base) {
        return name.size() >= base.size() && iequals_ascii(name.substr(0, base.size()), base) &&
               (name.size() == base.size() || name[base.size()] == '*');
    };
    return named("name") || named("filename");
}

// Bounds one field; gives the value as GMime will read it.
std::string_view bound_field(std::string_view raw, const Field& f, Rewrite& out, std::string& scratch) {
    std::string_view name = raw.substr(f.name_begin, f.name_end - f.name_begin);
    std::string_view value = raw.substr(f.value_begin, f.end - f.value_begin);
    const bool typed = iequals_ascii(name, "content-type") || iequals_ascii(name, "content-disposition");
    if (!typed && value.size() > kMaxFieldBytes) {
        out.skip(f.value_begin, value.size());
        return {};
    }
    std::size_t cost = 0;
    std::vector<std::size_t> openers;
    if (value.find("=?") != std::string_view::npos) {
        // A boundary is matched against the part lines as it stands: never changed.
        auto [skip_begin, skip_end] = iequals_ascii(name, "content-type")
                                          ? boundary_span(value)
                                          : std::pair{std::string_view::npos, std::string_view::npos};
        if (skip_end != std::string_view::npos && skip_end - skip_begin > kMaxBoundaryBytes)
            skip_begin = skip_end = std::string_view::npos;
        openers = unclosed_openers(value, skip_begin, skip_end, cost);
    }
    if (typed) {
        std::size_t parameters = 0;
        if (value.size() <= kMaxTypedFieldBytes && cost <= kMaxOpenerCost) {
            for (std::size_t b = piece_end(value, 0, false); b < value.size() && parameters <= kMaxTypedParameters;
                 b = piece_end(value, b, true))
                ++parameters;
            if (parameters <= kMaxTypedParameters) return value;
        }
        // The type and the parameters read, in order, within the bounds;
        // their unclosed openers blanked, a long one cut (its quote closed).
        scratch.clear();
        std::size_t kept = 0, done = 0;
        for (std::size_t b = 0, e = 0, k = 0; b < value.size() || k == 0; b = e, ++k) {
            e = piece_end(value, b, k > 0);
            if (k > 0 && (kept == kMaxTypedParameters || !read_parameter(value.substr(b, e - b)))) continue;
            std::size_t cut = std::min(e, b + kMaxParameterBytes);
            if (scratch.size() + (cut - b) + 1 > kMaxTypedFieldBytes) continue;
            if (cut < e && value[cut - 1] == '\\') --cut;
            out.skip(f.value_begin + done, b - done);
            const std::size_t from = scratch.size();
            scratch.append(value.substr(b, cut - b));
            for (auto opener = std::lower_bound(openers.begin(), openers.end(), b);
                 opener != openers.end() && *opener < cut; ++opener) {
                out.blank(f.value_begin + *opener, 1);
                scratch[from + *opener - b] = ' ';
            }
            done = cut;
            if (cut < e) {
                // An open quote is closed where the parameter was cut.
                bool quoted = false;
                for (std::size_t i = b; i < cut; ++i) {
                    if (quoted && value[i] == '\\') ++i;
                    else if (value[i] == '"') quoted = !quoted;
                }
                if (quoted) {
                    out.insert(f.value_begin + cut, "\"");
                    scratch += '"';
                }
            }
            kept += k == 0 ? 0 : 1;
        }
        out.skip(f.value_begin + done, value.size() - done);
        return scratch;
    }
    if (cost <= kMaxOpenerCost) return value;
    // GMime's decoded values of such a field are not used: the unclosed
    // openers are taken from it, the complete words are left.
    scratch.assign(value);
    for (std::size_t p : openers) {
        out.blank(f.value_begin + p, 1);
        scratch[p] = ' ';
    }
    return scratch;
}

// A Content-Type value whose type and subtype can be read ("text; x" cannot).
bool readable_type(std::string_view value) {
    std::string_view type = trim_ascii(value.substr(0, value.find(';')));
    auto slash = type.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) return false;
    for (char c : type) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || std::string_view("()<>@,;:\\\"[]?=").find(c) != std::string_view::npos) return false;
    }
    return type.find('/', slash + 1) == std::string_view::npos;
}

struct ContentType {
    std::string type, subtype, boundary;
};

ContentType read_content_type(std::string_view value) {
    ContentType out;
    std::string unfolded = td::unfold_header(value);
    if (GMimeContentType* ct = g_mime_content_type_parse(nullptr, unfolded.c_str())) {
        if (const char* t = g_mime_content_type_get_media_type(ct)) out.type = ascii_lower(t);
        if (const char* s = g_mime_content_type_get_media_subtype(ct)) out.subtype = ascii_lower(s);
        if (const char* b = g_mime_content_type_get_parameter(ct, "boundary")) out.boundary = b;
        g_object_unref(ct);
    }
    return out;
}

// Reads a raw message line by line as GMime will and writes the bytes it is
// given: fields bounded, bodies it need not parse left out, and everything
// from the first part, field or nesting past a limit cut.
class GmimeBounds {
public:
    explicit GmimeBounds(std::string_view raw) : raw_(raw), out_(raw), cut_(raw.size()) {}

    detail::GmimeInput run() && {
        for (std::size_t pos = 0; pos < raw_.size();) {
            const Line line = line_at(pos);
            Step step = Step::NextLine;
            if (auto b = boundary_of(line.text)) step = at_boundary(line, *b);
            else if (in_block_) step = in_header(line);
            if (step == Step::Stop) break;
            if (step == Step::NextLine) pos = line.next;
        }
        if (in_block_) finish_field();
        elide_to(cut_);
        result_.copy = out_.finish(cut_);
        result_.length = result_.copy ? result_.copy->size() : cut_;
        return std::move(result_);
    }

private:
    struct Line {
        std::size_t pos = 0, end = 0, next = 0;  // end: before its CR LF or LF
        bool crlf = false;
        std::string_view text;
    };
    enum class Step { NextLine, SameLine, Stop };
    struct Boundary {
        std::string line;  // "--" and the boundary
        bool digest = false;
        std::size_t depth = 0;  // of the multipart that declared it
    };
    struct OpenBoundary {
        std::size_t index = 0;  // into open_
        bool closing = false;
    };
    // The header block being read.
    struct Block {
        bool has_field = false;
        bool in_digest = false;
        std::size_t depth = 0;
        std::optional<std::string> content_type;  // the last one of the block, as GMime reads it
        std::optional<std::string> encoding;
    };

    Line line_at(std::size_t pos) const {
        Line l;
        l.pos = pos;
        const std::size_t eol = raw_.find('\n', pos);
        l.next = eol == std::string_view::npos ? raw_.size() : eol + 1;
        l.end = eol == std::string_view::npos ? raw_.size() : eol;
        l.crlf = eol != std::string_view::npos && eol > 0 && raw_[eol - 1] == '\r';
        if (l.end > pos && raw_[l.end - 1] == '\r') --l.end;
        l.text = raw_.substr(pos, l.end - pos);
        return l;
    }

    // The copy ends at `at`.
    Step stop(std::size_t at) {
        cut_ = at;
        result_.cut = true;
        return Step::Stop;
    }

    // The open boundary this line is (innermost first), if any.
    std::optional<OpenBoundary> boundary_of(std::string_view line) const {
        if (open_.empty() || !line.starts_with("--")) return std::nullopt;
        for (std::size_t k = open_.size(); k-- > 0;) {
            const std::string& b = open_[k].line;
            if (!line.starts_with(b)) continue;
            std::string_view rest = line.substr(b.size());
            const bool closing = rest.starts_with("--");
            if (closing) rest.remove_prefix(2);
            if (rest.find_first_not_of(" \t") == std::string_view::npos) return OpenBoundary{k, closing};
        }
        return std::nullopt;
    }

    // A boundary closes the block or body before it; a delimiter opens the
    // next part's header block.
    Step at_boundary(const Line& line, OpenBoundary b) {
        if (in_block_) {
            finish_field();
            in_block_ = false;
            top_ = false;
        }
        elide_to(line.pos);
        const Boundary here = open_[b.index];
        open_.resize(b.closing ? b.index : b.index + 1);
        if (!b.closing) {
            if (++parts_ > kMaxRawParts || here.depth + 1 > static_cast<std::size_t>(kMaxRawDepth))
                return stop(line.pos);
            start_block(here.digest, here.depth + 1);
        }
        return Step::NextLine;
    }

    // A line of a header block. Other lines that are no field GMime passes
    // over, reading on to the blank line.
    Step in_header(const Line& line) {
        if (line.text.empty()) return end_block(line.next) ? Step::NextLine : stop(line.next);
        if (field_ && (line.text[0] == ' ' || line.text[0] == '\t')) {
            field_->end = line.end;
            field_->next = line.next;
            return Step::NextLine;
        }
        if (auto n = field_name_length(line.text)) {
            finish_field();
            if (++fields_ > kMaxRawFields) return stop(line.pos);
            field_ = Field{line.pos, line.pos + *n, line.pos + line.text.find(':') + 1, line.end, line.next};
            block_.has_field = true;
            return Step::NextLine;
        }
        if (!block_.has_field || line.pos == inserted_at_) return Step::NextLine;
        // A line that is no field ends the block: the blank line that should
        // stand before it is put in, or GMime drops the line. The line is read
        // again: body, or an attached message's headers.
        finish_field();
        out_.insert(line.pos, line.crlf ? "\r\n" : "\n");
        inserted_at_ = line.pos;
        return end_block(line.pos) ? Step::SameLine : stop(line.pos);
    }

    void start_block(bool digest, std::size_t depth) {
        in_block_ = true;
        block_ = Block{.in_digest = digest, .depth = depth, .content_type = {}, .encoding = {}};
    }

    void finish_field() {
        if (!field_) return;
        const Field f = *std::exchange(field_, std::nullopt);
        std::string_view name = raw_.substr(f.name_begin, f.name_end - f.name_begin);
        if (!part_field(name)) {
            if (top_) note_shown(name, f);
            out_.skip(f.name_begin, f.next - f.name_begin);
            return;
        }
        std::string_view seen = bound_field(raw_, f, out_, scratch_);
        if (iequals_ascii(name, "content-type")) block_.content_type = std::string(seen);
        else if (iequals_ascii(name, "content-transfer-encoding"))
            block_.encoding = ascii_lower(trim_ascii(td::unfold_header(seen)));
    }

    // Where the message's own first From, To, Cc, Bcc and Subject values are.
    void note_shown(std::string_view name, const Field& f) {
        static constexpr std::array<std::string_view, 5> kShown = {"from", "to", "cc", "bcc", "subject"};
        for (std::size_t k = 0; k < kShown.size(); ++k)
            if (!result_.shown[k] && iequals_ascii(name, kShown[k])) result_.shown[k] = std::pair{f.value_begin, f.end};
    }

    // After a block: its body, or at once another block (an attached
    // message). False when the nesting is past the limit.
    bool end_block(std::size_t body_at) {
        finish_field();
        in_block_ = false;
        top_ = false;
        ContentType ct;
        if (block_.content_type) ct = read_content_type(*block_.content_type);
        else if (block_.in_digest) ct = {"message", "rfc822", ""};
        if (block_.content_type && !ct.type.empty() && ct.type != "text" && ct.type != "message" &&
            ct.type != "multipart" && readable_type(td::unfold_header(*block_.content_type)))
            elide_from_ = body_at;
        const std::size_t depth = block_.depth;
        if (ct.type == "multipart" && !ct.boundary.empty()) {
            if (depth + 1 > static_cast<std::size_t>(kMaxRawDepth)) return false;
            open_.push_back({"--" + ct.boundary, ct.subtype == "digest", depth});
            return true;
        }
        const auto& encoding = block_.encoding;
        const bool encoded = encoding && (*encoding == "base64" || *encoding == "quoted-printable" ||
                                          encoding->find("uu") != std::string::npos);
        if (ct.type == "message" && (ct.subtype == "rfc822" || ct.subtype == "global" || ct.subtype == "news") &&
            !encoded) {
            if (depth + 1 > static_cast<std::size_t>(kMaxRawDepth)) return false;
            start_block(false, depth + 1);
        }
        return true;
    }

    // The body of a part whose type is read and is no text, message or
    // multipart is never read here (attachments are the Gmail path's), so
    // GMime is not made to parse it: [elide_from_, next boundary) is left out.
    void elide_to(std::size_t at) {
        if (elide_from_ == std::string_view::npos) return;
        if (at > elide_from_) out_.skip(elide_from_, at - elide_from_);
        elide_from_ = std::string_view::npos;
    }

    std::string_view raw_;
    Rewrite out_;
    std::string scratch_;
    detail::GmimeInput result_;
    std::vector<Boundary> open_;  // innermost last
    bool in_block_ = true;
    bool top_ = true;  // in the message's own header block
    Block block_;
    std::optional<Field> field_;
    std::size_t parts_ = 1, fields_ = 0;
    std::size_t cut_;
    std::size_t inserted_at_ = std::string_view::npos;
    std::size_t elide_from_ = std::string_view::npos;
};

}  // namespace

detail::GmimeInput detail::bounded_for_gmime(std::string_view raw) {
    ensure_gmime();
    return GmimeBounds(raw).run();
}

namespace {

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

// A header value unfolded and trimmed; undecoded but for raw ISO-2022-JP,
// which is read before anything parses the value (its escapes hold "(" and
// its two-byte codes any ASCII punctuation).
std::string unfolded(std::string_view raw) {
    std::string v = td::unfold_header(raw);
    return td::iso2022jp_if_escaped(trim_ascii(v));
}

// The first header of that name, as unfolded().
std::optional<std::string> raw_header(GMimeObject* obj, const char* name) {
    GMimeHeaderList* list = g_mime_object_get_header_list(obj);
    if (!list) return std::nullopt;
    GMimeHeader* h = g_mime_header_list_get_header(list, name);
    if (!h) return std::nullopt;
    const char* raw = g_mime_header_get_raw_value(h);
    if (!raw) return std::string();
    return unfolded(raw);
}

// A shown field's value (continuation lines included) as unfolded(); at most
// `max_raw` bytes of it are read, and `cut` tells whether it held more.
std::string shown_field(std::string_view message, std::pair<std::size_t, std::size_t> span,
                        std::size_t max_raw = std::string_view::npos, bool* cut = nullptr) {
    const std::size_t n = span.second - span.first;
    if (cut) *cut = n > max_raw;
    return unfolded(message.substr(span.first, std::min(n, max_raw)));
}

struct RawBodies {
    std::optional<std::string> text;  // the message's own bodies
    std::optional<std::string> html;
    std::optional<std::string> attached_text;  // the first found inside attached messages
    std::optional<std::string> attached_html;
    std::optional<std::string> named_text;  // named, without a disposition: the body only if no other
    std::optional<std::string> named_html;
};

std::string part_text(GMimePart* part, const std::optional<std::string>& charset) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content) return {};
    GObjectPtr<GMimeStream> mem(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, mem.p);
    GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.p));
    if (arr->len > kTextBytesLimit) return notice();
    std::string_view bytes(reinterpret_cast<const char*>(arr->data), arr->len);
    std::string text = td::body_to_utf8(bytes, charset ? std::optional<std::string_view>(*charset) : std::nullopt);
    if (text.size() > kTextBodyLimit) return notice();
    return text;
}

// The charset parameter of a Content-Type value.
std::optional<std::string> charset_of(const std::string& content_type) {
    ensure_gmime();
    std::optional<std::string> charset;
    if (GMimeContentType* ct = g_mime_content_type_parse(nullptr, content_type.c_str())) {
        if (const char* cs = g_mime_content_type_get_parameter(ct, "charset")) charset = cs;
        g_object_unref(ct);
    }
    return charset;
}

void raw_walk(GMimeObject* obj, RawBodies& out, int depth, bool attached) {
    if (!obj || depth > kMaxRawDepth || (out.text && out.html)) return;
    if (GMIME_IS_MULTIPART(obj)) {
        auto* mp = GMIME_MULTIPART(obj);
        int n = g_mime_multipart_get_count(mp);
        for (int i = 0; i < n; ++i) raw_walk(g_mime_multipart_get_part(mp, i), out, depth + 1, attached);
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
    std::optional<std::string> charset;
    if (const char* cs = g_mime_object_get_content_type_parameter(obj, "charset")) charset = cs;
    // A Content-Type that cannot be read means plain text (RFC 2045, 5.2).
    std::optional<std::string> declared = raw_header(obj, "Content-Type");
    if (declared && type == "application/octet-stream" && !readable_type(*declared)) {
        type = "text/plain";
        auto semi = declared->find(';');
        charset = charset_of("text/plain" + (semi == std::string::npos ? std::string() : declared->substr(semi)));
    }
    std::string disposition = ascii_lower(raw_header(obj, "Content-Disposition").value_or(""));
    bool has_cid = raw_header(obj, "Content-ID").has_value();
    bool is_text = type.starts_with("text/");
    bool body_type = type == "text/plain" || type == "text/html";
    if (disposition.starts_with("attachment")) return;
    if ((disposition.find("inline") != std::string::npos || has_cid) && !is_text) return;
    // A named part is an attachment, but a text part marked inline is text to
    // read, and a named one without any disposition is the body when the
    // message has no other.
    bool inline_text = body_type && disposition.find("inline") != std::string::npos;
    std::optional<std::string> disposition_header = raw_header(obj, "Content-Disposition");
    if (!inline_text && !td::filename_from_params(disposition_header.value_or(""), declared.value_or("")).empty()) {
        if (body_type && !disposition_header && !attached && GMIME_IS_PART(obj)) {
            auto& slot = type == "text/plain" ? out.named_text : out.named_html;
            if (!slot) slot = part_text(GMIME_PART(obj), charset);
        }
        return;
    }
    if (GMIME_IS_MESSAGE_PART(obj)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
        if (inner) raw_walk(g_mime_message_get_mime_part(inner), out, depth + 1, true);
        return;
    }
    if (!GMIME_IS_PART(obj)) return;
    auto& text = attached ? out.attached_text : out.text;
    auto& html = attached ? out.attached_html : out.html;
    if (type == "text/plain" && !text) text = part_text(GMIME_PART(obj), charset);
    else if (type == "text/html" && !html) html = part_text(GMIME_PART(obj), charset);
}

// The bodies shown: the message's own first; an attached message's only of
// a kind the message lacks, and never its HTML over the message's own text.
void settle_bodies(std::optional<std::string>& text, std::optional<std::string>& html,
                   std::optional<std::string>& attached_text, std::optional<std::string>& attached_html) {
    const bool own_text = text.has_value();
    if (!text) text = std::move(attached_text);
    if (!html && !own_text) html = std::move(attached_html);
}

// A message read only in part (cut at a bound): what was left unread is
// said where the reader looks.
void say_cut(ParsedMessage& m) {
    if (m.text && m.text->empty()) m.text.reset();
    if (m.html && m.html->empty()) m.html.reset();
    if (m.text) *m.text += "\r\n\r\n" + notice();
    if (m.html) *m.html += "<p>" + notice() + "</p>";
    if (!m.text && !m.html) m.text = notice();
}

}  // namespace

std::string ParseError::text() const {
    if (is<InvalidBase64>()) return "invalid base64 body";
    if (is<RawParse>()) return "raw rfc822 parse failed";
    return "decoded body exceeds " + std::to_string(std::get<TooLarge>(value).limit) + " bytes";
}

[[nodiscard]] Result<Bytes> decode_gmail_data_limited(std::string_view data, std::uint64_t limit) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    auto estimate_of = [](std::uint64_t count) {
        std::uint64_t plus3 = count > kMax - 3 ? kMax : count + 3;
        std::uint64_t groups = plus3 / 4;
        return groups > kMax / 3 ? kMax : groups * 3;
    };
    const std::uint64_t allowed = limit > kMax - 2 ? kMax : limit + 2;
    // Counting the non-space bytes costs a pass over the text; the whole
    // length bounds that count, so the pass is needed only when it decides.
    std::uint64_t estimate = estimate_of(data.size());
    if (allowed < estimate) {
        if (allowed < estimate_of(count_non_space(data))) return std::unexpected(ParseError::TooLarge{limit});
    }

    // Decoded straight from the text: the estimate bounds the output, so
    // one buffer is all the memory a body costs.
    Bytes out;
    if (!decode_base64(data, out, static_cast<std::size_t>(estimate)))
        return std::unexpected(ParseError::InvalidBase64{});
    if (out.size() > limit) return std::unexpected(ParseError::TooLarge{limit});
    return out;
}

std::string normalize_cid(std::string_view cid) {
    std::string_view s = trim_unicode(cid);
    if (core::text::istarts_with_ascii(s, "cid:")) s.remove_prefix(4);
    auto strip = [](char c) { return c == '<' || c == '>' || c == '"' || c == '\''; };
    while (!s.empty() && strip(s.front())) s.remove_prefix(1);
    while (!s.empty() && strip(s.back())) s.remove_suffix(1);
    return ascii_lower(trim_unicode(s));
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

namespace {
std::optional<Participant> address_to_participant(std::string_view mailbox) {
    Mailbox m = parse_mailbox(mailbox);
    if (!m.address || m.address->empty()) return std::nullopt;
    Participant p;
    p.email = *m.address;
    if (m.name) p.name = shown_text(*m.name, kMaxDisplayNameBytes, true);
    return p;
}
}  // namespace

std::vector<Participant> addresses(std::string_view raw_header_value) {
    std::vector<Participant> out;
    for (const std::string& whole : core::mime::address::split_address_list(raw_header_value)) {
        std::string_view piece = trim_ascii(whole);
        if (piece.empty()) continue;
        if (auto p = address_to_participant(piece)) out.push_back(std::move(*p));
    }
    return out;
}

namespace {
// Fills `slot` (Collected::text or ::html) from a text part's body.
void take_text_body(const Part& part, std::optional<std::string>& slot, bool& body_missing) {
    if (slot || !part.body) return;
    const auto& body = *part.body;
    if (body.size && *body.size > kTextBytesLimit) {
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
    auto bytes = decode_gmail_data_limited(*body.data, kTextBytesLimit);
    if (!bytes) {
        if (bytes.error().is<ParseError::TooLarge>()) slot = notice();
        else mark_missing();
        return;
    }
    std::string content_type = "text/plain";
    if (const auto* ct = find_header(part.headers, "Content-Type")) content_type = *ct;
    else if (part.mime_type) content_type = *part.mime_type;
    std::optional<std::string> charset = charset_of(content_type);
    std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    std::string text = td::body_to_utf8(view, charset);
    slot = text.size() > kTextBodyLimit ? notice() : std::move(text);
}
}  // namespace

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

namespace {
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
            if (!out.attached_text) out.attached_text = std::move(inner.attached_text);
            if (!out.attached_html) out.attached_html = std::move(inner.attached_html);
            if (!out.named_text) out.named_text = std::move(inner.named_text);
            if (!out.named_html) out.named_html = std::move(inner.named_html);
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
    const bool named = part.filename && !part.filename->empty();
    if (!attachment && named) {
        if (type == "text/plain" || type == "text/html") {
            auto& slot = type == "text/plain" ? out.text : out.html;
            // Inline named text is read as the body, as on the raw path.
            if (disposition.find("inline") != std::string::npos && !slot) {
                take_text_body(part, slot, out.body_missing);
                return;
            }
            // Without a disposition it stays an attachment, and is the body
            // when the message has no other.
            if (disposition.empty()) {
                auto& named_slot = type == "text/plain" ? out.named_text : out.named_html;
                bool missing = false;
                take_text_body(part, named_slot, missing);
            }
        }
        attachment = true;
    }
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
            // The attached message's bodies are kept apart from the message's own.
            Collected inner;
            for (const auto& child : part.parts) walk_part(child, inner);
            for (auto& a : inner.attachments) out.attachments.push_back(std::move(a));
            out.body_missing = out.body_missing || inner.body_missing;
            auto offer = [&](std::optional<std::string>& text, std::optional<std::string>& html) {
                if (!out.attached_text) out.attached_text = std::move(text);
                if (!out.attached_html) out.attached_html = std::move(html);
            };
            offer(inner.text, inner.html);
            offer(inner.attached_text, inner.attached_html);
            const auto& body = part.body;
            if ((!out.attached_text || !out.attached_html) && body && body->data &&
                (!body->size || *body->size <= kAttachmentLimit)) {
                if (auto bytes = decode_gmail_data_limited(*body->data, kAttachmentLimit)) {
                    if (auto parsed = parse_raw_rfc822(std::span<const std::uint8_t>(*bytes)))
                        offer(parsed->text, parsed->html);
                }
            }
            return;
        }
        if (!(part.body && part.body->attachment_id)) return;
    }
    out.attachments.push_back(parsed_attachment(part, type));
}
}  // namespace

ParsedMessage parse_gmail_message(const core::records::types::Message& message) {
    ParsedMessage m;
    if (!message.payload) return m;
    const Part& root = *message.payload;
    const auto& h = root.headers;
    if (const auto* from = find_header(h, "From")) m.from = completed(parse_mailbox(td::iso2022jp_if_escaped(*from)));
    m.to = address_list(header_opt(h, "To"));
    m.cc = address_list(header_opt(h, "Cc"));
    m.bcc = address_list(header_opt(h, "Bcc"));
    m.reply_to = address_list(header_opt(h, "Reply-To"));
    if (const auto* s = find_header(h, "Subject")) m.subject = shown_text(*s, kMaxSubjectBytes, false);
    m.date = header_opt(h, "Date");
    m.message_id = header_opt(h, "Message-ID");
    m.references = header_opt(h, "References");
    m.in_reply_to = header_opt(h, "In-Reply-To");

    Collected c;
    walk_part(root, c);
    settle_bodies(c.text, c.html, c.attached_text, c.attached_html);
    if (!c.text && !c.html) {
        c.text = std::move(c.named_text);
        c.html = std::move(c.named_html);
    }
    m.attachments = std::move(c.attachments);
    m.text = std::move(c.text);
    m.html = std::move(c.html);
    m.body_unavailable = c.body_missing && !m.text && !m.html;
    // Parts nested past the record decoder's budget were left out. A body
    // left for the raw form is still fetched from it.
    if (message.parts_cut && !m.body_unavailable) say_cut(m);
    if (!m.html && m.text) m.html = wrap_text(*m.text);
    return m;
}

[[nodiscard]] Result<ParsedMessage> parse_raw_rfc822(std::span<const std::uint8_t> raw) {
    ensure_gmime();
    std::string_view original(reinterpret_cast<const char*>(raw.data()), raw.size());
    detail::GmimeInput input = detail::bounded_for_gmime(original);
    if (input.length == 0 && !original.empty()) {
        // Nothing GMime reads (fields it is not given, cut before a body):
        // a message without bodies.
        input.copy = "\r\n";
        input.length = 2;
    }
    const char* given = input.copy ? input.copy->data() : original.data();
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(given, input.length));
    input.copy.reset();  // the stream holds its own copy
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
    GObjectPtr<GMimeMessage> msg(g_mime_parser_construct_message(parser.p, nullptr));
    if (!msg.p) return std::unexpected(ParseError::RawParse{});

    ParsedMessage m;
    RawBodies bodies;
    raw_walk(g_mime_message_get_mime_part(msg.p), bodies, 0, false);
    settle_bodies(bodies.text, bodies.html, bodies.attached_text, bodies.attached_html);
    if (!bodies.text && !bodies.html) {
        bodies.text = std::move(bodies.named_text);
        bodies.html = std::move(bodies.named_html);
    }
    m.text = std::move(bodies.text);
    m.html = std::move(bodies.html);
    if (input.cut) say_cut(m);
    if (!m.html && m.text) m.html = wrap_text(*m.text);

    enum { kFrom, kTo, kCc, kBcc, kSubject };
    if (const auto& span = input.shown[kFrom]) {
        auto list = addresses(shown_field(original, *span));
        if (!list.empty()) m.from = std::move(list.front());
    }
    if (const auto& span = input.shown[kTo]) m.to = addresses(shown_field(original, *span));
    if (const auto& span = input.shown[kCc]) m.cc = addresses(shown_field(original, *span));
    if (const auto& span = input.shown[kBcc]) m.bcc = addresses(shown_field(original, *span));
    bool subject_cut = false;
    if (const auto& span = input.shown[kSubject]) {
        std::string v = shown_field(original, *span, kMaxSubjectBytes * kEncodedBytesPerByte, &subject_cut);
        m.subject = shown_text(v, kMaxSubjectBytes, true, subject_cut);
    }
    return m;
}

[[nodiscard]] Result<ParsedMessage> parse_raw_rfc822(std::string_view raw) {
    return parse_raw_rfc822(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
}

}  // namespace core::mime::parse
