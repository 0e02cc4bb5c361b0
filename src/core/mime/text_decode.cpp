// Charset conversion by the web's label table (with iconv for labels outside
// it), header unfolding, an RFC 2047 decoder that joins split words, and
// RFC 2231 names.
#include "core/mime/text_decode.h"
#include "core/mime/text_decode_internal.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "core/mime/charset.h"
#include "core/text.h"

namespace core::mime::text_decode {
namespace {

using core::text::ascii_lower;

// Converts header values, file names and text bodies from their received bytes to UTF-8. Labelled
// text goes through to_utf8, which picks a decoder from the cleaned label; unlabelled header text
// goes through header_text_to_utf8, which tries encodings in a fixed order. Encoded words and
// split parameters are first collected as raw bytes and converted once joined, so a character cut
// between two pieces can still be read. Where no decoder fits, the callers fall back to a lossy
// reading instead of failing. The one cache, TextEnd, belongs to a single header scan.
bool is_wsp(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) { return core::text::trim_ascii(s, " \t\r\n"); }

// Strips white space, then quotes of either kind, then the white space that was inside them, and
// lowers the case. The label lookups and the joining of adjacent words compare exactly, so they
// need this form.
std::string normalize_charset(std::string_view charset) {
    std::string_view cs = trim(charset);
    while (!cs.empty() && (cs.front() == '"' || cs.front() == '\'')) cs.remove_prefix(1);
    while (!cs.empty() && (cs.back() == '"' || cs.back() == '\'')) cs.remove_suffix(1);
    return ascii_lower(trim(cs));
}

// Labels outside the standard's table that mail carries for one of its
// encodings.
constexpr std::pair<std::string_view, charset::Encoding> kMailLabels[] = {
    {"cp932", charset::Encoding::ShiftJis},
    {"x-ms-cp932", charset::Encoding::ShiftJis},
    {"eucjp", charset::Encoding::EucJp},
};

std::optional<charset::Encoding> encoding_for_mail_label(const std::string& cs) {
    if (auto enc = charset::encoding_for_label(cs)) return enc;
    for (const auto& [label, enc] : kMailLabels)
        if (label == cs) return enc;
    return std::nullopt;
}

// Whether the fold between `fold` (its first CR or LF) and `after` (past its
// white space) cuts one UTF-8 sequence: the bytes before it end in a lead byte
// and too few continuation bytes, and those after it complete the character.
bool fold_splits_utf8(std::string_view s, std::size_t fold, std::size_t after) {
    auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
    std::size_t have = 0;
    while (have < 3 && have < fold && continuation(s[fold - 1 - have])) ++have;
    if (have == fold) return false;
    unsigned char lead = static_cast<unsigned char>(s[fold - 1 - have]);
    std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0 || have + 1 >= length) return false;
    // With E3 81 before the fold, have is 1 and length 3, so one byte is missing and must stand at
    // `after`. If it is 82, the three form one valid character and the fold cut it.
    std::size_t missing = length - 1 - have;
    if (after + missing > s.size()) return false;
    std::string whole(s.substr(fold - 1 - have, have + 1));
    whole.append(s.substr(after, missing));
    return core::text::is_valid_utf8(whole);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An underscore is a space and =XX a byte. An = without two hex digits after it is kept as it
// stands, so =ZZ passes through. The result is still in the word's charset, not yet UTF-8.
std::string decode_q(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '_') {
            out.push_back(' ');
        } else if (c == '=' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Lenient: padding and stray characters inside one word are skipped.
std::string decode_b(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3 / 4);
    // acc collects six bits per character and bits counts those not yet written. Older bits shift
    // out at the top of the unsigned value, harmlessly, because only the low 12 at most are read.
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+' || c == '-') v = 62;
        else if (c == '/' || c == '_') v = 63;
        else continue;
        // TWE= gives 19, 22 and 4: after 22 there are 12 bits, so M is written and 4 stay; after 4
        // there are 10, so a is written. The last 2 bits are dropped.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

struct Word {
    std::string charset;
    std::string bytes;
};

// Where the text of an encoded word that starts at a position must end: the
// first white space or "?=" at or after it. The last answer is remembered, so
// a header full of "=?" that never close is still scanned once, not once per
// "=?".
class TextEnd {
public:
    explicit TextEnd(std::string_view s) : s_(s) {}

    std::size_t at(std::size_t from) {
        // hit_ itself is included, since a scan starting on the stop ends there at once. After a
        // scan that met no stop, hit_ is s_.size(), and starts from lo_ onwards get that answer
        // without another pass.
        if (known_ && from >= lo_ && from <= hit_) return hit_;  // nothing stops in [lo_, hit_)
        if (known_ && from < lo_) {
            // Only the part before lo_ is new. If it holds no stop, the old answer holds for
            // `from` too and the known range grows to the left.
            for (std::size_t p = from; p < lo_; ++p)
                if (stops(p)) return p;
            lo_ = from;
            return hit_;
        }
        known_ = true;
        lo_ = from;
        hit_ = from;
        while (hit_ < s_.size() && !stops(hit_)) ++hit_;
        return hit_;
    }

private:
    bool stops(std::size_t p) const {
        return is_wsp(s_[p]) || (s_[p] == '?' && p + 1 < s_.size() && s_[p + 1] == '=');
    }

    std::string_view s_;
    bool known_ = false;
    std::size_t lo_ = 0;
    std::size_t hit_ = 0;
};

// Bounds the search for the ? after the charset, so a header with many "=?" costs a fixed amount
// of work for each.
constexpr std::size_t kMaxCharsetLength = 64;

// Parses "=?charset?X?text?=" at `pos`; on success sets `end` past it.
std::optional<Word> parse_word(std::string_view s, std::size_t pos, TextEnd& text_end, std::size_t& end) {
    if (s.substr(pos, 2) != "=?") return std::nullopt;
    std::size_t cs_start = pos + 2;
    // The view ends 65 characters after cs_start, so a label of 64 characters still has its ? in
    // reach. It begins at 0 to keep q1 an index into s.
    std::size_t q1 = s.substr(0, std::min(s.size(), cs_start + kMaxCharsetLength + 1)).find('?', cs_start);
    if (q1 == std::string_view::npos || q1 == cs_start) return std::nullopt;
    std::string_view cs = s.substr(cs_start, q1 - cs_start);
    for (char c : cs)
        if (is_wsp(c) || c == '=') return std::nullopt;
    if (q1 + 2 >= s.size() || s[q1 + 2] != '?') return std::nullopt;
    char enc = ascii_lower(s[q1 + 1]);
    if (enc != 'b' && enc != 'q') return std::nullopt;
    std::size_t text_start = q1 + 3;
    std::size_t close = text_end.at(text_start);
    if (close >= s.size() || s[close] != '?') return std::nullopt;  // white space or the end came first
    std::string_view text = s.substr(text_start, close - text_start);
    // RFC 2231 language suffix: "utf-8*ja".
    if (auto star = cs.find('*'); star != std::string_view::npos) cs = cs.substr(0, star);
    // In =?utf-8?Q?a=20b?= from position 0, q1 is 7, the text starts at 10 and close is 15, so end
    // is 17, just past the word.
    end = close + 2;
    return Word{normalize_charset(cs), enc == 'b' ? decode_b(text) : decode_q(text)};
}

std::string word_bytes_to_utf8(const Word& w) {
    if (auto s = to_utf8(w.bytes, w.charset)) return *s;
    return utf8_lossy(w.bytes);
}

// Like decode_q but for %XX, and an underscore stays an underscore. A % without two hex digits
// after it is kept.
std::string pct_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Parameters of a structured header value, keyed by lower-cased name; values
// unquoted. The leading type or disposition token is skipped.
std::map<std::string, std::string> parse_params(std::string_view v) {
    std::map<std::string, std::string> out;
    std::size_t i = 0;
    auto skip_ws = [&] {
        while (i < v.size() && is_wsp(v[i])) ++i;
    };
    // Skip to the first ';' outside quotes.
    bool quoted = false;
    for (; i < v.size(); ++i) {
        if (v[i] == '"') quoted = !quoted;
        else if (v[i] == ';' && !quoted) break;
    }
    while (i < v.size()) {
        ++i;  // past ';'
        skip_ws();
        std::size_t name_start = i;
        while (i < v.size() && v[i] != '=' && v[i] != ';') ++i;
        std::string name = ascii_lower(trim(v.substr(name_start, i - name_start)));
        // A name without = gives no parameter; i already rests on the next ';' or the end, where
        // the loop expects it.
        if (i >= v.size() || v[i] == ';') continue;
        ++i;  // past '='
        skip_ws();
        std::string value;
        if (i < v.size() && v[i] == '"') {
            ++i;
            while (i < v.size() && v[i] != '"') {
                if (v[i] == '\\' && i + 1 < v.size()) ++i;
                value.push_back(v[i]);
                ++i;
            }
            // Anything between the closing quote and the next ';' is ignored.
            if (i < v.size()) ++i;  // closing quote
            while (i < v.size() && v[i] != ';') ++i;
        } else {
            std::size_t vs = i;
            while (i < v.size() && v[i] != ';') ++i;
            value = std::string(trim(v.substr(vs, i - vs)));
        }
        // The first of several equal names wins.
        if (!name.empty() && !out.contains(name)) out.emplace(std::move(name), std::move(value));
    }
    return out;
}

// Takes the first form present: base* (extended), base*0 or base*0* (continued), then plain base,
// which may hold encoded words. The keys are lower case, so base must be too. The result is empty
// when no form is found.
std::string rfc2231_value(const std::map<std::string, std::string>& params, const std::string& base) {
    auto decode_ext = [](std::string_view v, std::string& charset) {
        // charset'language'percent-encoded
        auto a = v.find('\'');
        // With fewer than two apostrophes the whole value is percent-decoded and charset stays
        // empty, which leaves the encoding to header_text_to_utf8 in finish.
        auto b = a == std::string_view::npos ? a : v.find('\'', a + 1);
        if (b == std::string_view::npos) return pct_decode(v);
        charset = normalize_charset(v.substr(0, a));
        return pct_decode(v.substr(b + 1));
    };
    auto finish = [](const std::string& bytes, const std::string& charset) {
        if (!charset.empty())
            if (auto s = to_utf8(bytes, charset)) return *s;
        return header_text_to_utf8(bytes);
    };
    if (auto it = params.find(base + "*"); it != params.end()) {
        std::string charset;
        std::string bytes = decode_ext(it->second, charset);
        return finish(bytes, charset);
    }
    if (params.contains(base + "*0") || params.contains(base + "*0*")) {
        std::string charset;
        std::string bytes;
        // Pieces must be numbered from 0 without a gap; a missing number ends the name. Each piece
        // uses up an entry of params, so its size is bound enough.
        for (std::size_t n = 0; n < params.size(); ++n) {
            std::string key = base + "*" + std::to_string(n);
            if (auto enc = params.find(key + "*"); enc != params.end()) {
                // Only piece 0 can carry the charset. From filename*0*=utf-8''a%20 and
                // filename*1=b.txt comes "a b.txt"; the second piece has no trailing star and is
                // taken literally.
                if (n == 0) bytes += decode_ext(enc->second, charset);
                else bytes += pct_decode(enc->second);
            } else if (auto plain = params.find(key); plain != params.end()) {
                bytes += plain->second;
            } else {
                break;
            }
        }
        return finish(bytes, charset);
    }
    if (auto it = params.find(base); it != params.end()) return decode_header_words(it->second);
    return {};
}

}  // namespace

std::optional<std::string> to_utf8(std::string_view bytes, std::string_view charset) {
    std::string cs = normalize_charset(charset);
    if (cs.empty()) return std::nullopt;
    if (auto enc = encoding_for_mail_label(cs)) {
        // The standard reads these as "replacement" (one U+FFFD) to stop a
        // browser attack that needs script to run; mail text is sanitised
        // after decoding, and archives hold real ISO-2022-KR and -CN mail.
        if (*enc == charset::Encoding::Replacement && cs != "replacement")
            if (auto s = charset::decode_with_iconv(bytes, cs.c_str(), charset::Errors::Replace)) return s;
        return charset::decode(bytes, *enc, charset::Errors::Replace);
    }
    if (cs == "iso-2022-jp-1" || cs == "iso-2022-jp-2") {
        // Mostly plain ISO-2022-JP under a wider label.
        if (auto s = charset::decode(bytes, charset::Encoding::Iso2022Jp, charset::Errors::Fail)) return s;
        return charset::decode_with_iconv(bytes, "ISO-2022-JP-2", charset::Errors::Replace);
    }
    // Refuse names that iconv would read as something else entirely.
    for (char c : cs)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == ':'))
            return std::nullopt;
    // The name now holds only letters, digits and - _ . : so an iconv suffix such as //IGNORE
    // cannot get through and change how errors are handled.
    return charset::decode_with_iconv(bytes, cs.c_str(), charset::Errors::Replace);
}

