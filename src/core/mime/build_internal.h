// The steps of build.cpp that tests reach directly, kept out of build.h, whose
// entry points the rest of the program uses.
#pragma once

#include "core/mime/build.h"

namespace core::mime::build {

// The message bytes before the Base64url step (CRLF line ends).
[[nodiscard]] std::expected<std::string, BuildError> build_message(const OutgoingMail& mail);
std::string html_to_text(std::string_view html);
// Its length for that many bytes.
std::size_t base64url_size(std::size_t bytes);

}  // namespace core::mime::build
