// The steps of retry_after.cpp that tests reach directly, kept out of
// retry_after.h, whose entry points the rest of the program uses.
#pragma once

#include "core/gmail/retry_after.h"

namespace core::gmail::retry_after {

// Seconds until Gmail's daily quotas reset: the next midnight, Pacific time.
std::uint64_t until_daily_reset(std::int64_t now_ms);

}  // namespace core::gmail::retry_after
