// Authorisation URL, token grants, user-info and the end-to-end sign-in
// against the fake Google service, with a test browser that follows the
// authorisation page's redirect the way a browser does.
#include "core/auth/pkce.h"
#include "core/auth/pkce_internal.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/auth/loopback.h"
#include "core/http/url.h"
#include "fake_google/server.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/loopback_socket.h"
#include "support/test_browser.h"

namespace {

using namespace std::chrono_literals;
using core::auth::AuthError;
using core::auth::TokenSet;
using test::fake_google::Endpoint;
using test::fake_google::Fault;
using test::TestBrowser;
using test::fake_google::FakeGoogle;
using Kind = AuthError::Kind;
namespace pkce = core::auth::pkce;

// `value()` throws if the client cannot be made, so no test goes on without one.
std::shared_ptr<core::http::Client> client() {
    return core::http::Client::create(core::http::ClientOptions{.timeout = 90s, .connect_timeout = 90s}).value();
}

// Lists the parameter names in the order they have in the URL. Without a "?" `find` gives npos,
// and npos + 1 wraps to 0, so the whole text is then read as a query.
std::vector<std::string> names_of(std::string_view url) {
    std::vector<std::string> out;
    auto q = url.substr(url.find('?') + 1);
    for (auto& [k, v] : core::auth::loopback::query_pairs(q)) out.push_back(k);
    return out;
}

TEST(Pkce, AuthorizationUrlHasTheQueryInOrder) {
    auto config = core::auth::AuthConfig::google("id-1", "");
    auto req = pkce::build_authorization(config, "http://127.0.0.1:5555/callback");
    ASSERT_TRUE(req.has_value());
    std::vector<std::string> expected = {"response_type", "client_id",    "state", "code_challenge",
                                         "code_challenge_method", "redirect_uri", "scope", "access_type", "prompt"};
    EXPECT_EQ(names_of(req->url), expected);
    // Stops at "state=", because the value after it is random.
    EXPECT_TRUE(req->url.starts_with(std::string(core::auth::kAuthUrl) + "?response_type=code&client_id=id-1&state="));
    EXPECT_TRUE(req->url.ends_with("&prompt=select_account%20consent"));
    // The "&" on both sides make this match a whole parameter, not the tail or the beginning of a
    // longer one.
    EXPECT_NE(req->url.find("&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555%2Fcallback&"), std::string::npos);
    EXPECT_NE(req->url.find("&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fgmail.modify%20https%3A%2F%2F"
                            "www.googleapis.com%2Fauth%2Fuserinfo.email&access_type=offline&"),
              std::string::npos);
    // The challenge is worked out again from the returned verifier, which ties the two together: a
    // request that handed back a different verifier would fail at the token endpoint.
    EXPECT_NE(req->url.find("&code_challenge=" + pkce::s256_challenge(req->pkce_verifier) +
                            "&code_challenge_method=S256&"),
              std::string::npos);
    // Spaces must be written as %20 and a literal plus as %2B, so no bare "+" may be left anywhere
    // in the URL.
    EXPECT_EQ(req->url.find('+'), std::string::npos);
}

TEST(Pkce, SpaceAndPlusInConfiguredValues) {
    auto config = core::auth::AuthConfig::google("a b+c", "");
    auto req = pkce::build_authorization(config, "http://127.0.0.1:1/callback");
    ASSERT_TRUE(req.has_value());
    // A query reader takes "+" for a space. Written as %20 and %2B the two characters of "a b+c"
    // stay distinct.
    EXPECT_NE(req->url.find("&client_id=a%20b%2Bc&"), std::string::npos);
}

TEST(Pkce, RandomValuesDifferAndHaveTheirLengths) {
    auto config = core::auth::AuthConfig::google("id", "");
    auto a = pkce::build_authorization(config, "http://127.0.0.1:1/callback").value();
    auto b = pkce::build_authorization(config, "http://127.0.0.1:1/callback").value();
    // The same configuration and redirect give new values on every call; a repeated state or
    // verifier would no longer tie an answer to its own sign-in.
    EXPECT_NE(a.csrf_state, b.csrf_state);
    EXPECT_NE(a.pkce_verifier, b.pkce_verifier);
    // Base64url without padding carries 6 bits a character: 32 bytes are 256 bits and need 43
    // characters, 16 bytes are 128 bits and need 22. 43 is also the shortest verifier PKCE allows.
    EXPECT_EQ(a.pkce_verifier.size(), 43u);
    EXPECT_EQ(a.csrf_state.size(), 22u);
    // The cast is needed, as `isalnum` is undefined for negative values and `char` may be signed.
    for (char c : a.pkce_verifier + a.csrf_state) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
}

TEST(Pkce, S256MatchesTheStandardExample) {
    // A fixed pair from the PKCE standard. The URL test above calls `s256_challenge` for its
    // expected value as well, so only a known answer like this one shows that the function itself
    // is right.
    EXPECT_EQ(pkce::s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, EncodeQueryAndWithPrompt) {
    // Letters, digits and "-._~" pass unchanged; everything else is escaped byte by byte, so "é",
    // two bytes in UTF-8, becomes %C3%A9.
    EXPECT_EQ(pkce::encode_query("aZ09-._~ +/:é"), "aZ09-._~%20%2B%2F%3A%C3%A9");
    // Both old prompts go and the new one is put at the end. The other values are decoded and
    // encoded again: "x+y" is read as "x y" and comes out as "x%20y", while %2B survives as a
    // plus.
    EXPECT_EQ(pkce::with_prompt("https://h/p?prompt=none&a=x+y&prompt=login&b=%2B", "select_account consent"),
              "https://h/p?a=x%20y&b=%2B&prompt=select_account%20consent");
    EXPECT_EQ(pkce::with_prompt("https://h/p", "consent"), "https://h/p?prompt=consent");
}

TEST(Pkce, MalformedEndpointIsAUrlError) {
    auto config = core::auth::AuthConfig::google("id", "");
    // The authorisation URL does not contain the token endpoint, yet a bad one is refused here,
    // before a browser would be opened for a sign-in that could not be finished.
    config.token_url = "not a url";
    auto r = pkce::build_authorization(config, "http://127.0.0.1:1/callback");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::Url);
}

// GoogleTest builds a new fixture for each test, so every one begins with its own fake service and
// an empty request log. If `SetUp` fails, the test body is not run.
class Tokens : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(google.start()); }
    FakeGoogle google;
    std::shared_ptr<core::http::Client> http = client();
    // Stands still unless moved, so expiry times can be compared to the millisecond.
    test::FakeClock clock;
};

