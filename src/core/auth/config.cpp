// Loading of the OAuth client configuration from its three sources.
#include "core/auth/config.h"
#include "core/auth/config_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/auth/embedded_client.h"
#include "core/json.h"
#include "core/result.h"
#include "core/text.h"

namespace core::auth {

using core::text::is_valid_utf8;
using core::text::trim_unicode;

namespace {

// Builds the OAuth client settings from the first source that yields a client id. load tries each
// source in turn and drops the errors of all but the last, so a failed read or parse here only
// moves it on. Every source trims the id, refuses a blank one and ends in AuthConfig::google,
// which adds the same scopes and endpoints. An id from one source is never completed with a secret
// from another.
[[nodiscard]] std::expected<std::string, AuthError> read_text_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(AuthError(IoError::from_errno(errno)));
    std::string out;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so the same read is tried
            // again.
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            const int e = errno;
            ::close(fd);
            return std::unexpected(AuthError(IoError::from_errno(e)));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Checked on the whole text rather than per read, since a multi-byte character may be split
    // across two 8192-byte chunks.
    if (!is_valid_utf8(out)) return std::unexpected(AuthError(IoError::other("stream did not contain valid UTF-8")));
    return out;
}

}  // namespace

const EnvLookup& process_env() {
    // Static because callers get a reference, which must outlive this call.
    static const EnvLookup lookup = [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        // Copied at once: a later change to the environment may invalidate the pointer getenv
        // returned.
        return std::string(v);
    };
    return lookup;
}

std::optional<std::string> first_env(std::initializer_list<std::string_view> names, const EnvLookup& env) {
    for (std::string_view name : names) {
        auto value = env(std::string(name));
        // An unusable value counts as unset and the next name gets its turn: with the first
        // variable "  " and the second " abc ", the answer is "abc".
        if (!value || !is_valid_utf8(*value)) continue;
        const std::string_view trimmed = trim_unicode(*value);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

AuthConfig AuthConfig::google(std::string client_id, std::string client_secret) {
    AuthConfig c;
    c.client_id = std::move(client_id);
    c.client_secret = std::move(client_secret);
    c.scopes = {std::string(kScopeGmailModify), std::string(kScopeUserinfoEmail)};
    c.auth_url = kAuthUrl;
    c.token_url = kTokenUrl;
    c.userinfo_url = kUserinfoUrl;
    c.revoke_url = kRevokeUrl;
    return c;
}

[[nodiscard]] std::expected<AuthConfig, AuthError> AuthConfig::from_file(const std::filesystem::path& path) {
    const std::string text = QY_TRY(read_text_file(path));
    auto parsed = core::json::parse(text);
    if (!parsed) return std::unexpected(AuthError::oauth(std::move(parsed.error().message)));
    const auto& root = *parsed;
    if (!root.is_object()) return std::unexpected(AuthError::missing_client_id());
    const auto id = root.find("client_id");
    if (id == root.end() || !id->is_string()) return std::unexpected(AuthError::missing_client_id());
    // A view into the parsed document, so it is copied into a string before that document goes out
    // of scope.
    const std::string_view trimmed = trim_unicode(id->get_ref<const std::string&>());
    if (trimmed.empty()) return std::unexpected(AuthError::missing_client_id());
    std::string secret;
    // Optional: a missing or non-string secret stays empty and is no error. Unlike the id, it is
    // kept untrimmed.
    if (const auto s = root.find("client_secret"); s != root.end() && s->is_string()) secret = s->get<std::string>();
    return google(std::string(trimmed), std::move(secret));
}

[[nodiscard]] std::expected<AuthConfig, AuthError> AuthConfig::from_env(const EnvLookup& env) {
    auto id = first_env({"LARKSPUR_CLIENT_ID", "GOOGLE_CLIENT_ID"}, env);
    if (!id) return std::unexpected(AuthError::missing_client_id());
    // Looked up independently of the id, so the two may come from differently prefixed variables.
    // This secret is trimmed, because first_env trims whatever it returns.
    auto secret = first_env({"LARKSPUR_CLIENT_SECRET", "GOOGLE_CLIENT_SECRET"}, env);
    return google(std::move(*id), secret ? std::move(*secret) : std::string());
}

[[nodiscard]] std::expected<AuthConfig, AuthError> AuthConfig::from_built_in(std::string_view id, std::string_view secret) {
    const std::string_view trimmed = trim_unicode(id);
    if (trimmed.empty()) return std::unexpected(AuthError::missing_client_id());
    return google(std::string(trimmed), std::string(secret));
}

[[nodiscard]] std::expected<AuthConfig, AuthError> AuthConfig::from_embedded() {
    return from_built_in(embedded::client_id(), embedded::client_secret());
}

[[nodiscard]] std::expected<AuthConfig, AuthError> AuthConfig::load(const std::filesystem::path& config_dir, const EnvLookup& env) {
    const auto path = config_dir / "config.json";
    // With an error code the check does not throw; a path that is missing or cannot be examined
    // counts as no file.
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) {
        if (auto c = from_file(path)) return c;
    }
    if (auto c = from_env(env)) return c;
    // The last source's result is returned as it is, so its missing-client-id error is what the
    // caller sees when nothing is configured.
    return from_embedded();
}

}  // namespace core::auth
