/*
 * Checks how a server's request to wait becomes a number of seconds, from a Retry-After value or
 * from the body of a quota error. Time comes in as a plain millisecond argument, so nothing sleeps
 * or reads the real clock, and the tests share only constants and can run in any order. The first
 * part covers the header text alone; the second takes a header already reduced to seconds and
 * weighs it against the error body. Partial seconds round up throughout, so a wait never ends
 * before the moment the server named.
 */
#include <gtest/gtest.h>

#include "core/gmail/retry_after.h"
#include "core/gmail/retry_after_internal.h"

namespace core::gmail::retry_after {
namespace {

// Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::int64_t kDateMs = 784'111'777'000;

TEST(RetryAfterParse, SecondsAndDates) {
    struct Case {
        const char* name;
        std::string value;
        std::int64_t now_ms;
        // No value means the text could not be read as a wait, which is different from 0, a wait
        // that is already over.
        std::optional<std::uint64_t> secs;
    };
    // A date yields its distance from now_ms, rounded up and never below 0: 90,500 ms gives 91, 1
    // ms gives 1, and 5 s in the past gives 0. Plain digits ignore now_ms. 18446744073709551615 is
    // the largest value 64 bits hold, so one more must be refused, not wrapped round to 0.
    const Case cases[] = {
        {"digits with spaces", "  120 ", 0, 120},
        {"zero", "0", 0, 0},
        {"largest 64-bit", "18446744073709551615", 0, 18446744073709551615ull},
        {"twenty digits overflow", "18446744073709551616", 0, std::nullopt},
        {"plus sign", "+5", 0, std::nullopt},
        {"minus sign", "-5", 0, std::nullopt},
        {"fraction", "1.5", 0, std::nullopt},
        {"word", "soon", 0, std::nullopt},
        {"empty", "", 0, std::nullopt},
        {"blank", "   ", 0, std::nullopt},
        {"fixdate 90.5 s ahead", "Sun, 06 Nov 1994 08:49:37 GMT", kDateMs - 90'500, 91},
        {"fixdate exactly 1 s ahead", "Sun, 06 Nov 1994 08:49:37 GMT", kDateMs - 1'000, 1},
        {"fixdate 1 ms ahead", "Sun, 06 Nov 1994 08:49:37 GMT", kDateMs - 1, 1},
        {"fixdate now", "Sun, 06 Nov 1994 08:49:37 GMT", kDateMs, 0},
        {"fixdate in the past", "Sun, 06 Nov 1994 08:49:37 GMT", kDateMs + 5'000, 0},
        {"RFC 850 form", "Sunday, 06-Nov-94 08:49:37 GMT", kDateMs - 10'000, 10},
        {"asctime form", "Sun Nov  6 08:49:37 1994", kDateMs - 10'000, 10},
        {"date with spaces around", "  Sun, 06 Nov 1994 08:49:37 GMT\t", kDateMs - 2'000, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.value, c.now_ms), c.secs);
    }
}

TEST(RetryAfterHeader, OnlyVisibleAscii) {
    // A tab is the one control character accepted here; it is trimmed like a space.
    EXPECT_EQ(from_header("\t30", 0), 30u);
    EXPECT_EQ(from_header("30\xc2\xa0", 0), std::nullopt);  // a byte above 126
    // One bad byte voids the whole value; the leading 3 is not kept as a wait.
    EXPECT_EQ(from_header("3\x01", 0), std::nullopt);
    EXPECT_EQ(from_header("Sun, 06 Nov 1994 08:49:37 GMT", kDateMs - 3'000), 3u);
}

}  // namespace
}  // namespace core::gmail::retry_after

namespace core::gmail::retry_after {
namespace {

// 2023-11-14T22:13:20Z, 14:13:20 Pacific standard time.
constexpr std::int64_t kNow = 1'700'000'000'000;

// The message goes in unescaped, so it must hold no quotes or backslashes. The inner message stays
// "x", so a time can only be found in the outer one.
std::string google_error(int code, std::string_view message, std::string_view reason) {
    return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + std::string(message) +
           R"(","errors":[{"message":"x","domain":"usageLimits","reason":")" + std::string(reason) + R"("}]}})";
}

TEST(QuotaWait, HeaderThenMessageThenDailyResetThenAMinute) {
    const std::string in_text = "User-rate limit exceeded.  Retry after 2023-11-14T22:15:00.500Z";
    struct Case {
        const char* name;
        std::optional<std::uint64_t> header;
        std::string body;
        // At least 1 even where retry_after is 0, so a refusal still causes a pause.
        std::uint64_t cooldown;
        // Empty when the 60 s cooldown is only the fallback; this tells "neither" from "time with
        // an offset", where 60 s was really named.
        std::optional<std::uint64_t> retry_after;
        QuotaScope scope;
    };
    // kNow is 22:13:20Z, so 22:15:00.500Z lies 100.5 s ahead and gives 101. For the daily limit,
    // 14:13:20 to midnight Pacific is 9 h 46 min 40 s, or 35,200 s, but a time in the message
    // comes before that. 14:14:20-08:00 is 22:14:20Z, 60 s ahead. "(Mail sending)" in the message
    // narrows the scope to Sending.
    const Case cases[] = {
        {"header", 30, google_error(429, "Resource has been exhausted (e.g. check quota).", "rateLimitExceeded"), 30,
         30, QuotaScope::Account},
        {"header of 0", 0, google_error(429, "x", "rateLimitExceeded"), 1, 0, QuotaScope::Account},
        {"message text", std::nullopt, google_error(429, in_text, "rateLimitExceeded"), 101, 101,
         QuotaScope::Account},
        {"both: the header wins", 30, google_error(429, in_text, "rateLimitExceeded"), 30, 30, QuotaScope::Account},
        {"neither", std::nullopt, google_error(429, "User-rate limit exceeded.", "rateLimitExceeded"), 60,
         std::nullopt, QuotaScope::Account},
        {"daily limit", std::nullopt, google_error(403, "Daily Limit Exceeded", "dailyLimitExceeded"), 35'200, 35'200,
         QuotaScope::Account},
        {"daily limit naming its time", std::nullopt,
         google_error(403, "Daily Limit Exceeded. Retry after 2023-11-14T22:15:00.500Z", "dailyLimitExceeded"), 101,
         101, QuotaScope::Account},
        {"sending limit", std::nullopt, google_error(429, in_text + " (Mail sending)", "rateLimitExceeded"), 101, 101,
         QuotaScope::Sending},
        {"time in the past", std::nullopt,
         google_error(429, "Retry after 2023-11-14T22:00:00Z", "rateLimitExceeded"), 1, 0, QuotaScope::Account},
        {"time with an offset", std::nullopt,
         google_error(429, "Retry after 2023-11-14T14:14:20-08:00", "rateLimitExceeded"), 60, 60,
         QuotaScope::Account},
        {"not a time", std::nullopt, google_error(429, "Retry after tomorrow", "rateLimitExceeded"), 60, std::nullopt,
         QuotaScope::Account},
        {"not JSON", std::nullopt, "Retry after 2023-11-14T22:15:00.500Z", 101, 101, QuotaScope::Account},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto w = quota_wait(c.header, c.body, kNow);
        EXPECT_EQ(w.cooldown_secs, c.cooldown);
        EXPECT_EQ(w.retry_after, c.retry_after);
        EXPECT_EQ(w.scope, c.scope);
    }
}

TEST(QuotaWait, DailyResetIsMidnightInThePacificAcrossDaylightTime) {
    struct Case {
        const char* name;
        std::int64_t now_ms;
        std::uint64_t secs;
    };
    // A fixed eight-hour offset would fail here: in summer it would give 20 hours instead of 19. A
    // fixed seven-hour one would fail on the autumn change day, giving 19 instead of 20.
    const Case cases[] = {
        // 2024-07-01T12:00:00Z is 05:00 PDT: midnight PDT is 07:00Z the next day.
        {"summer", 1'719'835'200'000, 19 * 3600},
        // 2024-01-15T07:59:59Z is 23:59:59 PST.
        {"a second before midnight, winter", 1'705'305'599'000, 1},
        // 2024-03-10T07:59:00Z: 23:59 PST the night before the spring change.
        {"before the spring change", 1'710'057'540'000, 60},
        // 2024-03-10T12:00:00Z: 05:00 PDT on the change day; midnight is 07:00Z the next day.
        {"spring change day", 1'710'072'000'000, 19 * 3600},
        // 2024-11-03T12:00:00Z: 04:00 PST on the autumn change day; midnight is 08:00Z the next day.
        {"autumn change day", 1'730'635'200'000, 20 * 3600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(until_daily_reset(c.now_ms), c.secs);
    }
}

}  // namespace
}  // namespace core::gmail::retry_after
