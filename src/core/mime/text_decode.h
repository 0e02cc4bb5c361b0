// Character-set conversion and header-word decoding for received mail: charset
// labels, header unfolding, RFC 2047 encoded words and RFC 2231 file-name
// parameters.
#pragma once

#include "core/text.h"

#include <optional>
#include <string>
#include <string_view>

namespace core::mime::text_decode {

using core::text::utf8_lossy;

// 7-bit text carrying ISO-2022-JP escapes (ESC $ B, ESC $ @, ESC ( J, ESC ( I)
// decoded as ISO-2022-JP; any other text unchanged.
std::string iso2022jp_if_escaped(std::string_view bytes);

// A text body's bytes: by its charset label when one is given (lossy UTF-8
// when no decoder exists); unlabelled ISO-2022-JP as such; else lossy UTF-8.
std::string body_to_utf8(std::string_view bytes, std::optional<std::string_view> charset);

// A raw header value unfolded: its line breaks removed (RFC 5322). Where a
// fold falls inside one UTF-8 sequence, the fold's white space goes too, so
// the character is whole; that only when the value then is valid UTF-8.
std::string unfold_header(std::string_view raw);

// Decodes RFC 2047 encoded words in a header value (folding removed first).
// White space between adjacent encoded words is dropped, and adjacent words of
// one charset are joined as bytes before conversion, so a character split over
// two words survives.
std::string decode_header_words(std::string_view value);

// A header value as Gmail's JSON records carry it (Gmail leaves encoded words
// in some values): decoded as decode_header_words does when it holds "=?" or
// an ESC byte, else returned unchanged.
std::string decode_header_value(std::string_view value);

// The file name carried by a Content-Disposition "filename" or Content-Type
// "name" parameter (RFC 2231 continuations and charset, or RFC 2047 words in a
// plain value). Empty when neither header names a file.
std::string filename_from_params(std::string_view content_disposition,
                                 std::string_view content_type);

}  // namespace core::mime::text_decode
