// Parsing of Retry-After header values.
#include "core/gmail/retry_after.h"
#include "core/gmail/retry_after_internal.h"

#include <curl/curl.h>

#include <algorithm>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "core/gmail/error.h"
#include "core/json.h"
#include "core/text.h"

namespace core::gmail::retry_after {

// Works out how many whole seconds to wait after Gmail refuses a request, from a header value, a
// time inside the error message, or the next Pacific midnight. The current time is passed in as
// Unix milliseconds and no clock is read, so results depend on the arguments alone. Calendar
// arithmetic is done here on day counts since 1970, without the system's time zone data. Partial
// seconds are rounded up so that a wait does not end too early.
std::optional<std::uint64_t> parse(std::string_view value, std::int64_t now_ms) {
    const std::string_view v = core::text::trim_unicode(value);
    if (v.empty()) return std::nullopt;

    if (v.find_first_not_of("0123456789") == std::string_view::npos) {
        std::uint64_t n = 0;
        constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
        for (char c : v) {
            const auto d = static_cast<std::uint64_t>(c - '0');
            // Tests before multiplying, so n * 10 + d cannot wrap. At the limit
            // 18446744073709551615 the last digit 5 passes, while a 6 there gives none.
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
    // Rounds up: 1 ms left gives 1 second, 1001 ms gives 2.
    const __int128 secs = (diff_ms + 999) / 1000;
    if (secs > static_cast<__int128>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(secs);
}

std::optional<std::uint64_t> from_header(std::string_view value, std::int64_t now_ms) {
    for (char c : value) {
        // The unsigned cast makes bytes from 128 up fail the upper bound, whether or not char is
        // signed.
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 32 || b > 126)) return std::nullopt;
    }
    return parse(value, now_ms);
}

namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kHourMs = 3'600'000;

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end. For 1970-01-01 this gives y = 1969, era 4, yoe 369, doy 306 and
    // doe 135080; 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr std::int64_t year_of(std::int64_t days) {
    // Dividing by 366 only estimates the year, and the loops correct it. Day 365 starts at 1970
    // and moves up to 1971.
    std::int64_t y = 1970 + days / 366;
    while (days_from_civil(y + 1, 1, 1) <= days) ++y;
    while (days_from_civil(y, 1, 1) > days) --y;
    return y;
}

// The n-th (1-based) Sunday of a month, as days since the epoch.
constexpr std::int64_t nth_sunday(std::int64_t y, unsigned m, int n) {
    const std::int64_t first = days_from_civil(y, m, 1);
    // Adding 11 keeps the value positive for days before 1970 and puts day 0 at 4, Thursday. The
    // next line then adds 3 days, reaching Sunday, January 4.
    const std::int64_t weekday = ((first % 7) + 11) % 7;  // 1970-01-01 was a Thursday; 0 = Sunday
    return first + (7 - weekday) % 7 + 7 * (n - 1);
}

// US daylight time: from the second Sunday of March, 02:00 PST, to the
// first Sunday of November, 02:00 PDT.
bool pacific_daylight(std::int64_t utc_ms) {
    const std::int64_t y = year_of(utc_ms >= 0 ? utc_ms / kDayMs : (utc_ms - kDayMs + 1) / kDayMs);
    // Both switches are held in UTC: 02:00 PST is 10:00 and 02:00 PDT is 09:00. For 2024 the span
    // runs from March 10, 10:00 to November 3, 09:00, end excluded.
    const std::int64_t start = nth_sunday(y, 3, 2) * kDayMs + 10 * kHourMs;
    const std::int64_t end = nth_sunday(y, 11, 1) * kDayMs + 9 * kHourMs;
    return utc_ms >= start && utc_ms < end;
}

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// An RFC 3339 date-time at the start of `s`, as Unix milliseconds.
std::optional<std::int64_t> rfc3339_ms(std::string_view s) {
    int y, mo, d, h, mi, sec;
    // The length test must come before the fixed positions are indexed, and the short-circuit
    // order ensures that.
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
        !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
        return std::nullopt;
    // Second 60 is accepted for leap seconds and counts as the first second of the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    std::size_t at = 19;
    std::int64_t frac_ms = 0;
    if (at < s.size() && s[at] == '.') {
        ++at;
        int place = 100;
        const std::size_t first = at;
        for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at) {
            // `place` goes 100, 10, 1, then 0, so digits past the third add nothing: .5 gives 500
            // and .1234 gives 123.
            frac_ms += (s[at] - '0') * place;
            place /= 10;
        }
        if (at == first) return std::nullopt;
    }
    if (at >= s.size()) return std::nullopt;
    std::int64_t offset_min = 0;
    if (s[at] == 'Z' || s[at] == 'z') {
    } else if (s[at] == '+' || s[at] == '-') {
        int oh, om;
        if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om))
            return std::nullopt;
        offset_min = (s[at] == '-' ? -1 : 1) * (oh * 60 + om);
    } else {
        return std::nullopt;
    }
    const std::int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    // The offset is subtracted because local time is UTC plus the offset: 12:00+02:00 is 10:00
    // UTC.
    return ((days * 24 + h) * 60 + mi - offset_min) * 60'000 + std::int64_t{sec} * 1000 + frac_ms;
}

