// Loading of the OAuth client configuration from its three sources.
#include "core/auth/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/auth/embedded_client.h"
#include "core/json.h"
#include "core/result.h"

namespace core::auth {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t min;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::expected<std::string, AuthError> read_text_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(AuthError(IoError::from_errno(errno)));
    std::string out;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return std::unexpected(AuthError(IoError::from_errno(e)));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!is_valid_utf8(out)) return std::unexpected(AuthError(IoError::other("stream did not contain valid UTF-8")));
    return out;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        const std::size_t n = decode_utf8(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string_view trim_unicode(std::string_view s) {
    // Leading: walk forward code point by code point.
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t cp;
        const std::size_t n = decode_utf8(s, begin, cp);
        if (n == 0 || !is_white_space(cp)) break;
        begin += n;
    }
    // Trailing: step back to the start of each last code point.
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        char32_t cp;
        const std::size_t n = decode_utf8(s, start, cp);
        if (n != end - start || !is_white_space(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

const EnvLookup& process_env() {
    static const EnvLookup lookup = [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    };
    return lookup;
}

std::optional<std::string> first_env(std::initializer_list<std::string_view> names, const EnvLookup& env) {
    for (std::string_view name : names) {
        auto value = env(std::string(name));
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
    return c;
}

std::expected<AuthConfig, AuthError> AuthConfig::from_file(const std::filesystem::path& path) {
    const std::string text = QY_TRY(read_text_file(path));
    auto parsed = core::json::parse(text);
    if (!parsed) return std::unexpected(AuthError::oauth(parsed.error()));
    const auto& root = *parsed;
    if (!root.is_object()) return std::unexpected(AuthError::missing_client_id());
    const auto id = root.find("client_id");
    if (id == root.end() || !id->is_string()) return std::unexpected(AuthError::missing_client_id());
    const std::string_view trimmed = trim_unicode(id->get_ref<const std::string&>());
    if (trimmed.empty()) return std::unexpected(AuthError::missing_client_id());
    std::string secret;
    if (const auto s = root.find("client_secret"); s != root.end() && s->is_string()) secret = s->get<std::string>();
    return google(std::string(trimmed), std::move(secret));
}

std::expected<AuthConfig, AuthError> AuthConfig::from_env(const EnvLookup& env) {
    auto id = first_env({"LARKSPUR_CLIENT_ID", "GOOGLE_CLIENT_ID"}, env);
    if (!id) return std::unexpected(AuthError::missing_client_id());
    auto secret = first_env({"LARKSPUR_CLIENT_SECRET", "GOOGLE_CLIENT_SECRET"}, env);
    return google(std::move(*id), secret ? std::move(*secret) : std::string());
}

std::expected<AuthConfig, AuthError> AuthConfig::from_built_in(std::string_view id, std::string_view secret) {
    const std::string_view trimmed = trim_unicode(id);
    if (trimmed.empty()) return std::unexpected(AuthError::missing_client_id());
    return google(std::string(trimmed), std::string(secret));
}

std::expected<AuthConfig, AuthError> AuthConfig::from_embedded() {
    return from_built_in(embedded::client_id(), embedded::client_secret());
}

std::expected<AuthConfig, AuthError> AuthConfig::load(const std::filesystem::path& config_dir, const EnvLookup& env) {
    const auto path = config_dir / "config.json";
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) {
        if (auto c = from_file(path)) return c;
    }
    if (auto c = from_env(env)) return c;
    return from_embedded();
}

}  // namespace core::auth
