// The steps of parse.cpp that tests reach directly, kept out of parse.h, whose
// entry points the rest of the program uses.
#pragma once

#include "core/mime/parse.h"

namespace core::mime::parse {

ParsedAttachment parsed_attachment(const core::records::types::Part& part, std::string_view mime_type);
// Mailboxes of an address header value, split at commas outside quotes and brackets.
std::vector<Participant> address_list(const std::optional<std::string>& value);
// Plain text as an escaped <pre> block.
std::string wrap_text(std::string_view text);

}  // namespace core::mime::parse

namespace core::mime::parse::detail {

GmimeInput bounded_for_gmime(std::string_view raw);

}  // namespace core::mime::parse::detail
