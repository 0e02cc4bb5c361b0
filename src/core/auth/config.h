// Which OAuth client the application signs in with: from "config.json" in
// the application data directory, else the environment, else the client
// built into this build. The secret is never logged.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/auth/error.h"

namespace core::auth {

// Reads one environment variable: its raw bytes, or none when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment.
const EnvLookup& process_env();

inline constexpr std::string_view kAuthUrl = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr std::string_view kTokenUrl = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kUserinfoUrl = "https://www.googleapis.com/oauth2/v3/userinfo";
inline constexpr std::string_view kRevokeUrl = "https://oauth2.googleapis.com/revoke";
inline constexpr std::string_view kScopeGmailModify = "https://www.googleapis.com/auth/gmail.modify";
inline constexpr std::string_view kScopeUserinfoEmail = "https://www.googleapis.com/auth/userinfo.email";

struct AuthConfig {
    std::string client_id;      // never empty, trimmed
    std::string client_secret;  // empty: the client has no secret
    std::vector<std::string> scopes;
    std::string auth_url;
    std::string token_url;
    std::string userinfo_url;
    std::string revoke_url;

    // File, then environment, then the built-in client; MissingClientId when
    // none yields a client id. A broken file is passed over silently.
    [[nodiscard]] static std::expected<AuthConfig, AuthError> load(const std::filesystem::path& config_dir,
                                                     const EnvLookup& env = process_env());
    [[nodiscard]] static std::expected<AuthConfig, AuthError> from_file(const std::filesystem::path& path);
    [[nodiscard]] static std::expected<AuthConfig, AuthError> from_env(const EnvLookup& env = process_env());
    [[nodiscard]] static std::expected<AuthConfig, AuthError> from_embedded();
    // The built-in rule applied to given values (the build supplies them to
    // from_embedded).
    [[nodiscard]] static std::expected<AuthConfig, AuthError> from_built_in(std::string_view id, std::string_view secret);
    static AuthConfig google(std::string client_id, std::string client_secret);

    bool operator==(const AuthConfig&) const = default;
};

}  // namespace core::auth