TEST_F(Tokens, RefreshKeepsThePassedTokenWhenNoneComesBack) {
    std::string refresh = google.issue_refresh_token("user@example.com");
    auto ts = pkce::refresh_access_token(google.auth_config(), *http, refresh, clock);
    ASSERT_TRUE(ts.has_value()) << ts.error().text();
    EXPECT_EQ(ts->refresh_token, refresh);
    EXPECT_EQ(ts->email, "user@example.com");
    EXPECT_TRUE(ts->access_token.starts_with("ya29."));
    // The fake's lifetime is 3599 s, which is 3'599'000 ms after the clock's present time.
    EXPECT_EQ(ts->expires_at.time_since_epoch().count(), clock.now_ms() + 3'599'000);
    auto log = google.requests();
    ASSERT_EQ(log.size(), 2u);  // token, then user-info
    auto form = log[0].form();
    EXPECT_EQ(form["grant_type"], "refresh_token");
    EXPECT_EQ(form["refresh_token"], refresh);
    // With a client secret the client identifies itself in the Basic header, and `client_id` must
    // then be missing from the form. `WithoutSecretSendsClientIdInTheForm` checks the opposite
    // case.
    EXPECT_TRUE(log[0].header("Authorization").value_or("").starts_with("Basic "));
    EXPECT_EQ(form.count("client_id"), 0u);
    // The user-info request uses the access token that has just been granted, so the order of the
    // two requests is fixed.
    EXPECT_EQ(log[1].header("Authorization"), "Bearer " + ts->access_token);
}

TEST_F(Tokens, RefreshReturnsARenewedToken) {
    google.set_rotate_refresh_token(true);
    std::string refresh = google.issue_refresh_token("user@example.com");
    auto ts = pkce::refresh_access_token(google.auth_config(), *http, refresh, clock);
    ASSERT_TRUE(ts.has_value());
    EXPECT_NE(ts->refresh_token, refresh);
    // The list holds the returned token alone: the old one has been replaced, and a caller that
    // kept it could not refresh again.
    EXPECT_EQ(google.refresh_tokens_of("user@example.com"), std::vector<std::string>{ts->refresh_token});
}

