// The steps of attachment_stream.cpp that tests reach directly, kept out of
// attachment_stream.h, whose entry points the rest of the program uses.
#pragma once

#include "core/gmail/attachment_stream.h"

namespace core::gmail::attachment_stream {

// Reply bytes allowed for a decoded limit: the Base64 size of the largest
// allowed attachment plus room for the envelope.
std::uint64_t wire_limit(std::uint64_t limit);

}  // namespace core::gmail::attachment_stream
