// The steps of client.cpp that tests reach directly, kept out of client.h,
// whose entry points the rest of the program uses.
#pragma once

#include "core/gmail/client.h"

namespace core::gmail::client {

// The wait before retry `attempt` (0-based) with `random` drawn uniform in
// [0, 1): equal jitter over the exponential step of 2^attempt s, half of it
// fixed and half random, so retries of callers that failed together spread
// apart and none comes back sooner than half its step.
std::chrono::milliseconds backoff(std::uint32_t attempt, double random);

// "format" first; Metadata adds the eight "metadataHeaders" pairs.
Query format_query(MessageFormat f);
// The label ids that select a view: an id beginning with "CATEGORY_" is
// narrowed to the inbox ("INBOX", then the id); any other id stands alone.
std::vector<std::string> view_label_ids(std::string_view label);

// Whether `uri`, a resumable session's address, may be given the bearer
// token: on the host the upload began at (`upload_base`), or, when that is
// Google's own, on another of Google's https API hosts.
bool trusted_session_uri(std::string_view uri, std::string_view upload_base);

}  // namespace core::gmail::client
