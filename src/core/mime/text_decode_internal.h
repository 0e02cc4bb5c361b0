// The steps of text_decode.cpp that tests reach directly, kept out of
// text_decode.h, whose entry points the rest of the program uses.
#pragma once

#include "core/mime/text_decode.h"

namespace core::mime::text_decode {

// Bytes in `charset` to UTF-8. The web's label table decides the encoding
// (so "ks_c_5601-1987" is EUC-KR, "gb2312" GBK, "shift_jis" Shift_JIS, all as
// the Encoding Standard reads them); other labels go to iconv. Invalid
// sequences become U+FFFD. None when no decoder exists for the charset.
std::optional<std::string> to_utf8(std::string_view bytes, std::string_view charset);
// Undeclared header text: unlabelled ISO-2022-JP as such, UTF-8 when valid,
// else Shift_JIS or EUC-JP when one of them reads it without error, else lossy
// UTF-8.
std::string header_text_to_utf8(std::string_view bytes);

}  // namespace core::mime::text_decode
