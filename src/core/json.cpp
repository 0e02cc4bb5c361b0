#include "core/json.h"

#include <array>
#include <charconv>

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

void append_string(std::string& out, std::string_view s) {
    // Invalid UTF-8 is rare; the tree's writer replaces it its own way.
    bool high = false;
    for (const char c : s) high |= static_cast<unsigned char>(c) >= 0x80;
    if (high && !core::text::is_valid_utf8(s)) {
        out += dump(Json(std::string(s)));
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s, plain, i - plain);
        plain = i + 1;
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
