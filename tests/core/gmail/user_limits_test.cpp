// Gmail's per-user limits, as the fake enforces them and as the client keeps
// under them: the units of a user's last minute and its requests in flight
// at once. The fake answers a request beyond either as Google does; the
// client's pacing and its places in flight never let it come to that.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/limiter/limiter.h"
#include "core/mime/build.h"
#include "gmail_fixture.h"

namespace {

using namespace std::chrono_literals;
using core::gmail::client::GmailClient;
using core::gmail::client::MessageFormat;
using test::fake_google::FakeGmail;

class UserLimits : public gmail_test::GmailFixture {
protected:
    // A getProfile sent past the client: status and Google's error.
    std::pair<int, nlohmann::json> raw_profile() {
        core::http::Request r;
        r.url = google.base_url() + "/gmail/v1/users/me/profile";
        r.headers.push_back({"Authorization", "Bearer " + session->get_token().value()});
        auto sent = http->send(std::move(r));
        EXPECT_TRUE(sent);
        if (!sent) return {0, {}};
        const int status = sent->status();
        auto body = GmailClient::bounded_response(std::move(*sent), 1 << 20);
        EXPECT_TRUE(body);
        return {status, nlohmann::json::parse(body.value_or("{}"), nullptr, false)};
    }
};

// A user's minute full: 403 userRateLimitExceeded with the time to retry,
// which the client honours; once the oldest units have left the minute the
// user is served again.
TEST_F(UserLimits, AUsersFullMinuteIsRefusedWithTheTimeToRetry) {
    gmail.expect_limit_refusals(true);
    gmail.set_user_limits(3, FakeGmail::kUserConcurrentRequests);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(raw_profile().first, 200);
    clock.advance(20s);
    const auto [status, error] = raw_profile();
    EXPECT_EQ(status, 403);
    const auto& e = error.at("error");
    EXPECT_EQ(e.at("code"), 403);
    EXPECT_EQ(e.at("errors").at(0).at("reason"), "userRateLimitExceeded");
    // The first units leave the minute 40 s on.
    EXPECT_EQ(e.at("message"), "User-rate limit exceeded.  Retry after 2023-11-14T22:14:20.000Z");

    auto c = client();
    auto refused = c.get_profile();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_rate_limited()) << refused.error().debug();
    EXPECT_EQ(refused.error().retry_after(), 40u);
    EXPECT_FALSE(session->limiter()->check());  // the client waits it out

    clock.advance(40s);
    EXPECT_TRUE(c.get_profile());
    EXPECT_EQ(gmail.limit_refusals(gmail_test::kAccount), 2u);
    EXPECT_EQ(gmail.quota_used(gmail_test::kAccount), 4u);  // a refused request costs nothing
    expect_no_gmail_refusals();                              // expected ones are kept out
}

// More of a user's requests in flight than Gmail takes: 429
// rateLimitExceeded, whatever the minute holds.
TEST_F(UserLimits, TooManyRequestsInFlightAreRefused) {
    gmail.expect_limit_refusals(true);
    gmail.set_user_limits(FakeGmail::kUserUnitsPerMinute, 2);
    std::mutex m;
    std::condition_variable cv;
    int held = 0;
    bool release = false;
    gmail.on_request("messages.get", [&](const test::fake_google::GmailRequest&) {
        std::unique_lock lock(m);
        ++held;
        cv.notify_all();
        cv.wait_for(lock, 90s, [&] { return release; });  // a safety net only
    });
    const std::string id = gmail.add_message(gmail_test::kAccount, "From: a@example.org\r\nSubject: x\r\n\r\nbody");
    auto c = client();
    auto a = start([&] { return c.get_message(id, MessageFormat::Minimal); });
    auto b = start([&] { return c.get_message(id, MessageFormat::Minimal); });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 90s, [&] { return held == 2; }));
    }
    const auto [status, error] = raw_profile();
    EXPECT_EQ(status, 429);
    EXPECT_EQ(error.at("error").at("errors").at(0).at("reason"), "rateLimitExceeded");
    EXPECT_EQ(error.at("error").at("status"), "RESOURCE_EXHAUSTED");
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    EXPECT_EQ(gmail.limit_refusals(gmail_test::kAccount), 1u);
    EXPECT_EQ(raw_profile().first, 200);
}

// Twenty callers at once: the client keeps eight of them in flight, the
// rest wait for a place, and Gmail refuses none.
TEST_F(UserLimits, TheClientKeepsFewerRequestsInFlightThanGmailTakes) {
    static_assert(core::limiter::kMaxInFlight < FakeGmail::kUserConcurrentRequests);
    gather("profile", core::limiter::kMaxInFlight);  // the first stay until every place is taken
    auto c = client();
    std::vector<std::future<core::gmail::client::Result<core::records::types::Profile>>> calls;
    for (int i = 0; i < 20; ++i) calls.push_back(start([&] { return c.get_profile(); }));
    for (auto& call : calls) {
        auto r = call.get();
        EXPECT_TRUE(r) << r.error().debug();
    }
    EXPECT_EQ(gmail.max_in_flight(gmail_test::kAccount), core::limiter::kMaxInFlight);
    EXPECT_EQ(session->limiter()->in_flight_for_testing(), 0);
    EXPECT_EQ(gmail.limit_refusals(gmail_test::kAccount), 0u);
    expect_no_gmail_refusals();
}

// Sends worth more than a minute of the user's units (100 each), as fast as
// the client will make them: its pacing spreads them so no minute goes over.
TEST_F(UserLimits, TheClientsPacingKeepsEveryMinuteUnderTheUsersUnits) {
    auto c = client();
    const std::uint64_t before = gmail.quota_used(gmail_test::kAccount);
    clock.set_auto_advance(true);  // the pacing's waits pass at once, on both sides
    const std::string raw = core::mime::build::base64url("From: a@example.org\r\nTo: b@example.net\r\n\r\nHi\r\n");
    for (int i = 0; i < 65; ++i) {
        auto sent = c.send_raw(raw, std::nullopt);
        ASSERT_TRUE(sent) << i << ": " << sent.error().debug();
    }
    EXPECT_GT(gmail.quota_used(gmail_test::kAccount) - before, FakeGmail::kUserUnitsPerMinute);
    EXPECT_EQ(gmail.limit_refusals(gmail_test::kAccount), 0u);
    expect_no_gmail_refusals();
}

}  // namespace
