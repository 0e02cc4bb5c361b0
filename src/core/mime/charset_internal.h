// The steps of charset.cpp that tests reach directly, kept out of charset.h,
// whose entry points the rest of the program uses.
#pragma once

#include "core/mime/charset.h"

namespace core::mime::charset {

// The encoding's name as the table writes it ("EUC-KR", "Shift_JIS", ...).
std::string_view encoding_name(Encoding encoding);

}  // namespace core::mime::charset
