// Charset conversion (CP932 for Shift_JIS, Microsoft extensions for ISO-2022-JP
// and EUC-JP), an RFC 2047 decoder that joins split words, and RFC 2231 names.
#include "core/mime/text_decode.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <map>
#include <vector>

#include <glib.h>

#include "core/text.h"

namespace core::mime::text_decode {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

using core::text::ascii_lower;

bool is_wsp(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) { return core::text::trim_ascii(s, " \t\r\n"); }

// Opening a converter loads gconv modules and costs far more than a short
// conversion, so each thread keeps the few it has used.
class ConverterCache {
public:
    ~ConverterCache() {
        for (auto& [name, cd] : entries_)
            if (cd != kInvalid) g_iconv_close(cd);
    }
    static inline const GIConv kInvalid = reinterpret_cast<GIConv>(-1);
    static constexpr std::size_t kMax = 32;

    // A converter in its initial state, or kInvalid; `owned` when not cached.
    GIConv get(const char* from, bool& owned) {
        owned = false;
        for (auto& [name, cd] : entries_) {
            if (name == from) {
                if (cd != kInvalid) g_iconv(cd, nullptr, nullptr, nullptr, nullptr);
                return cd;
            }
        }
        GIConv cd = g_iconv_open("UTF-8", from);
        if (entries_.size() < kMax) entries_.emplace_back(from, cd);
        else owned = cd != kInvalid;
        return cd;
    }

private:
    std::vector<std::pair<std::string, GIConv>> entries_;
};

class Iconv {
public:
    explicit Iconv(const char* from) {
        thread_local ConverterCache cache;
        cd_ = cache.get(from, owned_);
    }
    ~Iconv() {
        if (owned_) g_iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool ok() const { return cd_ != ConverterCache::kInvalid; }

    // Converts all of `in`; with `lossy` each bad byte becomes U+FFFD, else any
    // error gives none.
    std::optional<std::string> run(std::string_view in, bool lossy) {
        std::string out;
        out.reserve(in.size() * 3 / 2 + 16);
        char* inbuf = const_cast<char*>(in.data());
        gsize inleft = in.size();
        char buf[4096];
        while (inleft > 0) {
            char* outbuf = buf;
            gsize outleft = sizeof buf;
            gsize r = g_iconv(cd_, &inbuf, &inleft, &outbuf, &outleft);
            int err = errno;
            out.append(buf, static_cast<std::size_t>(outbuf - buf));
            if (r != static_cast<gsize>(-1) || err == E2BIG) continue;
            if (!lossy) return std::nullopt;
            out.append(kReplacement);
            if (err != EILSEQ) break;  // truncated sequence at the end
            ++inbuf;
            --inleft;
        }
        char* outbuf = buf;
        gsize outleft = sizeof buf;
        g_iconv(cd_, nullptr, nullptr, &outbuf, &outleft);  // flush shift state
        out.append(buf, static_cast<std::size_t>(outbuf - buf));
        return out;
    }

private:
    GIConv cd_;
    bool owned_ = false;
};

std::optional<std::string> convert(std::string_view in, const char* from, bool lossy) {
    Iconv cv(from);
    if (!cv.ok()) return std::nullopt;
    auto out = cv.run(in, lossy);
    if (out && lossy) return utf8_lossy(*out);
    return out;
}

// ISO-2022-JP re-encoded as Shift_JIS, so that CP932 reads the NEC and IBM
// rows (circled digits, roman numerals) that Microsoft mailers put in it.
std::optional<std::string> jis_to_sjis(std::string_view in) {
    enum class Mode { Ascii, Kanji, Kana } mode = Mode::Ascii;
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == 0x1B) {
            std::string_view rest = in.substr(i + 1);
            if (rest.starts_with("(B") || rest.starts_with("(J")) {
                mode = Mode::Ascii;
                i += 3;
            } else if (rest.starts_with("$B") || rest.starts_with("$@")) {
                mode = Mode::Kanji;
                i += 3;
            } else if (rest.starts_with("(I")) {
                mode = Mode::Kana;
                i += 3;
            } else {
                return std::nullopt;
            }
            continue;
        }
        if (c == '\r' || c == '\n') {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (mode == Mode::Kanji) {
            if (i + 1 >= in.size()) return std::nullopt;
            unsigned j1 = c;
            unsigned j2 = static_cast<unsigned char>(in[i + 1]);
            if (j1 < 0x21 || j1 > 0x7E || j2 < 0x21 || j2 > 0x7E) return std::nullopt;
            unsigned s1 = (j1 + 1) / 2 + (j1 <= 0x5E ? 0x70 : 0xB0);
            unsigned s2 = (j1 & 1) ? j2 + (j2 <= 0x5F ? 0x1F : 0x20) : j2 + 0x7E;
            out.push_back(static_cast<char>(s1));
            out.push_back(static_cast<char>(s2));
            i += 2;
        } else if (mode == Mode::Kana && c >= 0x21 && c <= 0x5F) {
            out.push_back(static_cast<char>(c + 0x80));
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
            ++i;
        }
    }
    return out;
}

std::string normalize_charset(std::string_view charset) {
    std::string_view cs = trim(charset);
    while (!cs.empty() && (cs.front() == '"' || cs.front() == '\'')) cs.remove_prefix(1);
    while (!cs.empty() && (cs.back() == '"' || cs.back() == '\'')) cs.remove_suffix(1);
    return ascii_lower(trim(cs));
}

bool is_shift_jis(const std::string& cs) {
    return cs == "shift_jis" || cs == "shift-jis" || cs == "sjis" || cs == "x-sjis" || cs == "ms_kanji" ||
           cs == "csshiftjis" || cs == "windows-31j" || cs == "cp932" || cs == "ms932" || cs == "x-ms-cp932" ||
           cs == "shift_jisx0213";
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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
        if (known_ && from >= lo_ && from <= hit_) return hit_;  // nothing stops in [lo_, hit_)
        if (known_ && from < lo_) {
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

constexpr std::size_t kMaxCharsetLength = 64;

// Parses "=?charset?X?text?=" at `pos`; on success sets `end` past it.
std::optional<Word> parse_word(std::string_view s, std::size_t pos, TextEnd& text_end, std::size_t& end) {
    if (s.substr(pos, 2) != "=?") return std::nullopt;
    std::size_t cs_start = pos + 2;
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
    end = close + 2;
    return Word{normalize_charset(cs), enc == 'b' ? decode_b(text) : decode_q(text)};
}

std::string word_bytes_to_utf8(const Word& w) {
    if (auto s = to_utf8(w.bytes, w.charset)) return *s;
    return utf8_lossy(w.bytes);
}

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
            if (i < v.size()) ++i;  // closing quote
            while (i < v.size() && v[i] != ';') ++i;
        } else {
            std::size_t vs = i;
            while (i < v.size() && v[i] != ';') ++i;
            value = std::string(trim(v.substr(vs, i - vs)));
        }
        if (!name.empty() && !out.contains(name)) out.emplace(std::move(name), std::move(value));
    }
    return out;
}

