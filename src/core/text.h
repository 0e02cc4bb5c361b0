// Small text helpers shared by the parsers, the store and the network code:
// ASCII case, white space, UTF-8 and decimal numbers. Use these; never write
// another copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core::text {

// ASCII letters lower-cased; every other byte (UTF-8 included) is kept.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view s);
// Equal, or beginning with `prefix`, when ASCII case is ignored.
bool iequals_ascii(std::string_view a, std::string_view b);
bool istarts_with_ascii(std::string_view s, std::string_view prefix);

// Decodes the UTF-8 sequence that starts at s[i] (i < s.size()) into `cp` and
// answers its length; 0 when it is malformed, overlong, a surrogate, beyond
// U+10FFFF or cut off.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp);
bool is_valid_utf8(std::string_view s);
// Valid UTF-8 holding no C0 control (tab and newline included), DEL or C1
// control: text that can go into a line of a configuration file or be handed
// to another program as it is.
bool is_clean_text(std::string_view s);
// Bytes believed to be UTF-8, with each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Unicode White_Space.
bool is_white_space(char32_t c);
// Unicode white space removed from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view s);
// The bytes of `space` removed from both ends (by default the C locale's
// white space).
std::string_view trim_ascii(std::string_view s, std::string_view space = " \t\n\v\f\r");

// Appends the UTF-8 encoding of a code point (at most 0x10FFFF; the caller
// rules out surrogates).
void append_utf8(std::string& out, char32_t cp);

// A whole decimal integer with an optional leading sign; nullopt when empty,
// not all digits, or out of range.
std::optional<std::int64_t> parse_int64(std::string_view s);

}  // namespace core::text
