// Retry-After values: a number of seconds or an HTTP date, turned into the
// whole seconds still to wait.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace core::gmail::retry_after {

// Seconds to wait, or none when the value is neither a plain decimal number
// within 64 bits nor an HTTP date. A date not later than now gives 0; a
// later one the time until it, rounded up. `now_ms`: Unix milliseconds.
std::optional<std::uint64_t> parse(std::string_view value, std::int64_t now_ms);

// The same for a raw header value, which must be visible ASCII (tab allowed).
std::optional<std::uint64_t> from_header(std::string_view value, std::int64_t now_ms);

}  // namespace core::gmail::retry_after