std::string rfc2231_value(const std::map<std::string, std::string>& params, const std::string& base) {
    auto decode_ext = [](std::string_view v, std::string& charset) {
        // charset'language'percent-encoded
        auto a = v.find('\'');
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
        for (std::size_t n = 0; n < params.size(); ++n) {
            std::string key = base + "*" + std::to_string(n);
            if (auto enc = params.find(key + "*"); enc != params.end()) {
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
    if (cs == "utf-8" || cs == "utf8" || cs == "us-ascii" || cs == "ascii") return utf8_lossy(bytes);
    if (is_shift_jis(cs)) return convert(bytes, "CP932", true);
    if (cs == "iso-2022-jp" || cs == "csiso2022jp" || cs == "iso-2022-jp-1" || cs == "iso-2022-jp-2") {
        if (auto s = convert(bytes, "ISO-2022-JP-2", false)) return s;
        if (auto sjis = jis_to_sjis(bytes))
            if (auto s = convert(*sjis, "CP932", false)) return s;
        return convert(bytes, "ISO-2022-JP-2", true);
    }
    if (cs == "euc-jp" || cs == "x-euc-jp" || cs == "eucjp") {
        if (auto s = convert(bytes, "EUC-JP", false)) return s;
        return convert(bytes, "EUC-JP-MS", true);
    }
    if (cs == "gb2312" || cs == "gbk" || cs == "x-gbk") return convert(bytes, "GB18030", true);
    // Refuse names that iconv would read as something else entirely.
    for (char c : cs)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == ':'))
            return std::nullopt;
    return convert(bytes, cs.c_str(), true);
}

std::string header_text_to_utf8(std::string_view bytes) {
    bool has_esc = bytes.find("\x1B$") != std::string_view::npos || bytes.find("\x1B(") != std::string_view::npos;
    if (has_esc) {
        if (auto s = convert(bytes, "ISO-2022-JP-2", false)) return *s;
        if (auto sjis = jis_to_sjis(bytes))
            if (auto s = convert(*sjis, "CP932", false)) return *s;
    }
    if (g_utf8_validate_len(bytes.data(), bytes.size(), nullptr)) return std::string(bytes);
    if (auto s = convert(bytes, "CP932", false)) return *s;
    if (auto s = convert(bytes, "EUC-JP", false)) return *s;
    return utf8_lossy(bytes);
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
        std::string name = rfc2231_value(parse_params(content_disposition), "filename");
        if (!name.empty()) return name;
    }
    if (!content_type.empty()) return rfc2231_value(parse_params(content_type), "name");
    return {};
}

}  // namespace core::mime::text_decode
