// Token hand-out and the serialised refresh of one account session.
#include "core/auth/session.h"

#include <algorithm>

#include "core/sentences.h"
#include "core/text.h"
#include "logging/logging.h"

namespace core::auth {

// Keeps one account's tokens current for concurrent callers by means of two locks. get_token and
// refresh_now return the token in memory when it will do, and otherwise run refresh_locked under
// refresh_lock, which covers the network request and the saver call. tokens_lock covers just the
// copying or replacing of tokens. Where both are held, refresh_lock is taken first; keep that
// order, or two threads can deadlock.
constexpr std::string_view kLogTarget = "larkspur_lib::core::auth::session";

// Keeps a pointer to clock, which must outlive the session. The locks sit behind a unique_ptr
// because a session can be moved and a mutex in use cannot.
AccountSession::AccountSession(std::string email, AuthConfig config, std::shared_ptr<http::Client> http,
                               const Clock& clock)
    : email_(std::move(email)),
      config_(std::move(config)),
      http_(std::move(http)),
      limiter_(std::make_shared<core::limiter::RateLimiter>(clock)),
      clock_(&clock),
      sync_(std::make_unique<Sync>()) {}

// Turns the wall-clock expiry into a steady-clock one, so later changes to the system time do not
// move it. An expiry of 5,000,000 ms at wall time 1,400,000 leaves 3,600,000 ms, one hour from
// now. A past expiry gives now, which fresh() rejects.
SteadyTime AccountSession::expiry_of(const TokenSet& ts) const {
    const auto now = clock_->steady_now();
    const std::int64_t left_ms = ts.expires_at.time_since_epoch().count() - clock_->now_ms();
    if (left_ms <= 0) return now;
    // Keep the sum inside the steady clock's range.
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyTime::max() - now).count();
    return now + std::chrono::milliseconds(std::min(left_ms, room));
}

AccountSession AccountSession::from_tokens(TokenSet tokens, std::shared_ptr<http::Client> http, AuthConfig config,
                                           const Clock& clock) {
    AccountSession s(std::move(tokens.email), std::move(config), std::move(http), clock);
    {
        core::Lock lock(s.sync_->tokens_lock);  // not shared yet; taken for the analysis
        s.sync_->tokens.access_expiry = s.expiry_of(tokens);
        s.sync_->tokens.access_token = std::move(tokens.access_token);
        s.sync_->tokens.refresh_token = std::move(tokens.refresh_token);
    }
    return s;
}

AccountSession AccountSession::from_refresh_token(std::string email, std::string refresh_token,
                                                  std::shared_ptr<http::Client> http, AuthConfig config,
                                                  const Clock& clock) {
    AccountSession s(std::move(email), std::move(config), std::move(http), clock);
    {
        core::Lock lock(s.sync_->tokens_lock);  // not shared yet; taken for the analysis
        s.sync_->tokens.access_expiry = clock.steady_now();
        s.sync_->tokens.refresh_token = std::move(refresh_token);
    }
    return s;
}

// Replaces the limiter object, so a pointer taken from limiter() earlier still refers to the old
// one.
AccountSession AccountSession::with_quota_store(AccountSession session, store::ConnectionPool pool) {
    session.limiter_ = std::make_shared<core::limiter::RateLimiter>(
        core::limiter::RateLimiter(*session.clock_).with_store(std::move(pool), session.email_));
    return session;
}

// The comparison is strict: a token with exactly 60 s left is stale, one with 61 s is fresh.
bool AccountSession::fresh(SteadyTime expiry) const { return clock_->steady_now() + kRefreshMargin < expiry; }

[[nodiscard]] std::expected<std::string, AuthError> AccountSession::get_token() const {
    {
        // Checked before refresh_lock is taken, so callers with a fresh token do not wait for a
        // refresh in progress.
        core::Lock lock(sync_->tokens_lock);
        if (fresh(sync_->tokens.access_expiry)) return sync_->tokens.access_token;
    }
    core::Lock refresh(sync_->refresh_lock);
    {
        // Another caller may have refreshed while this one waited.
        core::Lock lock(sync_->tokens_lock);
        if (fresh(sync_->tokens.access_expiry)) return sync_->tokens.access_token;
    }
    return refresh_locked();
}

[[nodiscard]] std::expected<std::string, AuthError> AccountSession::refresh_now(std::string_view rejected) const {
    core::Lock refresh(sync_->refresh_lock);
    {
        core::Lock lock(sync_->tokens_lock);
        // Two callers refused with token A: the first refreshes to B, the second then finds B here
        // and returns it. If A is still in place, its remaining life does not count and a refresh
        // follows.
        if (sync_->tokens.access_token != rejected && fresh(sync_->tokens.access_expiry))
            return sync_->tokens.access_token;
    }
    return refresh_locked();
}

[[nodiscard]] std::expected<void, AuthError> AccountSession::revoke() const {
    std::string token;
    {
        core::Lock lock(sync_->tokens_lock);
        token = sync_->tokens.refresh_token;
    }
    return pkce::revoke_token(config_, *http_, token);
}

// The caller must not hold tokens_lock, which is taken here twice, on either side of the network
// request. A failed refresh or a foreign address returns before the tokens are touched.
[[nodiscard]] std::expected<std::string, AuthError> AccountSession::refresh_locked() const {
    std::string old_refresh;
    {
        core::Lock lock(sync_->tokens_lock);
        old_refresh = sync_->tokens.refresh_token;
    }
    auto ts = pkce::refresh_access_token(config_, *http_, old_refresh, *clock_);
    if (!ts) return std::unexpected(std::move(ts.error()));
    // A stored token of another account must not fill this account's mail.
    if (!core::text::iequals_ascii(ts->email, email_))
        return std::unexpected(AuthError::oauth(sentence(Sentence::AuthOtherAccountToken)));
    const SteadyTime expiry = expiry_of(*ts);
    // refresh_access_token hands the old token back when the answer has none, so a difference
    // means a new one was issued.
    const bool renewed = ts->refresh_token != old_refresh;
    std::string access = ts->access_token;
    {
        core::Lock lock(sync_->tokens_lock);
        sync_->tokens.access_token = std::move(ts->access_token);
        sync_->tokens.refresh_token = ts->refresh_token;
        sync_->tokens.access_expiry = expiry;
    }
    // The saver runs with refresh_lock held, so it must not call back into refresh_now or
    // set_token_saver. It needs ts->refresh_token, which is why that was copied above and not
    // moved.
    if (renewed && saver_) {
        if (auto saved = saver_(email_, ts->refresh_token); !saved)
            LOG_WARN("renewed refresh token could not be stored; the session keeps it in memory");
    }
    return access;
}

}  // namespace core::auth
