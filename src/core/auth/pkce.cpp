// Authorisation URL, token grants and user-info over the shared HTTP client.
#include "core/auth/pkce.h"
#include "core/auth/pkce_internal.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <limits>

#include "core/auth/loopback.h"
#include "core/http/url.h"
#include "core/json.h"
#include "core/result.h"
#include "core/sentences.h"

namespace core::auth {
namespace pkce {

namespace {

// Takes an account from random sign-in values to a TokenSet, and later refreshes or revokes its
// tokens. login binds the receiver, builds the URL, waits for the code and passes it to
// exchange_code with the same redirect URI and verifier. That exchange and refresh_access_token
// share one path: oauth_client, request_token, then token_request_error on failure or
// token_set_from_response, which also looks up the address. They part when the answer has no
// refresh token: the exchange fails, the refresh keeps the old one. Nothing is remembered between
// calls, so callers hold the verifier, state and tokens.
constexpr std::size_t kMaxAnswer = 1024 * 1024;
// The largest lifetime whose milliseconds fit a signed 64-bit integer: it gives
// 9,223,372,036,854,775,000 against a maximum ending in 775,807. One second more would overflow
// the product in expiry_from.
constexpr std::uint64_t kMaxLifetimeSecs = 9'223'372'036'854'775;
constexpr std::uint64_t kDefaultLifetimeSecs = 3600;

// The extra byte is for the NUL that EVP_EncodeBlock writes after the text; its return value
// leaves the NUL out, so the resize drops it. For 32 bytes the buffer is 4 * 11 + 1 = 45
// characters and the result 44.
std::string base64_std(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Reads an optional member: absent and null are both none; another type fails.
template <class T>
bool optional_member(const json::Json& obj, const char* name, std::optional<T>& out) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return true;
    if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return false;
        out = it->template get<std::string>();
    } else {
        // A non-negative number may be stored as signed, so both integer kinds pass. 3600 is
        // taken, while -1, 3600.0 and the string "3600" make the whole answer fail.
        if (!it->is_number_unsigned() && !(it->is_number_integer() && it->template get<std::int64_t>() >= 0))
            return false;
        out = it->template get<std::uint64_t>();
    }
    return true;
}

std::optional<TokenResponse> parse_token_answer(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json::Json& j = *parsed;
    auto at = j.find("access_token");
    auto tt = j.find("token_type");
    if (at == j.end() || !at->is_string() || tt == j.end() || !tt->is_string()) return std::nullopt;
    TokenResponse r;
    r.access_token = at->get<std::string>();
    if (!optional_member(j, "refresh_token", r.refresh_token)) return std::nullopt;
    if (!optional_member(j, "expires_in", r.expires_in)) return std::nullopt;
    return r;
}

// Gives none unless the body is an object with a string "error"; request_token turns that into
// Parse, revoke_token into a failure naming the HTTP status. Absent or null details become empty
// strings, which text() leaves out.
std::optional<TokenRequestError::ServerResponse> parse_error_answer(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto e = parsed->find("error");
    if (e == parsed->end() || !e->is_string()) return std::nullopt;
    TokenRequestError::ServerResponse r;
    r.error = e->get<std::string>();
    std::optional<std::string> desc, uri;
    if (!optional_member(*parsed, "error_description", desc) || !optional_member(*parsed, "error_uri", uri))
        return std::nullopt;
    r.description = desc.value_or("");
    r.uri = uri.value_or("");
    return r;
}

// The "email" member of a user-info answer: none when absent or null; fails
// on another type, a repeated member, or a body that is no JSON object.
[[nodiscard]] std::expected<std::optional<std::string>, core::json::Error> decode_userinfo(std::string_view body) {
    try {
        // The parsed object keeps one value per name, so a repeated member has to be counted while
        // parsing.
        int email_members = 0;
        auto cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& value) {
            // Depth 1 means the root object's own keys: {"email":"a","email":"b"} counts 2 and is
            // refused, while an "email" inside a nested object is not counted.
            if (ev == nlohmann::json::parse_event_t::key && depth == 1 && value == "email") ++email_members;
            return true;
        };
        // The last argument turns parse exceptions off, so malformed text comes back as a
        // discarded value.
        nlohmann::json j = nlohmann::json::parse(body.begin(), body.end(), cb, false);
        if (j.is_discarded() || !j.is_object()) return std::unexpected(core::json::Error{"expected a JSON object"});
        if (email_members > 1) return std::unexpected(core::json::Error{"duplicate field `email`"});
        std::optional<std::string> email;
        if (!optional_member(j, "email", email))
            return std::unexpected(core::json::Error{"invalid type for `email`"});
        return email;
    } catch (const std::exception& e) {
        return std::unexpected(core::json::Error{e.what()});
    }
}

// Needs lifetime_secs at or below kMaxLifetimeSecs, which token_set_from_response ensures. The
// test subtracts from the maximum so that it cannot overflow itself; a sum past the range becomes
// the maximum. With now_ms 1,000 and 3600 s the result is 3,601,000 ms.
UtcTime expiry_from(std::int64_t now_ms, std::uint64_t lifetime_secs) {
    const std::int64_t add = static_cast<std::int64_t>(lifetime_secs) * 1000;
    std::int64_t at = now_ms > std::numeric_limits<std::int64_t>::max() - add
                          ? std::numeric_limits<std::int64_t>::max()
                          : now_ms + add;
    return UtcTime(std::chrono::milliseconds(at));
}

}  // namespace