TEST_F(Tokens, MissingLifetimeMeansOneHour) {
    // The answer then has no lifetime at all, and 3600 s is assumed.
    google.set_expires_in(std::nullopt);
    auto ts = pkce::refresh_access_token(google.auth_config(), *http, google.issue_refresh_token("u@x.org"), clock);
    ASSERT_TRUE(ts.has_value());
    EXPECT_EQ(ts->expires_at.time_since_epoch().count(), clock.now_ms() + 3'600'000);
}

TEST_F(Tokens, HugeLifetimesDoNotOverflow) {
    // The largest 64-bit value is 9'223'372'036'854'775'807. The first lifetime times 1000 ends in
    // 775'000 and still fits, but adding the present time goes past the limit, so the expiry is
    // held at the maximum. The second, one second longer, no longer fits as milliseconds and is
    // treated like a missing lifetime: one hour.
    for (std::int64_t secs : {std::int64_t{9'223'372'036'854'775}, std::int64_t{9'223'372'036'854'776}}) {
        google.set_expires_in(secs);
        auto ts = pkce::refresh_access_token(google.auth_config(), *http, google.issue_refresh_token("u@x.org"), clock);
        ASSERT_TRUE(ts.has_value());
        auto at = ts->expires_at.time_since_epoch().count();
        if (secs == 9'223'372'036'854'775) {
            EXPECT_EQ(at, std::numeric_limits<std::int64_t>::max());
        } else {
            EXPECT_EQ(at, clock.now_ms() + 3'600'000);
        }
    }
}

TEST_F(Tokens, TokenEndpointFailures) {
    struct Case {
        Fault fault;
        Kind kind;
        std::string detail;
    } cases[] = {
        {Fault::InvalidGrant, Kind::OAuth,
         "Server returned error response: invalid_grant: Token has been expired or revoked."},
        {Fault::ServerError, Kind::OAuth, "Server returned error response: internal_failure: Backend Error"},
        {Fault::Drop, Kind::Http, ""},
    };
    std::string refresh = google.issue_refresh_token("user@example.com");
    for (const auto& c : cases) {
        // The fault is used up by the refresh that follows; after the last one, the call below the
        // loop gets a regular answer again.
        google.inject(Endpoint::Token, c.fault);
        auto r = pkce::refresh_access_token(google.auth_config(), *http, refresh, clock);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), c.kind);
        if (c.kind == Kind::OAuth) {
            EXPECT_EQ(r.error().detail(), c.detail);
        } else {
            // A dropped connection brings no answer to quote, so the transport error is checked
            // instead: it arose while sending the request, not from a status.
            EXPECT_TRUE(r.error().http_error()->is_request());
        }
    }
    // No fault is injected here; the fake refuses the token because it did not issue it.
    auto revoked = pkce::refresh_access_token(google.auth_config(), *http, "1//unknown", clock);
    ASSERT_FALSE(revoked.has_value());
    EXPECT_NE(revoked.error().detail().find("invalid_grant"), std::string::npos);
}

TEST_F(Tokens, UnreachableTokenEndpointIsHttp) {
    // Taken before the stop, so the client still has the address at which the service was
    // listening.
    auto config = google.auth_config();
    google.stop();
    auto r = pkce::refresh_access_token(config, *http, "1//x", clock);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::Http);
    // Nothing listens any more, so this is a failure to connect, unlike the drop in
    // `TokenEndpointFailures`.
    EXPECT_TRUE(r.error().http_error()->is_connect());
}

