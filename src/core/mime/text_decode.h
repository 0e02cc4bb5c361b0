// Character-set conversion and header-word decoding for received mail: legacy
// Japanese charsets, RFC 2047 encoded words and RFC 2231 file-name parameters.
#pragma once

#include "core/text.h"

#include <optional>
#include <string>
#include <string_view>

namespace core::mime::text_decode {

// Bytes in `charset` to UTF-8. Shift_JIS labels are read as CP932, ISO-2022-JP
// falls back to its Microsoft extensions, EUC-JP to EUC-JP-MS. Invalid
// sequences become U+FFFD. None when no converter exists for the charset.
std::optional<std::string> to_utf8(std::string_view bytes, std::string_view charset);

using core::text::utf8_lossy;

// Undeclared 8-bit header text: UTF-8 when valid, else raw ISO-2022-JP, CP932
// or EUC-JP when one of them converts cleanly, else lossy UTF-8.
std::string header_text_to_utf8(std::string_view bytes);

// Decodes RFC 2047 encoded words in a header value (folding removed first).
// White space between adjacent encoded words is dropped, and adjacent words of
// one charset are joined as bytes before conversion, so a character split over
// two words survives.
std::string decode_header_words(std::string_view value);

// The file name carried by a Content-Disposition "filename" or Content-Type
// "name" parameter (RFC 2231 continuations and charset, or RFC 2047 words in a
// plain value). Empty when neither header names a file.
std::string filename_from_params(std::string_view content_disposition,
                                 std::string_view content_type);

}  // namespace core::mime::text_decode