// Details are appended when not empty: error "invalid_grant" with description "expired" and no URI
// gives "Server returned error response: invalid_grant: expired".
std::string TokenRequestError::text() const {
    if (auto* h = std::get_if<http::HttpError>(&cause)) return h->text();
    if (auto* s = std::get_if<ServerResponse>(&cause)) {
        std::string out = "Server returned error response: " + s->error;
        if (!s->description.empty()) out += ": " + s->description;
        if (!s->uri.empty()) out += " (see " + s->uri + ")";
        return out;
    }
    if (std::holds_alternative<Parse>(cause)) return "Failed to parse server response";
    return std::get<std::string>(cause);
}

[[nodiscard]] std::expected<TokenResponse, TokenRequestError> OAuthClient::request_token(http::Client& http,
                                                                           http::Pairs grant) const {
    http::Request req;
    req.method = "POST";
    req.url = token_url;
    req.headers.push_back({"Accept", "application/json"});
    req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    if (client_secret) {
        // Id and secret are form-encoded separately before the colon joins them, as OAuth 2.0 asks
        // for Basic authentication; a raw colon in the id would shift the split.
        std::string user = http::form_encode(client_id) + ":" + http::form_encode(*client_secret);
        req.headers.push_back({"Authorization", "Basic " + base64_std(user), true});
    } else {
        // Without a secret there is no Authorization header, so the client names itself in the
        // form.
        grant.emplace_back("client_id", client_id);
    }
    req.body = http::form_body(grant);

    auto resp = http.send(std::move(req));
    if (!resp) return std::unexpected(TokenRequestError{resp.error()});
    auto body = resp->read_all(kMaxAnswer);
    if (!body) return std::unexpected(TokenRequestError{body.error()});
    // Statuses outside 200 to 299 take the error path, redirects included: a 302 that arrives here
    // with an HTML body ends as Parse.
    if (resp->status() >= 200 && resp->status() < 300) {
        auto answer = parse_token_answer(*body);
        if (!answer) return std::unexpected(TokenRequestError{TokenRequestError::Parse{}});
        return std::move(*answer);
    }
    if (body->empty()) return std::unexpected(TokenRequestError{std::string("Server returned empty error response")});
    auto err = parse_error_answer(*body);
    if (!err) return std::unexpected(TokenRequestError{TokenRequestError::Parse{}});
    return std::unexpected(TokenRequestError{std::move(*err)});
}

