/*
 * Drives defer, read and clear_expired over one account's backoff entry, which is stored as JSON
 * text under a single key. The time is passed in as milliseconds, so results do not depend on the
 * real clock. Checks go through the parsed Backoff or through the raw text, which pins both the
 * arithmetic and the stored form. Tests that need a given starting state write or delete the key
 * directly before calling defer.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/store/quota.h"
#include "store_db.h"
#include "support/temp_dir.h"

namespace core::store::quota {
namespace {

constexpr std::string_view kAccount = "a@example.com";
constexpr std::int64_t kNow = 1'700'000'000'000;

class Quota : public testing::StoreTest {
protected:
    Quota() : StoreTest({kAccount}) {}
    // A failed read is recorded as a test failure and then flattened to nullopt, so a comparison
    // with nullopt cannot hide the error.
    std::optional<Backoff> stored() {
        auto b = read(conn(), kAccount);
        EXPECT_TRUE(b) << b.error().text();
        return b.value_or(std::nullopt);
    }
    // The key is written out in full instead of being built from kAccount, so a change of key
    // format shows up here.
    std::optional<std::string> raw() {
        auto v = get_kv(conn(), "sync:warmup-backoff:a@example.com");
        EXPECT_TRUE(v);
        return v.value_or(std::nullopt);
    }
};

TEST_F(Quota, DoublingFrom60To3600WithoutHint) {
    // The wait is 60 s doubled for each earlier failure: the sixth is 60 * 32 = 1920 s, and the
    // seventh would be 3840 s, so it is cut to 3600 s.
    const std::int64_t expected_secs[] = {60, 120, 240, 480, 960, 1920, 3600, 3600, 3600};
    std::uint32_t failures = 0;
    for (std::int64_t secs : expected_secs) {
        ASSERT_TRUE(defer(conn(), kAccount, kNow, std::nullopt, 1));
        ++failures;
        EXPECT_EQ(stored(), (Backoff{kNow + secs * 1000, failures})) << "failure " << failures;
    }
    EXPECT_EQ(raw(), R"({"until_ms":)" + std::to_string(kNow + 3'600'000) + R"(,"failures":9})");
}

TEST_F(Quota, UntilNeverMovesBack) {
    ASSERT_TRUE(defer(conn(), kAccount, kNow, 600, 0));
    ASSERT_TRUE(defer(conn(), kAccount, kNow, 5, 0));  // shorter hint
    EXPECT_EQ(stored()->until_ms, kNow + 600'000);
    // A first failure waits 60 s, which from this clock ends at kNow - 40,000. The stored until is
    // later and stays, yet the failure is still counted.
    ASSERT_TRUE(defer(conn(), kAccount, kNow - 100'000, std::nullopt, 1));  // earlier clock
    EXPECT_EQ(stored(), (Backoff{kNow + 600'000, 1}));
    ASSERT_TRUE(defer(conn(), kAccount, kNow + 1'000'000, 10, 0));
    EXPECT_EQ(stored()->until_ms, kNow + 1'010'000);
}

TEST_F(Quota, HintsAndIncrements) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> hint;
        std::uint32_t increment;
        Backoff expect;
    };
    // The largest hint fits neither a signed 64-bit value nor the step from seconds to
    // milliseconds, so until stops at the int64 maximum instead of wrapping.
    const Case cases[] = {
        {"hint 0 waits 1 s", 0, 0, {kNow + 1'000, 0}},
        {"hint taken as given", 30, 1, {kNow + 30'000, 1}},
        {"no hint, increment 0 on a new entry", std::nullopt, 0, {kNow + 60'000, 0}},
        {"huge hint saturates", std::numeric_limits<std::uint64_t>::max(), 0,
         {std::numeric_limits<std::int64_t>::max(), 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the failure counted by the second case would carry into the third, which
        // expects 0.
        ASSERT_TRUE(delete_kv(conn(), "sync:warmup-backoff:a@example.com"));
        ASSERT_TRUE(defer(conn(), kAccount, kNow, c.hint, c.increment));
        EXPECT_EQ(stored(), c.expect);
    }
}

TEST_F(Quota, FailuresSaturate) {
    // This is the uint32 maximum. One more would wrap to 0 and shorten the wait to 60 s, so the
    // count has to stick.
    ASSERT_TRUE(set_kv(conn(), "sync:warmup-backoff:a@example.com", R"({"until_ms":0,"failures":4294967295})"));
    ASSERT_TRUE(defer(conn(), kAccount, kNow, std::nullopt, 1));
    EXPECT_EQ(stored(), (Backoff{kNow + 3'600'000, 4294967295u}));
}

TEST_F(Quota, RemovedAccountGetsNothing) {
    // Deferring for an unknown account succeeds without writing, so callers see no error.
    ASSERT_TRUE(defer(conn(), "gone@example.com", kNow, 30, 1));
    auto v = get_kv(conn(), "sync:warmup-backoff:gone@example.com");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, std::nullopt);
    EXPECT_FALSE(conn().in_transaction());
}

TEST_F(Quota, ClearExpiredAtUntil) {
    ASSERT_TRUE(defer(conn(), kAccount, kNow, 10, 0));
    const std::int64_t until = kNow + 10'000;
    // The until instant itself counts as expired; one millisecond before it the entry must
    // survive.
    ASSERT_TRUE(clear_expired(conn(), kAccount, until - 1));
    EXPECT_TRUE(stored().has_value());
    ASSERT_TRUE(clear_expired(conn(), kAccount, until));
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(raw(), std::nullopt);
    ASSERT_TRUE(clear_expired(conn(), kAccount, until));  // nothing there
}

TEST_F(Quota, UnreadableEntryFailsEveryOperationAndStays) {
    const char* bad_entries[] = {"not json", R"({"until_ms":1})", R"({"failures":1})", R"({"until_ms":"1","failures":1})",
                                 R"({"until_ms":1,"failures":-1})", R"({"until_ms":1.5,"failures":0})", "[]"};
    for (const char* bad : bad_entries) {
        SCOPED_TRACE(bad);
        ASSERT_TRUE(set_kv(conn(), "sync:warmup-backoff:a@example.com", bad));
        auto r = read(conn(), kAccount);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), StoreError::Kind::Json);
        auto d = defer(conn(), kAccount, kNow, 5, 1);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().kind(), StoreError::Kind::Json);
        auto c = clear_expired(conn(), kAccount, kNow);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().kind(), StoreError::Kind::Json);
        // defer must not replace an entry it cannot parse, so the text is compared byte for byte
        // after all three calls.
        EXPECT_EQ(raw(), bad);
        EXPECT_FALSE(conn().in_transaction());
    }
}

TEST_F(Quota, EmptyEntryReadsAsNone) {
    ASSERT_TRUE(set_kv(conn(), "sync:warmup-backoff:a@example.com", ""));
    EXPECT_EQ(stored(), std::nullopt);
    ASSERT_TRUE(defer(conn(), kAccount, kNow, std::nullopt, 1));
    EXPECT_EQ(stored(), (Backoff{kNow + 60'000, 1}));
}

}  // namespace
}  // namespace core::store::quota