// Revoking a refresh token ends it and every access token it gave; Google
// then answers a refresh with invalid_grant. Revoking an access token takes
// its refresh token along.
TEST_F(Tokens, RevokedTokensAreRefusedAfterwards) {
    // Each round issues a new refresh token, since the round before has revoked its own.
    for (const bool by_access : {false, true}) {
        SCOPED_TRACE(by_access ? "revoked by its access token" : "revoked by the refresh token");
        const std::string refresh = google.issue_refresh_token("user@example.com");
        auto ts = pkce::refresh_access_token(google.auth_config(), *http, refresh, clock);
        ASSERT_TRUE(ts.has_value());
        // The log's size before the call is the index of the next request, so `at(before)` below
        // is the revocation itself.
        const auto before = google.requests().size();
        ASSERT_TRUE(pkce::revoke_token(google.auth_config(), *http, by_access ? ts->access_token : refresh));

        const auto sent = google.requests().at(before);
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.path, "/revoke");
        EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded");
        // Compares the whole form: the token is the one field sent, without a client id or a type
        // hint.
        EXPECT_EQ(sent.form(), (std::map<std::string, std::string>{{"token", by_access ? ts->access_token : refresh}}));
        EXPECT_FALSE(sent.header("Authorization"));  // the token itself is the proof

        auto again = pkce::refresh_access_token(google.auth_config(), *http, refresh, clock);
        ASSERT_FALSE(again.has_value());
        EXPECT_NE(again.error().detail().find("invalid_grant"), std::string::npos);
        // The access token is dead in both rounds, also when only the refresh token was named in
        // the revocation.
        EXPECT_FALSE(pkce::fetch_email(*http, google.auth_config().userinfo_url, ts->access_token));
        // A token Google no longer knows counts as revoked.
        EXPECT_TRUE(pkce::revoke_token(google.auth_config(), *http, refresh));
    }
    // The invalid_grant answers above do not appear in this list, so an empty one means that the
    // fake found no fault with how the requests were formed.
    EXPECT_TRUE(google.refusals().empty());
}

TEST_F(Tokens, RevocationFailuresAreErrors) {
    const std::string refresh = google.issue_refresh_token("user@example.com");
    // Neither an error status nor a lost connection may pass for a successful revocation; the
    // account still has its token after each.
    for (const Fault f : {Fault::ServerError, Fault::Drop}) {
        google.inject(Endpoint::Revoke, f);
        auto r = pkce::revoke_token(google.auth_config(), *http, refresh);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(google.refresh_tokens_of("user@example.com").size(), 1u);
    }
    auto config = google.auth_config();
    google.stop();
    auto unreachable = pkce::revoke_token(config, *http, refresh);
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_TRUE(unreachable.error().http_error()->is_connect());
}

TEST_F(Tokens, UserinfoAnswers) {
    const std::string no_email = "Google がメールアドレスを返しませんでした";
    struct Case {
        std::string body;
        Kind kind;
    } cases[] = {
        {R"({"email":""})", Kind::OAuth},
        {R"({"sub":"1"})", Kind::OAuth},
        {R"({"email":null})", Kind::OAuth},
        {R"({"email":"a@x.org","email":"b@x.org"})", Kind::Http},
        {R"({"email":5})", Kind::Http},
        {R"(["a@x.org"])", Kind::Http},
        {"not json", Kind::Http},
    };
    // The token grant itself succeeds in each round, and the user-info answer alone makes the
    // refresh fail. An object whose email is missing, null or empty is an OAuth error with its own
    // message; a body that cannot be read as an object with one email string is an Http error.
    for (const auto& c : cases) {
        google.set_userinfo_body(c.body);
        auto r = pkce::refresh_access_token(google.auth_config(), *http, google.issue_refresh_token("u@x.org"), clock);
        ASSERT_FALSE(r.has_value()) << c.body;
        EXPECT_EQ(r.error().kind(), c.kind) << c.body;
        if (c.kind == Kind::OAuth) {
            EXPECT_EQ(r.error().detail(), no_email);
        }
    }
    // The address keeps its upper and lower case, and an "email" inside a nested object is neither
    // used nor counted as a duplicate.
    google.set_userinfo_body(R"({"email":"Mixed.Case@Example.com","nested":{"email":"other"}})");
    auto ok = pkce::refresh_access_token(google.auth_config(), *http, google.issue_refresh_token("u@x.org"), clock);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->email, "Mixed.Case@Example.com");

    // Calls the user-info step directly with a token the fake did not issue; the refusal is an
    // Http error, not an OAuth one.
    auto unauthorised = pkce::fetch_email(*http, google.auth_config().userinfo_url, "ya29.not-issued");
    ASSERT_FALSE(unauthorised.has_value());
    EXPECT_EQ(unauthorised.error().kind(), Kind::Http);
}