std::string iso2022jp_if_escaped(std::string_view bytes) {
    if (!charset::has_iso2022jp_escapes(bytes)) return std::string(bytes);
    return *charset::decode(bytes, charset::Encoding::Iso2022Jp, charset::Errors::Replace);
}

std::string body_to_utf8(std::string_view bytes, std::optional<std::string_view> charset) {
    if (charset && !trim(*charset).empty()) {
        if (auto s = to_utf8(bytes, *charset)) return std::move(*s);
        return utf8_lossy(bytes);
    }
    if (charset::has_iso2022jp_escapes(bytes)) return iso2022jp_if_escaped(bytes);
    return utf8_lossy(bytes);
}

std::string header_text_to_utf8(std::string_view bytes) {
    // Must come before the UTF-8 test: ISO-2022-JP is 7-bit, so its bytes are valid UTF-8 too and
    // would pass through with their escapes undecoded.
    if (charset::has_iso2022jp_escapes(bytes)) return iso2022jp_if_escaped(bytes);
    if (core::text::is_valid_utf8(bytes)) return std::string(bytes);
    // Some byte sequences are valid in both encodings, so the order decides: what reads as
    // Shift_JIS without error is not tried as EUC-JP. Fail mode is needed, since replacing errors
    // would end the search here.
    if (auto s = charset::decode(bytes, charset::Encoding::ShiftJis, charset::Errors::Fail)) return std::move(*s);
    if (auto s = charset::decode(bytes, charset::Encoding::EucJp, charset::Errors::Fail)) return std::move(*s);
    return utf8_lossy(bytes);
}

