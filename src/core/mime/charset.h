// Charset labels and decoders as the web's Encoding Standard defines them: the
// label table, and one decoder per encoding (the East Asian ones on shared
// double-byte indexes, so a byte sequence has one reading whatever the label).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core::mime::charset {

enum class Encoding : std::uint8_t {
    Utf8,
    Ibm866,
    Iso8859_2,
    Iso8859_3,
    Iso8859_4,
    Iso8859_5,
    Iso8859_6,
    Iso8859_7,
    Iso8859_8,
    Iso8859_8I,
    Iso8859_10,
    Iso8859_13,
    Iso8859_14,
    Iso8859_15,
    Iso8859_16,
    Koi8R,
    Koi8U,
    Macintosh,
    Windows874,
    Windows1250,
    Windows1251,
    Windows1252,
    Windows1253,
    Windows1254,
    Windows1255,
    Windows1256,
    Windows1257,
    Windows1258,
    XMacCyrillic,
    Gbk,
    Gb18030,
    Big5,
    EucJp,
    Iso2022Jp,
    ShiftJis,
    EucKr,
    Replacement,
    Utf16Be,
    Utf16Le,
    XUserDefined,
};

// The encoding a label names (ASCII case ignored, ASCII white space trimmed);
// none for a label outside the table.
std::optional<Encoding> encoding_for_label(std::string_view label);

enum class Errors {
    Replace,  // each decoding error becomes U+FFFD
    Fail,     // the first decoding error gives none
};

// Bytes in `encoding` to UTF-8. UTF-8 itself is read as core::text::utf8_lossy
// reads it, the replacement encoding gives one U+FFFD for any non-empty input,
// UTF-16 honours a byte-order mark.
std::optional<std::string> decode(std::string_view bytes, Encoding encoding, Errors errors);

// Bytes in a charset iconv knows by `iconv_name` to UTF-8; none when iconv has
// no such converter (or, with Errors::Fail, on the first error).
std::optional<std::string> decode_with_iconv(std::string_view bytes, const char* iconv_name, Errors errors);

// 7-bit bytes that designate a JIS set: ESC $ B, ESC $ @, ESC ( J or ESC ( I.
bool has_iso2022jp_escapes(std::string_view bytes);

}  // namespace core::mime::charset