TEST(PkceClient, WithoutSecretSendsClientIdInTheForm) {
    // An empty secret on both sides: the fake registers the client without one, and
    // `auth_config()` hands the same settings to the client.
    FakeGoogle google(FakeGoogle::Options{.client_id = "public-id", .client_secret = ""});
    ASSERT_TRUE(google.start());
    auto http = client();
    auto r = pkce::refresh_access_token(google.auth_config(), *http, google.issue_refresh_token("u@x.org"));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // Request 0 is the token request; the user-info request follows it.
    auto token_req = google.requests().at(0);
    EXPECT_EQ(token_req.form()["client_id"], "public-id");
    EXPECT_FALSE(token_req.header("Authorization").has_value());
}

TEST(PkceClient, ClientRegisteredWithASecretMustPresentIt) {
    FakeGoogle google;  // registered with its secret
    ASSERT_TRUE(google.start());
    auto http = client();
    struct Case {
        std::string name;
        std::string secret;
        bool accepted;
    };
    // The first row is the control: it shows that the other two fail because of the secret and
    // nothing else.
    const Case cases[] = {
        {"its secret", google.auth_config().client_secret, true},
        {"no secret", "", false},
        {"another secret", "GOCSPX-other", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the refusals as well, so the count of one below belongs to this row alone.
        google.clear_log();
        auto config = google.auth_config();
        // Changes the client's copy; the fake still expects the secret it was registered with.
        config.client_secret = c.secret;
        auto r = pkce::refresh_access_token(config, *http, google.issue_refresh_token("u@x.org"));
        EXPECT_EQ(r.has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_TRUE(google.refusals().empty());
            continue;
        }
        ASSERT_FALSE(r.has_value());
        // A 401 from the token endpoint carries an OAuth error body, so it is reported as OAuth
        // with that code in the text, not as a bare Http status.
        EXPECT_EQ(r.error().kind(), Kind::OAuth);
        EXPECT_NE(r.error().text().find("invalid_client"), std::string::npos) << r.error().text();
        ASSERT_EQ(google.refusals().size(), 1u);
        EXPECT_EQ(google.refusals()[0].status, 401);
    }
}

// The authorisation request as the client forms it, then changed one way
// each: Google's authorisation endpoint refuses every change.
TEST(PkceAuthorize, EndpointRefusesWhatGoogleRefuses) {
    FakeGoogle google;
    ASSERT_TRUE(google.start());
    auto http = client();
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string name;
        std::function<void(Pairs&)> change;
        // An accepted request gives 302 and leaves `error` empty; the loop uses the empty text to
        // tell the two outcomes apart.
        int status;
        std::string error;
    };
    // The inner lambda copies the name and the value, since it is called long after this one has
    // returned. It changes pairs that exist and does not add a missing one.
    auto set = [](std::string name, std::string value) {
        return [=](Pairs& p) {
            for (auto& [k, v] : p)
                if (k == name) v = value;
        };
    };
    auto drop = [](std::string name) {
        return [=](Pairs& p) { std::erase_if(p, [&](const auto& kv) { return kv.first == name; }); };
    };
    // The first row sends the request unchanged. Without it, the refusals below could come from a
    // request that was wrong from the start.
    const Case cases[] = {
        {"as formed", [](Pairs&) {}, 302, ""},
        {"no scope", drop("scope"), 400, "invalid_request"},
        {"empty scope", set("scope", ""), 400, "invalid_request"},
        {"unknown scope", set("scope", "https://www.googleapis.com/auth/gmail.everything"), 400, "invalid_scope"},
        {"implicit flow", set("response_type", "token"), 400, "unsupported_response_type"},
        {"no response type", drop("response_type"), 400, "invalid_request"},
        {"no challenge", drop("code_challenge"), 400, "invalid_request"},
        {"plain challenge", set("code_challenge_method", "plain"), 400, "invalid_request"},
        {"short challenge", set("code_challenge", "abc"), 400, "invalid_request"},
        {"redirect off the machine", set("redirect_uri", "https://evil.example/callback"), 400,
         "redirect_uri_mismatch"},
        {"loopback without a port", set("redirect_uri", "http://127.0.0.1/callback"), 400, "redirect_uri_mismatch"},
        {"no redirect", drop("redirect_uri"), 400, "invalid_request"},
        {"unknown client", set("client_id", "someone-else.apps.googleusercontent.com"), 401, "invalid_client"},
        {"bad prompt", set("prompt", "always"), 400, "invalid_request"},
        {"bad access type", set("access_type", "forever"), 400, "invalid_request"},
        {"repeated scope", [](Pairs& p) { p.emplace_back("scope", "openid"); }, 400, "invalid_request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        google.clear_log();
        auto req = pkce::build_authorization(google.auth_config(), "http://127.0.0.1:5555/callback");
        ASSERT_TRUE(req.has_value());
        const auto q = req->url.find('?');
        Pairs pairs;
        // `query_pairs` decodes, so the changes work on plain text; `encode_query` puts the
        // escapes back when the URL is built again.
        for (auto& [k, v] : core::auth::loopback::query_pairs(std::string_view(req->url).substr(q + 1)))
            pairs.emplace_back(k, v);
        c.change(pairs);
        std::string url = req->url.substr(0, q + 1);
        for (const auto& [k, v] : pairs) url += pkce::encode_query(k) + "=" + pkce::encode_query(v) + "&";
        // Removes the "&" left by the last pair. A row drops at most one parameter, so the list is
        // not empty here.
        url.pop_back();
        auto page = http->send({.url = url});
        ASSERT_TRUE(page.has_value());
        // The 302 can be checked because the client returns the redirect instead of following it;
        // nothing needs to listen on port 5555.
        EXPECT_EQ(page->status(), c.status);
        const auto refused = google.refusals();
        if (c.error.empty()) {
            EXPECT_TRUE(refused.empty());
            continue;
        }
        ASSERT_EQ(refused.size(), 1u);
        // The colon closes the code, so a longer code with the same beginning does not match.
        EXPECT_TRUE(refused[0].refusal.starts_with(c.error + ":")) << refused[0].refusal;
    }
}

// Runs the whole sign-in against the fake service, with `browser.opener()` in the place of a real
// browser. Tests set the fake or the browser first and then call `login()`, which blocks until the
// sign-in has ended.
class Login : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(google.start()); }
    // Uses the system clock by default; tests about waiting pass a fake one and call this from a
    // second thread, so that the first can move the clock.
    std::expected<TokenSet, AuthError> login(const core::Clock& clock = core::system_clock()) {
        return core::auth::login(google.auth_config(), *http, browser.opener(), clock);
    }
    FakeGoogle google;
    std::shared_ptr<core::http::Client> http = client();
    TestBrowser browser;
};

