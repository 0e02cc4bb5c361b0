// Reference Gmail body decoder (see the header): unchanged logic of the
// decoder the store shipped with first.
#include "support/base64_reference.h"

#include <limits>
#include <optional>
#include <string>

#include "core/text.h"

namespace test::base64_reference {
namespace {

using core::mime::parse::Bytes;
using core::mime::parse::ParseError;

// Letters and digits give 0 to 61 in both alphabets; only 62 and 63 differ. Everything else gives
// -1, '=' included, so misplaced padding makes the decoder fail.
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
    // At most two '=' were taken off. A third stays in the body and is refused there.
    std::string_view body = s.substr(0, s.size() - pads);
    std::size_t rem = body.size() % 4;
    // One leftover character carries 6 bits, too few for a byte.
    if (rem == 1) return std::nullopt;
    // Remainder 2 needs two pads, remainder 3 needs one, remainder 0 none.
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
        // Old bits drop off the top of the unsigned value, which is harmless because only the
        // newest ones are read.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    // Two characters hold 12 bits, of which 4 are left over and must be zero: "QQ" gives 0x41,
    // while "QR" is refused. Three characters leave 2 bits.
    if (rem == 2 && (last & 0x0F) != 0) return std::nullopt;
    if (rem == 3 && (last & 0x03) != 0) return std::nullopt;
    return out;
}

std::string strip_unicode_space(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        char32_t cp;
        const std::size_t len = core::text::decode_utf8(in, i, cp);
        // A byte that is not valid UTF-8 is kept, so the decoder rejects the text instead of
        // skipping it.
        if (len == 0) out.push_back(in[i]);
        else if (!core::text::is_white_space(cp)) out.append(in.substr(i, len));
        i += len == 0 ? 1 : len;
    }
    return out;
}

}  // namespace

[[nodiscard]] core::mime::parse::Result<Bytes> decode_gmail_data_limited(std::string_view data, std::uint64_t limit) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t count = 0;
    for (char c : data)
        if (!(c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r')) ++count;
    std::uint64_t plus3 = count > kMax - 3 ? kMax : count + 3;
    std::uint64_t groups = plus3 / 4;
    std::uint64_t estimate = groups > kMax / 3 ? kMax : groups * 3;
    std::uint64_t allowed = limit > kMax - 2 ? kMax : limit + 2;
    // This refuses oversized input before anything is copied. With limit 4, 8 characters estimate
    // 6 bytes and pass (6 allowed); 9 estimate 9 and fail. The slack of 2 covers padding, so the
    // exact size is checked again at the end.
    if (allowed < estimate) return std::unexpected(ParseError::TooLarge{limit});

    std::string clean = strip_unicode_space(data);
    // Each attempt must accept the whole text, so mixing '-' with '+' fails all four.
    std::optional<Bytes> out = b64_decode_strict(clean, true, false);
    if (!out) out = b64_decode_strict(clean, true, true);
    if (!out) out = b64_decode_strict(clean, false, false);
    if (!out) out = b64_decode_strict(clean, false, true);
    if (!out) return std::unexpected(ParseError::InvalidBase64{});
    if (out->size() > limit) return std::unexpected(ParseError::TooLarge{limit});
    return std::move(*out);
}

}  // namespace test::base64_reference