std::uint64_t secs_until(std::int64_t when_ms, std::int64_t now_ms) {
    const std::int64_t diff = when_ms - now_ms;
    if (diff <= 0) return 0;
    return static_cast<std::uint64_t>((diff + 999) / 1000);
}


// The "Retry after <RFC 3339 time>" of a Google error message, as seconds
// from now (0 when past); none without one.
std::optional<std::uint64_t> from_message(std::string_view message, std::int64_t now_ms) {
    static constexpr std::string_view kMarker = "retry after ";
    const std::string lower = core::text::ascii_lower(message);
    // Positions found in the lowered copy index the original message, so lowering must keep the
    // length. A marker without a readable time after it is passed over and the search goes on.
    for (std::size_t at = lower.find(kMarker); at != std::string::npos; at = lower.find(kMarker, at + 1)) {
        if (auto when = rfc3339_ms(message.substr(at + kMarker.size()))) return secs_until(*when, now_ms);
    }
    return std::nullopt;
}
}  // namespace

std::uint64_t until_daily_reset(std::int64_t now_ms) {
    const std::int64_t offset = pacific_daylight(now_ms) ? -7 * kHourMs : -8 * kHourMs;
    const std::int64_t local = now_ms + offset;
    // Rounds down to the local day, also before 1970, then takes the following midnight. Exactly
    // at midnight the result is therefore the next one, not zero.
    const std::int64_t local_midnight = ((local >= 0 ? local : local - kDayMs + 1) / kDayMs + 1) * kDayMs;
    // Midnight lies before the 02:00 switch, so it has the previous day's offset.
    const std::int64_t as_daylight = local_midnight + 7 * kHourMs;
    // The offset is chosen for the reset, not for now, as a switch may lie between them. At 00:30
    // PST on March 10, 2024 the next midnight is already in PDT, so the wait is 22.5 hours, 81000
    // seconds.
    const std::int64_t reset = pacific_daylight(as_daylight) ? as_daylight : local_midnight + 8 * kHourMs;
    return std::max<std::uint64_t>(secs_until(reset, now_ms), 1);
}

QuotaWait quota_wait(std::optional<std::uint64_t> header_secs, std::string_view body, std::int64_t now_ms) {
    std::string message;
    std::vector<std::string> reasons;
    if (auto parsed = core::json::parse(body); parsed && parsed->is_object()) {
        if (auto err = parsed->find("error"); err != parsed->end() && err->is_object()) {
            if (auto m = err->find("message"); m != err->end() && m->is_string()) message = m->get<std::string>();
            reasons = error::collect_reasons(*err);
        }
    } else {
        // Reached when the body is not a JSON object; the whole text is then searched as the
        // message. An object without an "error" object leaves the message empty.
        message = std::string(body);
    }
    const std::string lower = core::text::ascii_lower(message);

    QuotaWait wait;
    if (lower.find("(mail sending)") != std::string::npos) wait.scope = QuotaScope::Sending;
    const bool daily = std::find(reasons.begin(), reasons.end(), "dailyLimitExceeded") != reasons.end() ||
                       lower.find("daily limit exceeded") != std::string::npos;
    if (header_secs) {
        wait.retry_after = header_secs;
    } else if (auto named = from_message(message, now_ms)) {
        wait.retry_after = named;
    }
    // A named time of 0 stays 0 in retry_after, but the cool-down becomes 1. In the one-minute
    // fallback retry_after stays empty, showing that no time was known.
    if (wait.retry_after)
        wait.cooldown_secs = std::max<std::uint64_t>(*wait.retry_after, 1);
    else if (daily)
        wait.retry_after = wait.cooldown_secs = until_daily_reset(now_ms);
    else
        wait.cooldown_secs = 60;
    return wait;
}

}  // namespace core::gmail::retry_after
