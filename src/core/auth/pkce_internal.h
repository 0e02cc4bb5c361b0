// The steps of pkce.cpp that tests reach directly, kept out of pkce.h, whose
// entry points the rest of the program uses.
#pragma once

#include "core/auth/pkce.h"

namespace core::auth::pkce {

std::string encode_query(std::string_view text);
[[nodiscard]] std::expected<OAuthClient, AuthError> oauth_client(const AuthConfig& config, std::string_view redirect_uri);
[[nodiscard]] std::expected<AuthorizationRequest, AuthError> build_authorization(const AuthConfig& config,
                                                                   std::string_view redirect_uri);
std::string with_prompt(std::string_view url, std::string_view prompt);
[[nodiscard]] std::expected<std::string, AuthError> fetch_email(http::Client& http, std::string_view userinfo_url,
                                                  std::string_view access_token);
std::string s256_challenge(std::string_view verifier);

}  // namespace core::auth::pkce
