// The steps of css.cpp that tests reach directly, kept out of css.h, whose
// entry points the rest of the program uses.
#pragma once

#include "core/mime/css.h"

namespace core::mime::css {

// The standard serialisation of one token.
void serialize_token(const Token& token, std::string& out);
// `text` with every item over kMaxItemBytes made an at-rule no filter keeps,
// or nullopt when none is that long.
std::optional<std::string> without_long_items(std::string_view text);

}  // namespace core::mime::css
