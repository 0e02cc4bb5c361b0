// The steps of batch.cpp that tests reach directly, kept out of batch.h, whose
// entry points the rest of the program uses.
#pragma once

#include "core/gmail/batch.h"

namespace core::gmail::batch {

// The path of a single-label read; the id becomes one percent-encoded segment.
std::string label_path(std::string_view label_id);
// The request body with a fresh boundary. Fails (Invalid) for more than 50
// parts, or when a content id, a path or the host holds a control character:
// those would start new header lines or parts inside the body.
[[nodiscard]] Result<EncodedBatch> encode_gets(const std::vector<RequestPart>& parts, std::string_view host);
// The same with a given boundary.
[[nodiscard]] Result<std::string> encode_gets_with(const std::vector<RequestPart>& parts, std::string_view host,
                                     std::string_view boundary);
// The parts of a reply, in reply order. Retry-After dates are measured
// against `now_ms` (Unix milliseconds).
[[nodiscard]] Result<std::vector<BatchPart>> parse_response(std::string_view content_type, std::string_view body,
                                              std::int64_t now_ms);

}  // namespace core::gmail::batch
