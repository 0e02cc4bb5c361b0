// The account session: token reuse, the 60 s margin, one refresh for many
// waiting callers, failed refreshes, renewed refresh tokens and the account
// check, against the fake Google service.
#include "core/auth/session.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "fake_google/server.h"
#include "support/fake_clock.h"

namespace {

using namespace std::chrono_literals;
using core::auth::AccountSession;
using core::auth::AuthError;
using core::auth::TokenSet;
using test::fake_google::Endpoint;
using test::fake_google::Fault;

// GoogleTest builds a new fixture for each test, so request counts start from zero and no injected
// fault carries over. Sessions are locals of the test bodies and end before the fake service,
// client and clock they were given.
class Session : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a service
    // that did not start.
    void SetUp() override { ASSERT_TRUE(google.start()); }

    AccountSession restored(const std::string& email = "user@example.com") {
        refresh = google.issue_refresh_token("user@example.com");
        return AccountSession::from_refresh_token(email, refresh, http, google.auth_config(), clock);
    }
    // Expiry is counted from the fake clock: 61s puts it 61000 ms ahead, and a negative value
    // gives a token that has already expired.
    AccountSession signed_in(std::chrono::milliseconds left) {
        refresh = google.issue_refresh_token("user@example.com");
        TokenSet ts{"ya29.initial", refresh, "user@example.com",
                    core::auth::UtcTime(std::chrono::milliseconds(clock.now_ms() + left.count()))};
        return AccountSession::from_tokens(ts, http, google.auth_config(), clock);
    }

    test::fake_google::FakeGoogle google;
    std::shared_ptr<core::http::Client> http = core::http::Client::create().value();
    test::FakeClock clock;
    // The refresh token issued by the latest helper call, kept for comparison with what the
    // session sends or revokes. A second helper call in the same test overwrites it.
    std::string refresh;
};

TEST_F(Session, RestoredSessionRefreshesOnFirstUse) {
    auto s = restored();
    auto t = s.get_token();
    ASSERT_TRUE(t.has_value()) << t.error().text();
    EXPECT_TRUE(t->starts_with("ya29.fake-access-"));
    EXPECT_EQ(google.count("/token"), 1u);
    EXPECT_EQ(s.get_token().value(), *t);  // reused
    EXPECT_EQ(google.count("/token"), 1u);
}

TEST_F(Session, ExpiredTokenSetRefreshesOnFirstUse) {
    auto s = signed_in(-5s);
    auto t = s.get_token();
    ASSERT_TRUE(t.has_value());
    EXPECT_NE(*t, "ya29.initial");
    EXPECT_EQ(google.count("/token"), 1u);
}

// The margin includes its boundary: with 61 s left the token is handed out, with exactly 60 s left
// it is replaced.
TEST_F(Session, SixtySecondMargin) {
    auto s = signed_in(61s);
    EXPECT_EQ(s.get_token().value(), "ya29.initial");
    EXPECT_EQ(google.count("/token"), 0u);
    clock.advance(1s);  // exactly 60 s left
    EXPECT_NE(s.get_token().value(), "ya29.initial");
    EXPECT_EQ(google.count("/token"), 1u);
}

TEST_F(Session, TenConcurrentCallersCauseOneRefresh) {
    // Thirty seconds is inside the margin, so every caller finds the token due for a refresh.
    auto s = signed_in(30s);
    google.set_slow_delay(300ms);  // keeps the refresh in flight while the others queue
    google.inject(Endpoint::Token, Fault::Slow);
    std::latch start(10);
    // Each thread writes only its own element, so no lock is needed. The results are read after
    // the inner block, where the jthread destructors have joined.
    std::vector<std::string> got(10);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < 10; ++i)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                got[i] = s.get_token().value_or("error");
            });
    }
    EXPECT_EQ(google.count("/token"), 1u);
    for (const auto& g : got) EXPECT_EQ(g, got[0]);
    EXPECT_NE(got[0], "ya29.initial");
    // Ten equal failures would pass the comparison above; this rules them out.
    EXPECT_NE(got[0], "error");
}

// Two callers refused together: the second waits for the refresh the first
// has in flight and takes its token.
TEST_F(Session, TwoCallersRefusedTogetherShareOneRefresh) {
    // The token is fresh by the clock, so only the callers' refusal can cause a refresh.
    auto s = signed_in(3600s);
    google.set_slow_delay(600s);  // held until released below
    google.inject(Endpoint::Token, Fault::Slow);
    std::latch start(2);
    std::vector<std::string> got(2);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                got[i] = s.refresh_now("ya29.initial").value_or("error");
            });
        while (google.count("/token") == 0) std::this_thread::sleep_for(1ms);
        // The release has to come before the block closes, because the joins there wait for the
        // held reply. If the second caller arrives only after the refresh is done, it takes the
        // replacement, and the count is still one.
        google.release_slow();
    }
    EXPECT_EQ(google.count("/token"), 1u);
    // The account check that follows a refresh is shared too, not repeated by the waiting caller.
    EXPECT_EQ(google.count("/oauth2/v3/userinfo"), 1u);
    EXPECT_EQ(got[0], got[1]);
    EXPECT_NE(got[0], "error");
    EXPECT_NE(got[0], "ya29.initial");
}