// Keeps the characters RFC 3986 calls unreserved and escapes the rest byte by byte, so a UTF-8 "é"
// becomes %C3%A9. The loop variable is unsigned because c >> 4 indexes kHex, and a negative char
// would point outside the table.
std::string encode_query(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += "%20";
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Swaps in the URL alphabet and drops the padding: 16 bytes encode to 24 characters ending in two
// "=", so 22 remain.
std::string base64url(std::string_view bytes) {
    std::string s = base64_std(bytes);
    while (!s.empty() && s.back() == '=') s.pop_back();
    for (char& c : s) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return s;
}

namespace {
// RAND_bytes reports success as exactly 1; other results become an error, so the zero-filled
// buffer is not used as a verifier or state.
[[nodiscard]] std::expected<std::string, AuthError> random_base64url(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
        return std::unexpected(AuthError::oauth("secure random source unavailable"));
    return base64url(raw);
}
}  // namespace

// Hashes the verifier's characters as they are sent, not the random bytes behind them, because the
// server recomputes the hash from the code_verifier field.
std::string s256_challenge(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Parses the three URLs just to reject a malformed one before a request is made, returning the
// first failure. revoke_url is not among them; revoke_token parses it itself.
[[nodiscard]] std::expected<OAuthClient, AuthError> oauth_client(const AuthConfig& config, std::string_view redirect_uri) {
    for (std::string_view u : {std::string_view(config.auth_url), std::string_view(config.token_url), redirect_uri}) {
        auto parsed = http::Url::parse(u);
        if (!parsed) return std::unexpected(AuthError(parsed.error()));
    }
    OAuthClient c;
    c.client_id = config.client_id;
    // An empty configured secret counts as none, which makes request_token put client_id in the
    // form.
    if (!config.client_secret.empty()) c.client_secret = config.client_secret;
    c.auth_url = config.auth_url;
    c.token_url = config.token_url;
    c.redirect_uri = std::string(redirect_uri);
    return c;
}

// Rebuilds the query so that one prompt stands in it, at the end. With prompt "consent",
// "a?x=1&prompt=none#f" becomes "a?x=1&prompt=consent#f" and "a" becomes "a?prompt=consent". Other
// pairs keep their order but are decoded and encoded anew.
std::string with_prompt(std::string_view url, std::string_view prompt) {
    std::string_view fragment;
    // The fragment is cut off first, because a "?" after "#" belongs to it and must not start the
    // query.
    if (auto hash = url.find('#'); hash != std::string_view::npos) {
        fragment = url.substr(hash);
        url = url.substr(0, hash);
    }
    std::string_view base = url, query;
    if (auto q = url.find('?'); q != std::string_view::npos) {
        base = url.substr(0, q);
        query = url.substr(q + 1);
    }
    std::string out(base);
    out += '?';
    for (const auto& [name, value] : loopback::query_pairs(query)) {
        if (name == "prompt") continue;
        out += encode_query(name) + "=" + encode_query(value) + "&";
    }
    out += "prompt=" + encode_query(prompt);
    out += fragment;
    return out;
}

[[nodiscard]] std::expected<AuthorizationRequest, AuthError> build_authorization(const AuthConfig& config,
                                                                   std::string_view redirect_uri) {
    auto client = oauth_client(config, redirect_uri);
    if (!client) return std::unexpected(client.error());
    AuthorizationRequest req;
    // 32 random bytes give a verifier of 43 characters, the shortest PKCE allows; 16 bytes give a
    // state of 22.
    req.pkce_verifier = QY_TRY(random_base64url(32));
    req.csrf_state = QY_TRY(random_base64url(16));
    std::string scope;
    for (const auto& s : config.scopes) scope += (scope.empty() ? "" : " ") + s;
    // Google issues a refresh token for offline access, and the consent prompt makes it do so
    // again for an account that agreed before. exchange_code fails without one.
    http::Pairs pairs = {
        {"response_type", "code"},
        {"client_id", client->client_id},
        {"state", req.csrf_state},
        {"code_challenge", s256_challenge(req.pkce_verifier)},
        {"code_challenge_method", "S256"},
        {"redirect_uri", client->redirect_uri},
        {"scope", scope},
        {"access_type", "offline"},
        {"prompt", "select_account consent"},
    };
    std::string url = config.auth_url;
    url += url.find('?') == std::string::npos ? "?" : "&";
    url += http::form_body(pairs);
    // This pass is needed although pairs already holds a prompt: it also removes one configured in
    // auth_url and writes the space as %20.
    req.url = with_prompt(url, "select_account consent");
    return req;
}

[[nodiscard]] std::expected<std::string, AuthError> fetch_email(http::Client& http, std::string_view userinfo_url,
                                                  std::string_view access_token) {
    http::Request req;
    req.url = std::string(userinfo_url);
    req.headers.push_back({"Authorization", "Bearer " + std::string(access_token), true});
    req.headers.push_back({"Accept", "application/json"});
    auto resp = http.send(std::move(req));
    if (!resp) return std::unexpected(AuthError(resp.error()));
    // A status from 400 up fails before the body is read, with a text such as "HTTP status client
    // error (404)"; lower ones go on to decoding.
    if (int s = resp->status(); s >= 400) {
        return std::unexpected(AuthError(http::HttpError::other(
            std::string("HTTP status ") + (s < 500 ? "client" : "server") + " error (" + std::to_string(s) + ")")));
    }
    auto body = resp->read_all(kMaxAnswer);
    if (!body) return std::unexpected(AuthError(body.error()));
    auto email = decode_userinfo(*body);
    if (!email) return std::unexpected(AuthError(http::HttpError::other("error decoding response body: " + email.error().message)));
    // A missing, null or empty address is an error, which is how TokenSet::email stays non-empty.
    if (!*email || (*email)->empty()) return std::unexpected(AuthError::oauth(sentence(Sentence::AuthNoEmail)));
    return std::move(**email);
}

namespace {
[[nodiscard]] std::expected<TokenSet, AuthError> token_set_from_response(http::Client& http, const AuthConfig& config,
                                                           const TokenResponse& answer, const Clock& clock) {
    std::uint64_t lifetime = answer.expires_in.value_or(kDefaultLifetimeSecs);
    // A lifetime too long to convert is replaced by the default 3600 s, not cut to the limit. A
    // lifetime of 0 is kept and gives a token already due.
    if (lifetime > kMaxLifetimeSecs) lifetime = kDefaultLifetimeSecs;
    TokenSet ts;
    ts.access_token = answer.access_token;
    ts.refresh_token = answer.refresh_token.value_or("");
    // The clock is read before the user-info request; read afterwards, it would add the time of
    // that lookup to the token's life.
    ts.expires_at = expiry_from(clock.now_ms(), lifetime);
    ts.email = QY_TRY(fetch_email(http, config.userinfo_url, ts.access_token));
    return ts;
}

// invalid_grant gets its own kind, so callers can tell a refused grant from a transport failure or
// another OAuth error.
AuthError token_request_error(TokenRequestError failure) {
    if (auto* h = std::get_if<http::HttpError>(&failure.cause)) return AuthError(std::move(*h));
    if (auto* s = std::get_if<TokenRequestError::ServerResponse>(&failure.cause); s && s->error == "invalid_grant")
        return AuthError::grant_revoked(failure.text());
    return AuthError::oauth(failure.text());
}

[[nodiscard]] std::expected<TokenSet, AuthError> exchange_code(const AuthConfig& config, http::Client& http,
                                                 std::string_view redirect_uri, std::string_view code,
                                                 std::string_view verifier, const Clock& clock) {
    auto client = QY_TRY(oauth_client(config, redirect_uri));
    // The token endpoint compares redirect_uri with that of the authorisation request and checks
    // code_verifier against the earlier challenge, so both must be the values used there.
    auto answer = client.request_token(http, {{"grant_type", "authorization_code"},
                                              {"code", std::string(code)},
                                              {"code_verifier", std::string(verifier)},
                                              {"redirect_uri", client.redirect_uri}});
    if (!answer) return std::unexpected(token_request_error(std::move(answer.error())));
    auto ts = QY_TRY(token_set_from_response(http, config, *answer, clock));
    if (ts.refresh_token.empty()) return std::unexpected(AuthError::missing_refresh_token());
    return ts;
}
}  // namespace

[[nodiscard]] std::expected<TokenSet, AuthError> refresh_access_token(const AuthConfig& config, http::Client& http,
                                                        std::string_view refresh_token, const Clock& clock) {
    // The refresh grant sends no redirect URI; the constant just fills the field that oauth_client
    // checks.
    auto client = QY_TRY(oauth_client(config, kRefreshRedirectUri));
    auto answer = client.request_token(
        http, {{"grant_type", "refresh_token"}, {"refresh_token", std::string(refresh_token)}});
    if (!answer) return std::unexpected(token_request_error(std::move(answer.error())));
    auto ts = QY_TRY(token_set_from_response(http, config, *answer, clock));
    // A refresh answer may leave the refresh token out, meaning the old one stays in use.
    // AccountSession compares the two to detect a renewal.
    if (ts.refresh_token.empty()) ts.refresh_token = std::string(refresh_token);
    return ts;
}

[[nodiscard]] std::expected<void, AuthError> revoke_token(const AuthConfig& config, http::Client& http,
                                                          std::string_view token) {
    auto url = http::Url::parse(config.revoke_url);
    if (!url) return std::unexpected(AuthError(url.error()));
    http::Request req;
    req.method = "POST";
    req.url = config.revoke_url;
    req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    req.body = http::form_body({{"token", std::string(token)}});
    auto resp = http.send(std::move(req));
    if (!resp) return std::unexpected(AuthError(resp.error()));
    const int status = resp->status();
    // The body is read before the status is judged, so a failed read is an error even after a 200.
    auto body = resp->read_all(kMaxAnswer);
    if (!body) return std::unexpected(AuthError(body.error()));
    if (status >= 200 && status < 300) return {};
    // Already revoked, expired or never issued: nothing is left to end.
    if (auto err = parse_error_answer(*body); status == 400 && err && err->error == "invalid_token") return {};
    return std::unexpected(AuthError::oauth("token revocation answered HTTP " + std::to_string(status)));
}

}  // namespace pkce

[[nodiscard]] std::expected<TokenSet, AuthError> login(const AuthConfig& config, http::Client& http,
                                         const BrowserOpener& open_browser, const Clock& clock) {
    // The port must be bound first: the redirect URI contains it, and the browser's redirect needs
    // a listener.
    auto server = QY_TRY(loopback::LoopbackServer::bind(clock));
    auto req = QY_TRY(pkce::build_authorization(config, server.redirect_uri()));
    QY_TRY_VOID(open_browser(req.url));
    std::string code = QY_TRY(server.wait_for_code(req.csrf_state, pkce::kLoginTimeout));
    // Copied out because server is moved from below, while the exchange still needs the same URI.
    std::string redirect = server.redirect_uri();
    {
        auto closed = std::move(server);  // the port closes before the exchange
    }
    return pkce::exchange_code(config, http, redirect, code, req.pkce_verifier, clock);
}

}  // namespace core::auth
