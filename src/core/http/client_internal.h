// The steps of client.cpp that tests reach directly, kept out of client.h,
// whose entry points the rest of the program uses.
#pragma once

#include "core/http/client.h"

namespace core::http {

// Whether the request is bounded by the stall time-out from the start
// instead of a total (its answer may still make it so later).
bool is_long_transfer(const Request& request);

}  // namespace core::http
