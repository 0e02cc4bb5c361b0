// A fake of Google's OAuth endpoints (authorisation, token, user-info) on
// 127.0.0.1, served by cpp-httplib, for tests and the fake_google tool.
// It keeps an account model, a thread-safe request log, the requests Google
// would refuse, and switchable faults per endpoint; further Google APIs are
// added as more routes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/auth/config.h"
#include "fake_google/gmail.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace test::fake_google {

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string query;  // raw, without "?"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Of a refused request (refusals()): the status and the OAuth error.
    int status = 0;
    std::string refusal;

    std::optional<std::string> header(std::string_view name) const;
    // The body's form fields (application/x-www-form-urlencoded).
    std::map<std::string, std::string> form() const;
};

// A TCP port on 127.0.0.1 bound without listening: connections to it are
// refused, and no other socket takes it meanwhile. Empty when the bind failed.
class PortHold {
public:
    PortHold() = default;
    explicit PortHold(int port);
    ~PortHold();
    PortHold(PortHold&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    PortHold& operator=(PortHold&& o) noexcept;
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The socket options of a fake's server: the port can be bound again at
// once while a hold or closed connections still name it.
void reusable_socket_options(int sock);

// A fake host taken down and up again on its port (set_reachable): down,
// the port is held and the server stopped; up, `serve` binds a new server
// at the same port and starts its thread.
class HostSwitch {
public:
    void set(bool reachable, int port, httplib::Server* server, std::thread& thread,
             const std::function<bool()>& serve);

private:
    std::mutex mutex_;
    PortHold down_;  // held while unreachable
};

enum class Endpoint { Authorize, Token, Userinfo, Revoke };

enum class Fault {
    InvalidGrant,  // 400 invalid_grant
    ServerError,   // 503 with a JSON error
    Slow,          // answers only after slow_delay (or at stop)
    Drop,          // sends the head, then drops the connection mid-body
};

class FakeGoogle {
public:
    // The one registered client. An empty secret registers it as a client
    // without one; a client registered with a secret must present it.
    struct Options {
        std::string client_id = "1234-fake.apps.googleusercontent.com";
        std::string client_secret = "GOCSPX-fake-secret";
    };

    FakeGoogle();
    explicit FakeGoogle(Options options);
    ~FakeGoogle();
    FakeGoogle(const FakeGoogle&) = delete;
    FakeGoogle& operator=(const FakeGoogle&) = delete;

    // Binds 127.0.0.1 at a free port and serves on a thread.
    bool start();
    // Gmail's batch endpoint ("/batch", "/batch/gmail/v1") on this host too,
    // answered by `handler` (a FakeApisHost's answer_batch); set before start.
    void serve_batch(std::function<void(const httplib::Request&, httplib::Response&)> handler);
    void stop();
    std::string base_url() const;  // "http://127.0.0.1:<port>"
    int port() const { return port_; }
    // A host that is down: while unreachable every connection to the port
    // is refused (nothing of a request arrives), connections held open are
    // closed, and the port stays reserved; reachable again, it serves on
    // the same port with its state as it was. Not while stop() runs.
    void set_reachable(bool reachable);

    // The client configuration pointing at this server.
    core::auth::AuthConfig auth_config() const;

    // --- account model ---
    // The account that signs in on the authorisation page.
    void set_signin_account(std::string email);
    // The user refuses on the consent page (redirect with error=access_denied).
    void set_deny_consent(bool deny);
    // Whether the code exchange returns a refresh token (Google omits it when
    // offline access was granted before).
    void set_issue_refresh_token(bool issue);
    // Whether the refresh grant returns a new refresh token.
    void set_rotate_refresh_token(bool rotate);
    // "expires_in" of token answers; none omits the member.
    void set_expires_in(std::optional<std::int64_t> secs);
    // Replaces the user-info answer body (status 200) for every request.
    void set_userinfo_body(std::optional<std::string> body);
    // A valid refresh token of the account, as if it had signed in before.
    std::string issue_refresh_token(const std::string& email);
    void revoke_refresh_token(const std::string& token);
    // Tokens revoked through the revocation endpoint, in order.
    std::vector<std::string> revoked() const;
    // Every access token issued so far stops working, as when they expire
    // while the client still holds them.
    void expire_access_tokens();
    // The refresh tokens currently valid for the account.
    std::vector<std::string> refresh_tokens_of(const std::string& email) const;
    // Takes a refresh token issued by an earlier run of the fake as valid.
    void accept_refresh_token(const std::string& token, const std::string& email);

    // --- faults ---
    // The next `times` requests to the endpoint meet the fault (-1: all).
    void inject(Endpoint endpoint, Fault fault, int times = 1);
    void clear_faults();
    void set_slow_delay(std::chrono::milliseconds delay);
    // Lets every request now held by Fault::Slow go on at once.
    void release_slow();

    // The Gmail API served on the same port (under "/gmail/v1/users/me/").
    FakeGmail& gmail() { return *gmail_; }
    // The account an access token issued here belongs to.
    std::optional<std::string> account_of_access_token(const std::string& token) const;

    // --- request log ---
    std::vector<RecordedRequest> requests() const;
    // Requests to the OAuth endpoints (or unknown paths) that Google would
    // refuse as malformed: a missing or wrong parameter, an unknown client,
    // a client without its secret. Grants that fail on state (a used code,
    // a revoked token) are not among them.
    std::vector<RecordedRequest> refusals() const;
    std::size_t count(std::string_view path) const;
    void clear_log();  // also forgets the refusals

private:
    struct Code {
        std::string email, challenge, redirect_uri;
    };
    struct Access {
        std::string email;
        std::string refresh;  // the refresh token it was issued for; empty after a code exchange without one
    };
    struct Injected {
        Fault fault;
        int times;
    };

    // A server with the routes, bound at `port_` (any free one when 0) and
    // serving on `thread_`.
    bool serve();
    void routes();
    void record(const httplib::Request& req);
    void note_refusal(const httplib::Request& req, int status, std::string what);
    // The fault to apply to this request, consumed.
    std::optional<Fault> take_fault(Endpoint e);
    // Applies Slow, ServerError or Drop; true when the answer is made.
    bool apply_fault(std::optional<Fault> f, httplib::Response& res);
    void on_authorize(const httplib::Request& req, httplib::Response& res);
    void on_token(const httplib::Request& req, httplib::Response& res);
    void on_userinfo(const httplib::Request& req, httplib::Response& res);
    // Google's revocation endpoint: a refresh token ends with every access
    // token issued for it, and an access token takes its refresh token along.
    void on_revoke(const httplib::Request& req, httplib::Response& res);
    bool client_authenticated(const httplib::Request& req, const std::map<std::string, std::string>& form) const;
    // `origin`: the refresh token the access token is issued for (the new
    // one when it is renewed).
    std::string token_answer(const std::string& email, std::optional<std::string> refresh,
                             const std::string& origin);

    Options options_;
    std::unique_ptr<httplib::Server> server_;
    std::function<void(const httplib::Request&, httplib::Response&)> batch_handler_;
    std::thread thread_;
    int port_ = 0;
    HostSwitch switch_;

    mutable std::mutex mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::vector<RecordedRequest> log_;
    std::vector<RecordedRequest> refused_;
    std::uint64_t slow_release_ = 0;
    std::map<Endpoint, std::vector<Injected>> faults_;
    std::chrono::milliseconds slow_delay_{30'000};
    std::string signin_email_ = "user@example.com";
    bool deny_ = false;
    bool issue_refresh_ = true;
    bool rotate_refresh_ = false;
    std::optional<std::int64_t> expires_in_ = 3599;
    std::optional<std::string> userinfo_body_;
    std::map<std::string, Code> codes_;
    std::map<std::string, Access> access_;
    std::map<std::string, std::string> refresh_;  // token -> email
    std::vector<std::string> revoked_;
    std::uint64_t serial_ = 0;
    std::unique_ptr<FakeGmail> gmail_;
};

}  // namespace test::fake_google