TEST_F(Session, FailedRefreshKeepsTokensAndTriesAgain) {
    auto s = signed_in(10s);
    // The fault hits one request only, so the next call can succeed.
    google.inject(Endpoint::Token, Fault::InvalidGrant);
    auto failed = s.get_token();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), AuthError::Kind::OAuth);
    auto again = s.get_token();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(google.count("/token"), 2u);
    // The successful retry ends with the account check, which makes the token request the last but
    // one in the log.
    EXPECT_EQ(google.requests().back().path, "/oauth2/v3/userinfo");
    // The retry used the original refresh token.
    EXPECT_EQ(google.requests()[google.requests().size() - 2].form()["refresh_token"], refresh);
}

TEST_F(Session, RefreshNowReplacesTheRejectedTokenEvenWhileItIsFresh) {
    auto s = signed_in(3600s);
    auto t = s.refresh_now("ya29.initial");
    ASSERT_TRUE(t.has_value());
    EXPECT_NE(*t, "ya29.initial");
    EXPECT_EQ(s.get_token().value(), *t);
    EXPECT_EQ(google.count("/token"), 1u);
}

// A caller whose token was refused after another caller had already
// replaced it takes the replacement, without a refresh of its own; one whose
// replacement is no longer fresh refreshes.
TEST_F(Session, RefreshNowAfterTheRejectedTokenWasReplacedReusesTheReplacement) {
    auto s = signed_in(3600s);
    const auto first = s.refresh_now("ya29.initial").value();
    // The token named here is no longer the session's current one, so the call answers the
    // replacement without a request.
    EXPECT_EQ(s.refresh_now("ya29.initial").value(), first);
    EXPECT_EQ(google.count("/token"), 1u);

    clock.advance(3600s);  // the replacement is near its end too
    const auto second = s.refresh_now("ya29.initial");
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*second, first);
    EXPECT_EQ(google.count("/token"), 2u);
}

TEST_F(Session, RefreshWithoutNewTokenKeepsThePreviousOne) {
    auto s = restored();
    const auto first = s.refresh_now("");
    ASSERT_TRUE(first.has_value());
    // Naming the current token is what forces the second refresh; an older one would just get the
    // replacement back.
    ASSERT_TRUE(s.refresh_now(*first).has_value());
    EXPECT_EQ(google.count("/token"), 2u);
    for (const auto& r : google.requests())
        if (r.path == "/token") {
            EXPECT_EQ(r.form()["refresh_token"], refresh);
        }
}

TEST_F(Session, RenewedRefreshTokenIsKeptAndStored) {
    google.set_rotate_refresh_token(true);
    auto s = restored();
    std::vector<std::pair<std::string, std::string>> saved;
    s.set_token_saver([&](const std::string& account, const std::string& token) -> std::expected<void, AuthError> {
        saved.emplace_back(account, token);
        return {};
    });
    const auto first = s.refresh_now("");
    ASSERT_TRUE(first.has_value());
    auto current = google.refresh_tokens_of("user@example.com");
    // With rotation on, the fake service keeps only the newest refresh token, so a session still
    // using the old one would fail its next refresh.
    ASSERT_EQ(current.size(), 1u);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], std::make_pair(std::string("user@example.com"), current[0]));
    // The old token is gone at Google; the session goes on with the new one.
    ASSERT_TRUE(s.refresh_now(*first).has_value()) << "session still used the revoked token";
    EXPECT_EQ(saved.size(), 2u);
}

TEST_F(Session, StoreFailureDoesNotFailTheRefresh) {
    google.set_rotate_refresh_token(true);
    auto s = restored();
    s.set_token_saver([](const std::string&, const std::string&) -> std::expected<void, AuthError> {
        return std::unexpected(AuthError::keychain_unavailable());
    });
    const auto token = s.get_token();
    ASSERT_TRUE(token.has_value());
    // The old refresh token no longer works, so this succeeds only if the session kept the new one
    // in memory although saving it failed.
    EXPECT_TRUE(s.refresh_now(*token).has_value());
}

TEST_F(Session, TokenOfAnotherAccountIsRefused) {
    auto s = restored("someone.else@example.com");
    auto t = s.get_token();
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().kind(), AuthError::Kind::OAuth);
    // Had the first call kept the other account's access token, this one would return it as still
    // fresh.
    EXPECT_EQ(s.get_token().has_value(), false);  // nothing was taken over

    auto same = restored("User@Example.COM");  // ASCII case does not matter
    EXPECT_TRUE(same.get_token().has_value());
}

TEST_F(Session, RevokedSessionCannotRefreshAnyMore) {
    auto s = restored();
    ASSERT_TRUE(s.get_token().has_value());
    ASSERT_TRUE(s.revoke().has_value());
    EXPECT_EQ(google.revoked(), std::vector<std::string>{refresh});
    // Makes the access token already held too old to reuse, so the next call has to try the
    // revoked refresh token.
    clock.advance(3600s);
    auto after = s.get_token();
    ASSERT_FALSE(after.has_value());
    EXPECT_NE(after.error().detail().find("invalid_grant"), std::string::npos);
}

TEST_F(Session, HoldsALimiter) {
    auto s = restored();
    ASSERT_NE(s.limiter(), nullptr);
    EXPECT_TRUE(s.limiter()->check().has_value());
    // The session must stay movable, and its address must survive the move into shared ownership.
    auto shared = std::make_shared<AccountSession>(std::move(s));
    EXPECT_EQ(shared->email(), "user@example.com");
}

}  // namespace
