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

namespace core::gmail::retry_after {

// Which requests a quota answer stops: the whole account, or only sending
// (Gmail's mail-sending limit says "(Mail sending)" in its message).
enum class QuotaScope { Account, Sending };

struct QuotaWait {
    std::uint64_t cooldown_secs = 60;            // at least 1
    std::optional<std::uint64_t> retry_after{};  // the time Google named, if any
    QuotaScope scope = QuotaScope::Account;
};

// The wait a quota answer asks for: its Retry-After (`header_secs`), else
// the time in its message, else the daily reset for a daily limit, else a
// minute. `body` is the answer's JSON error, read leniently.
QuotaWait quota_wait(std::optional<std::uint64_t> header_secs, std::string_view body, std::int64_t now_ms);

}  // namespace core::gmail::retry_after