TEST_F(Login, SignsInEndToEnd) {
    google.set_signin_account("alice@example.com");
    auto ts = login();
    ASSERT_TRUE(ts.has_value()) << ts.error().text();
    EXPECT_EQ(ts->email, "alice@example.com");
    EXPECT_EQ(google.refresh_tokens_of("alice@example.com"), std::vector<std::string>{ts->refresh_token});
    EXPECT_EQ(google.count("/token"), 1u);
    // Request 0 is the browser's visit to the authorisation page, request 1 the code exchange.
    auto token_req = google.requests().at(1);
    auto form = token_req.form();
    EXPECT_EQ(form["grant_type"], "authorization_code");
    EXPECT_EQ(form["code_verifier"].size(), 43u);
    EXPECT_TRUE(form["redirect_uri"].starts_with("http://127.0.0.1:"));
    // The fake verified the PKCE pair; a wrong verifier would have failed.
    // Neither the authorisation page nor the token endpoint saw a request
    // Google would refuse.
    for (const auto& r : google.refusals()) ADD_FAILURE() << r.path << ": " << r.refusal;
}

TEST_F(Login, UserDenial) {
    google.set_deny_consent(true);
    auto ts = login();
    ASSERT_FALSE(ts.has_value());
    EXPECT_EQ(ts.error().kind(), Kind::Cancelled);
    // The denial arrives with the redirect, so there is no code and the token endpoint must not be
    // asked.
    EXPECT_EQ(google.count("/token"), 0u);
}

