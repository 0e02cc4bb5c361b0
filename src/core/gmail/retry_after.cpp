// Parsing of Retry-After header values.
#include "core/gmail/retry_after.h"

#include <curl/curl.h>

#include <limits>
#include <string>

#include "core/text.h"

namespace core::gmail::retry_after {

std::optional<std::uint64_t> parse(std::string_view value, std::int64_t now_ms) {
    const std::string_view v = core::text::trim_unicode(value);
    if (v.empty()) return std::nullopt;

    if (v.find_first_not_of("0123456789") == std::string_view::npos) {
        std::uint64_t n = 0;
        constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
        for (char c : v) {
            const auto d = static_cast<std::uint64_t>(c - '0');
            if (n > (kMax - d) / 10) return std::nullopt;
            n = n * 10 + d;
        }
        return n;
    }

    // curl_getdate knows the three HTTP date forms (IMF-fixdate, RFC 850,
    // asctime); it needs a terminated string.
    const std::string text(v);
    const time_t when = curl_getdate(text.c_str(), nullptr);
    if (when == static_cast<time_t>(-1)) return std::nullopt;

    // Compare in milliseconds; 128-bit so no date can overflow.
    const __int128 diff_ms = static_cast<__int128>(when) * 1000 - now_ms;
    if (diff_ms <= 0) return 0;
    const __int128 secs = (diff_ms + 999) / 1000;
    if (secs > static_cast<__int128>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(secs);
}

std::optional<std::uint64_t> from_header(std::string_view value, std::int64_t now_ms) {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 32 || b > 126)) return std::nullopt;
    }
    return parse(value, now_ms);
}

}  // namespace core::gmail::retry_after
