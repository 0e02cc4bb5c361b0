// Google sign-in: the authorisation-code flow with PKCE (S256) through the
// loopback redirect, the code and refresh-token grants, and the user-info
// lookup that names the account. Tokens never reach a log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/auth/config.h"
#include "core/auth/error.h"
#include "core/clock.h"
#include "core/http/client.h"

namespace core::auth {

using UtcTime = std::chrono::sys_time<std::chrono::milliseconds>;

// The outcome of a sign-in or a token refresh.
struct TokenSet {
    std::string access_token;
    std::string refresh_token;  // empty when the token answer carried none
    std::string email;          // as user-info reported it; never empty
    UtcTime expires_at;
};

// Opens a URL in the user's browser; fails with BrowserOpen.
using BrowserOpener = std::function<std::expected<void, AuthError>(const std::string& url)>;

// Signs an account in: loopback receiver, browser, a wait of up to 300 s for
// the redirect, then the code exchange.
[[nodiscard]] std::expected<TokenSet, AuthError> login(const AuthConfig& config, http::Client& http, const BrowserOpener& open_browser,
                                         const Clock& clock = system_clock());

namespace pkce {

inline constexpr std::string_view kRefreshRedirectUri = "http://127.0.0.1/callback";
inline constexpr std::chrono::seconds kLoginTimeout{300};

struct AuthorizationRequest {
    std::string url;
    std::string csrf_state;
    std::string pkce_verifier;
};

// The parsed token answer of a grant.
struct TokenResponse {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::uint64_t> expires_in;
};

// Why a token request failed: the transport, the endpoint's OAuth error
// answer, an unreadable answer, or something else told by its text.
struct TokenRequestError {
    struct ServerResponse {
        std::string error;
        std::string description;
        std::string uri;
    };
    struct Parse {};
    std::variant<http::HttpError, ServerResponse, Parse, std::string> cause;

    std::string text() const;
};

// The OAuth client: how token requests are formed and authenticated.
struct OAuthClient {
    std::string client_id;
    std::optional<std::string> client_secret;
    std::string auth_url;
    std::string token_url;
    std::string redirect_uri;

    // Posts a grant (form fields in order) to the token endpoint.
    [[nodiscard]] std::expected<TokenResponse, TokenRequestError> request_token(http::Client& http, http::Pairs grant) const;
};

[[nodiscard]] std::expected<TokenSet, AuthError> refresh_access_token(const AuthConfig& config, http::Client& http,
                                                        std::string_view refresh_token,
                                                        const Clock& clock = system_clock());

// Revokes a refresh token (and with it every access token it gave) at the
// revocation endpoint. A token Google no longer knows counts as revoked.
[[nodiscard]] std::expected<void, AuthError> revoke_token(const AuthConfig& config, http::Client& http,
                                                          std::string_view token);

// Unpadded Base64url, and the random values of an authorisation.
std::string base64url(std::string_view bytes);

}  // namespace pkce
}  // namespace core::auth