TEST_F(Login, WrongState) {
    browser.tamper = [](std::string& loc) {
        // "state=" has 6 characters, so `p + 6` is the start of the value: "state=abc" becomes
        // "state=Xabc".
        auto p = loc.find("state=");
        loc.insert(p + 6, "X");
    };
    auto ts = login();
    ASSERT_FALSE(ts.has_value());
    EXPECT_EQ(ts.error().kind(), Kind::Csrf);
    // The state is checked before the code is used: a redirect with a foreign state must not lead
    // to an exchange.
    EXPECT_EQ(google.count("/token"), 0u);
}

TEST_F(Login, WrongPathsAreAnsweredAndTheWaitGoesOn) {
    // "/callback/" differs from the real path by its slash alone and must be treated as a wrong
    // path too.
    browser.detours = {"/favicon.ico", "/callback/", "/"};
    auto ts = login();
    ASSERT_TRUE(ts.has_value()) << ts.error().text();
    EXPECT_EQ(browser.callback_status, 200);
}

// Local programs holding connections to the receiver open, silent or stopped
// half-way through a request, do not hold up the browser's redirect.
TEST_F(Login, IdleLocalConnectionsDoNotDelayTheRedirect) {
    test::FakeClock clock;  // never moved: no idle connection times out
    std::vector<int> idle;
    browser.before_callback = [&](const std::string& origin) {
        int port = std::stoi(origin.substr(origin.rfind(':') + 1));
        for (int i = 0; i < 4; ++i) {
            int fd = test::connect_loopback(port);
            // A failure here leaves only this lambda; the count of `idle` after the join shows
            // whether all four were opened.
            ASSERT_GE(fd, 0);
            // 16 is the length of "GET /callback?st", a request line cut off inside the query.
            if (i % 2) ::send(fd, "GET /callback?st", 16, MSG_NOSIGNAL);
            idle.push_back(fd);
        }
    };
    std::atomic<bool> done{false};
    std::expected<TokenSet, AuthError> ts = std::unexpected(AuthError::timeout());
    // The sign-in runs on a thread of its own, because a held-up receiver would otherwise block
    // the test with nobody left to move the clock.
    std::thread t([&] {
        ts = login(clock);
        done = true;
    });
    // A generous real-time bound; a receiver held up by the idle connections
    // would never answer, and the fake clock then ends the wait.
    EXPECT_TRUE(test::eventually([&] { return done.load(); })) << "the redirect waited for idle connections";
    // Does nothing after a success. After a failure it lets the wait time out, so that the join
    // returns.
    while (!done) {
        clock.advance(300s);
        std::this_thread::sleep_for(1ms);
    }
    t.join();
    ASSERT_TRUE(ts.has_value()) << ts.error().text();
    EXPECT_EQ(browser.callback_status, 200);
    EXPECT_EQ(idle.size(), 4u);
    for (int fd : idle) ::close(fd);
}

TEST_F(Login, TimesOutWithoutRedirect) {
    test::FakeClock clock;
    browser.follow = false;
    std::atomic<bool> done{false};
    // Starts as a Csrf error, so the Timeout checked below can only come from `login`.
    std::expected<TokenSet, AuthError> ts = std::unexpected(AuthError::csrf());
    std::thread t([&] {
        ts = login(clock);
        done = true;
    });
    // Steps on until the thread is done, so the test depends neither on the length of the wait nor
    // on the moment it begins.
    while (!done) {
        clock.advance(30s);
        std::this_thread::sleep_for(1ms);
    }
    t.join();
    ASSERT_FALSE(ts.has_value());
    EXPECT_EQ(ts.error().kind(), Kind::Timeout);
}

TEST_F(Login, BrowserFailureEndsTheSignIn) {
    browser.fail = true;
    auto ts = login();
    ASSERT_FALSE(ts.has_value());
    EXPECT_EQ(ts.error().kind(), Kind::BrowserOpen);
    // The authorisation page was not visited, and the sign-in ends at once instead of waiting for
    // a redirect that cannot come.
    EXPECT_EQ(google.count("/o/oauth2/v2/auth"), 0u);
}

TEST_F(Login, NoRefreshTokenAfterUserinfo) {
    google.set_issue_refresh_token(false);
    auto ts = login();
    ASSERT_FALSE(ts.has_value());
    EXPECT_EQ(ts.error().kind(), Kind::MissingRefreshToken);
    // The missing refresh token is reported only after the user-info request; a change in that
    // order would show up here.
    EXPECT_EQ(google.count("/oauth2/v3/userinfo"), 1u);
}

}  // namespace
