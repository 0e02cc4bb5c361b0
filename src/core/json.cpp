#include "core/json.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "core/text.h"

namespace core::json {

[[nodiscard]] std::expected<Json, Error> parse(std::string_view text) {
    try {
        return Json::parse(text);
    } catch (const Json::exception& e) {
        return std::unexpected(Error{e.what()});
    }
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump(const OrderedJson& j) { return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

namespace {

// Whether any of the eight bytes is not plain: a control character, a
// quote, a backslash or a byte of a multi-byte sequence.
bool any_not_plain(std::uint64_t w) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHigh = 0x8080808080808080u;
    const auto zero_byte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
    return ((w & kHigh) | control | zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\'))) != 0;
}

bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

}  // namespace

std::size_t plain_ascii_prefix(std::string_view s) {
    const char* const p = s.data();
    const std::size_t n = s.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, sizeof w);
        if (any_not_plain(w)) break;
    }
    while (i < n && plain_byte(static_cast<unsigned char>(p[i]))) ++i;
    return i;
}

void append_string(std::string& out, std::string_view s) {
    // One pass: runs of plain bytes are copied whole, each multi-byte
    // sequence is checked where it stands. Invalid UTF-8 is rare; the tree's
    // writer replaces it its own way.
    static constexpr char kHex[] = "0123456789abcdef";
    const std::size_t start = out.size();
    out += '"';
    std::size_t plain = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0;;) {
        i += plain_ascii_prefix(s.substr(i));
        if (i == s.size()) break;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            char32_t cp;
            const std::size_t len = core::text::decode_utf8(s, i, cp);
            if (len == 0) {
                out.resize(start);
                out += dump(Json(std::string(s)));
                return;
            }
            i += len;
            continue;
        }
        out.append(s, plain, i - plain);
        plain = ++i;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default: {
                const std::array<char, 6> u{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(u.data(), u.size());
            }
        }
    }
    out.append(s, plain, s.size() - plain);
    out += '"';
}

void append_int(std::string& out, std::int64_t v) {
    std::array<char, 24> buf{};
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    out.append(buf.data(), r.ptr);
}

}  // namespace core::json