std::string unfold_header(std::string_view raw) {
    if (raw.find_first_of("\r\n") == std::string_view::npos) return std::string(raw);
    // Two versions grow side by side: plain keeps the white space of each fold, joined leaves it
    // out where a character was cut.
    std::string plain;
    std::string joined;
    plain.reserve(raw.size());
    joined.reserve(raw.size());
    bool differ = false;
    std::size_t i = 0;
    while (i < raw.size()) {
        char c = raw[i];
        if (c != '\r' && c != '\n') {
            plain.push_back(c);
            joined.push_back(c);
            ++i;
            continue;
        }
        std::size_t text = i;
        while (text < raw.size() && (raw[text] == '\r' || raw[text] == '\n')) ++text;
        std::size_t after = text;
        while (after < raw.size() && (raw[after] == ' ' || raw[after] == '\t')) ++after;
        // Without white space the halves meet anyway. With C3, CR LF, a space and A9, plain gets
        // C3 20 A9 and joined gets C3 A9.
        if (after > text && fold_splits_utf8(raw, i, after)) {
            plain.append(raw.substr(text, after - text));
            differ = true;
            i = after;
        } else {
            i = text;
        }
    }
    // Bytes in another encoding can look like a cut character by chance, so the joined version
    // counts only if the whole value is valid.
    if (differ && core::text::is_valid_utf8(joined)) return joined;
    return plain;
}

