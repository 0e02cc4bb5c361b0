// The one error type of all authentication code: configuration, sign-in,
// the loopback receiver, token refresh and the token store. Its texts are
// shown to the user as they stand.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "core/http/error.h"
#include "core/io_error.h"

namespace core::auth {

class AuthError {
public:
    enum class Kind {
        MissingClientId,
        OAuth,
        Timeout,
        Csrf,
        Provider,
        Cancelled,
        BrowserOpen,
        MissingRefreshToken,
        Store,
        KeychainOwner,
        KeychainUnavailable,
        NotSignedIn,
        Http,
        Url,
        Io,
    };

    static AuthError missing_client_id() { return AuthError(Kind::MissingClientId); }
    static AuthError oauth(std::string text) { return AuthError(Kind::OAuth, std::move(text)); }
    // The token endpoint's "invalid_grant": the refresh token expired or was
    // revoked, and only a new sign-in gives the account back.
    static AuthError grant_revoked(std::string text) {
        AuthError e(Kind::OAuth, std::move(text));
        e.grant_revoked_ = true;
        return e;
    }
    static AuthError timeout() { return AuthError(Kind::Timeout); }
    static AuthError csrf() { return AuthError(Kind::Csrf); }
    static AuthError provider(std::string text) { return AuthError(Kind::Provider, std::move(text)); }
    static AuthError cancelled() { return AuthError(Kind::Cancelled); }
    static AuthError browser_open() { return AuthError(Kind::BrowserOpen); }
    static AuthError missing_refresh_token() { return AuthError(Kind::MissingRefreshToken); }
    static AuthError store(std::string text) { return AuthError(Kind::Store, std::move(text)); }
    static AuthError keychain_owner() { return AuthError(Kind::KeychainOwner); }
    static AuthError keychain_unavailable() { return AuthError(Kind::KeychainUnavailable); }
    // No session for the account: "not signed in: " + account.
    static AuthError not_signed_in(std::string account) { return AuthError(Kind::NotSignedIn, std::move(account)); }

    // The wrapped errors convert implicitly, so QY_TRY lifts them.
    AuthError(http::HttpError e) : kind_(Kind::Http), payload_(std::move(e)) {}
    AuthError(http::UrlError e) : kind_(Kind::Url), payload_(std::move(e)) {}
    AuthError(IoError e) : kind_(Kind::Io), payload_(std::move(e)) {}

    Kind kind() const { return kind_; }
    bool is_grant_revoked() const { return grant_revoked_; }
    // The free text of OAuth, Provider and Store, the account of NotSignedIn;
    // empty for the others.
    const std::string& detail() const;
    // The cause: set only for Http, Url and Io respectively.
    const http::HttpError* http_error() const { return std::get_if<http::HttpError>(&payload_); }
    const http::UrlError* url_error() const { return std::get_if<http::UrlError>(&payload_); }
    const IoError* io_error() const { return std::get_if<IoError>(&payload_); }

    // The display text the user sees.
    std::string text() const;
    // The variant name, with the payload's debug form in parentheses.
    std::string debug() const;
    static std::string_view name(Kind k);

private:
    explicit AuthError(Kind k) : kind_(k) {}
    AuthError(Kind k, std::string text) : kind_(k), payload_(std::move(text)) {}

    Kind kind_;
    std::variant<std::monostate, std::string, http::HttpError, http::UrlError, IoError> payload_;
    bool grant_revoked_ = false;
};

// The one fixed text of its own; the others are sentences (core/sentences.h).
namespace texts {
inline constexpr std::string_view kCsrf = "csrf state mismatch";
}  // namespace texts

}  // namespace core::auth
