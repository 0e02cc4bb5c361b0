#include <gtest/gtest.h>

#include "core/gmail/retry_after.h"

namespace core::gmail::retry_after {
namespace {

// Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::int64_t kDateMs = 784'111'777'000;

TEST(RetryAfterParse, SecondsAndDates) {
    struct Case {
        const char* name;
        std::string value;
        std::int64_t now_ms;
        std::optional<std::uint64_t> secs;
    };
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
    EXPECT_EQ(from_header("\t30", 0), 30u);
    EXPECT_EQ(from_header("30\xc2\xa0", 0), std::nullopt);  // a byte above 126
    EXPECT_EQ(from_header("3\x01", 0), std::nullopt);
    EXPECT_EQ(from_header("Sun, 06 Nov 1994 08:49:37 GMT", kDateMs - 3'000), 3u);
}

}  // namespace
}  // namespace core::gmail::retry_after