std::string decode_header_words(std::string_view value) {
    std::string unfolded;
    unfolded.reserve(value.size());
    for (char c : value)
        if (c != '\r' && c != '\n') unfolded.push_back(c);
    std::string_view s = unfolded;
    if (s.find("=?") == std::string_view::npos) return header_text_to_utf8(s);

    std::string out;
    // Consecutive words of one charset, joined as bytes before conversion.
    bool have_pending = false;
    Word pending;
    // Words wait in pending until literal text, another charset or the end of the value forces
    // them out.
    auto flush = [&] {
        if (have_pending) out += word_bytes_to_utf8(pending);
        have_pending = false;
    };
    TextEnd text_end(s);
    std::size_t i = 0;
    std::size_t literal_start = 0;
    while (i < s.size()) {
        std::size_t end = 0;
        std::optional<Word> w = s[i] == '=' ? parse_word(s, i, text_end, end) : std::nullopt;
        if (!w) {
            ++i;
            continue;
        }
        std::string_view lit = s.substr(literal_start, i - literal_start);
        // White space between two encoded words is dropped.
        if (!lit.empty() && !(have_pending && trim(lit).empty())) {
            flush();
            out += header_text_to_utf8(lit);
        }
        if (have_pending && pending.charset == w->charset) {
            // With E3 81 in one utf-8 word and 82 in the next, the bytes meet here and convert to
            // one character; converted apart, neither part would be valid.
            pending.bytes += w->bytes;
        } else {
            flush();
            pending = std::move(*w);
            have_pending = true;
        }
        i = end;
        literal_start = end;
    }
    flush();
    out += header_text_to_utf8(s.substr(literal_start));
    return out;
}

std::string filename_from_params(std::string_view content_disposition, std::string_view content_type) {
    if (!content_disposition.empty()) {
        // Content-Type is consulted only when Content-Disposition gives no name or an empty one.
        std::string name = rfc2231_value(parse_params(content_disposition), "filename");
        if (!name.empty()) return name;
    }
    if (!content_type.empty()) return rfc2231_value(parse_params(content_type), "name");
    return {};
}

std::string decode_header_value(std::string_view value) {
    // This return skips all conversion, so line breaks and invalid UTF-8 stay in the value.
    if (value.find("=?") == std::string_view::npos && value.find('\x1B') == std::string_view::npos)
        return std::string(value);
    return decode_header_words(value);
}

}  // namespace core::mime::text_decode
