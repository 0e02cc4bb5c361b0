// One signed-in account as the running application knows it: its address,
// client configuration, tokens and request limiter. Hands a valid access
// token to every Gmail request and refreshes it, one refresh at a time, once
// fewer than 60 s of its life remain.
// Thread-safety: get_token and refresh_now may be called from any number of
// threads at once; configure (with_quota_store, set_token_saver) before the
// session is shared.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/auth/config.h"
#include "core/auth/error.h"
#include "core/auth/pkce.h"
#include "core/clock.h"
#include "core/limiter/limiter.h"
#include "core/http/client.h"
#include "core/store/pool.h"
#include "core/thread_safety.h"

namespace core::auth {

class AccountSession {
public:
    // Receives a refresh token that Google renewed, so the stored credential
    // follows it (the keychain store in the application).
    using TokenSaver = std::function<std::expected<void, AuthError>(const std::string& account,
                                                                    const std::string& refresh_token)>;

    static constexpr std::chrono::seconds kRefreshMargin{60};

    static AccountSession from_tokens(TokenSet tokens, std::shared_ptr<http::Client> http, AuthConfig config,
                                      const Clock& clock = system_clock());
    // Starts expired: the first get_token refreshes.
    static AccountSession from_refresh_token(std::string email, std::string refresh_token,
                                             std::shared_ptr<http::Client> http, AuthConfig config,
                                             const Clock& clock = system_clock());
    // The same session with a limiter whose cool-down is persisted.
    static AccountSession with_quota_store(AccountSession session, store::ConnectionPool pool);

    AccountSession(AccountSession&&) noexcept = default;
    AccountSession& operator=(AccountSession&&) noexcept = default;

    // Taken under the refresh lock, which every use of the saver holds.
    void set_token_saver(TokenSaver saver) QY_EXCLUDES(sync_->refresh_lock) {
        core::Lock lock(sync_->refresh_lock);
        saver_ = std::move(saver);
    }

    // A token valid for at least another 60 s, refreshing when needed.
    [[nodiscard]] std::expected<std::string, AuthError> get_token() const;
    // After Gmail refused `rejected`: refreshes, unless the token in use is
    // another one, still fresh (a refresh ran while the caller's request was
    // out, or while it waited for the refresh in flight); that token is
    // returned then. So callers meeting 401 together cause one refresh.
    [[nodiscard]] std::expected<std::string, AuthError> refresh_now(std::string_view rejected) const;

    // Revokes the session's refresh token at Google (the account's removal);
    // the session's tokens are useless afterwards.
    [[nodiscard]] std::expected<void, AuthError> revoke() const;

    const std::string& email() const { return email_; }
    const AuthConfig& config() const { return config_; }
    const std::shared_ptr<http::Client>& http() const { return http_; }
    const std::shared_ptr<core::limiter::RateLimiter>& limiter() const { return limiter_; }

private:
    struct Tokens {
        std::string access_token;
        SteadyTime access_expiry;
        std::string refresh_token;
    };
    struct Sync {
        core::Mutex refresh_lock;  // held for a whole refresh
        core::Mutex tokens_lock;   // held only to copy or replace
        Tokens tokens QY_GUARDED_BY(tokens_lock);
    };

    AccountSession(std::string email, AuthConfig config, std::shared_ptr<http::Client> http, const Clock& clock);
    SteadyTime expiry_of(const TokenSet& ts) const;
    [[nodiscard]] std::expected<std::string, AuthError> refresh_locked() const QY_REQUIRES(sync_->refresh_lock);
    bool fresh(SteadyTime expiry) const;

    std::string email_;
    AuthConfig config_;
    std::shared_ptr<http::Client> http_;
    std::shared_ptr<core::limiter::RateLimiter> limiter_;
    const Clock* clock_;
    std::unique_ptr<Sync> sync_;
    TokenSaver saver_ QY_GUARDED_BY(sync_->refresh_lock);
};

}  // namespace core::auth
