// Routes and account model of the fake Google service.
#include "fake_google/server.h"
#include "support/eventually.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include <nlohmann/json.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test::fake_google {

namespace {

// Base64url without padding, the form a PKCE S256 challenge takes. EVP_EncodeBlock gives standard
// base64, so the padding is stripped and '+' and '/' are swapped afterwards. A 32-byte SHA-256
// digest becomes 44 characters with one '=', hence 43 in the end.
std::string b64url(const unsigned char* data, std::size_t n) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends: 32 bytes need 4 * 11 + 1 = 45.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    // The returned length leaves the NUL out, so this cuts it from the string.
    out.resize(static_cast<std::size_t>(len));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

std::optional<std::string> strict_b64_decode(std::string_view in) {
    if (in.size() % 4 != 0) return std::nullopt;
    std::string out(in.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock returns whole groups of three and counts padding as zero bytes. "YTo=" gives
    // n = 3, and its one '=' cuts that to the two bytes "a:".
    std::size_t pad = 0;
    for (auto it = in.rbegin(); it != in.rend() && *it == '='; ++it) ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

// Percent-decoding and splitting are cpp-httplib's. Its Params is a multimap, so going into a map
// leaves one value for a repeated field.
std::map<std::string, std::string> parse_form(const std::string& text) {
    httplib::Params params;
    httplib::detail::parse_query_text(text, params);
    return {params.begin(), params.end()};
}

// Only makes the answer. A request that should also show up in refusals() needs a separate
// note_refusal().
void json_error(httplib::Response& res, int status, std::string_view error, std::string_view description) {
    res.status = status;
    res.set_content(nlohmann::json{{"error", error}, {"error_description", description}}.dump(), "application/json");
}

// Installed applications redirect to a loopback address with a port:
// http://127.0.0.1:PORT, http://[::1]:PORT or http://localhost:PORT, with an
// optional path and no fragment.
bool is_loopback_redirect(const std::string& uri) {
    for (std::string_view host : {"http://127.0.0.1:", "http://[::1]:", "http://localhost:"}) {
        if (!uri.starts_with(host)) continue;
        std::string_view rest = std::string_view(uri).substr(host.size());
        const auto digits = rest.find_first_not_of("0123456789");
        if (digits == 0) return false;
        rest.remove_prefix(digits == std::string_view::npos ? rest.size() : digits);
        return (rest.empty() || rest.front() == '/') && rest.find('#') == std::string_view::npos;
    }
    return false;
}

// The scopes the fake knows (Google's OAuth 2.0 scopes of the Gmail API and
// of sign-in).
bool known_scope(std::string_view scope) {
    static constexpr std::string_view kScopes[] = {
        "https://www.googleapis.com/auth/gmail.modify",      "https://www.googleapis.com/auth/gmail.readonly",
        "https://www.googleapis.com/auth/gmail.compose",     "https://www.googleapis.com/auth/gmail.send",
        "https://www.googleapis.com/auth/gmail.labels",      "https://www.googleapis.com/auth/gmail.metadata",
        "https://www.googleapis.com/auth/gmail.insert",      "https://www.googleapis.com/auth/gmail.settings.basic",
        "https://mail.google.com/",                          "https://www.googleapis.com/auth/userinfo.email",
        "https://www.googleapis.com/auth/userinfo.profile", "openid",
        "email",                                             "profile",
    };
    return std::find(std::begin(kScopes), std::end(kScopes), scope) != std::end(kScopes);
}

// Splits on spaces and drops empty pieces, so "a  b" gives two words and a text of spaces gives
// none.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto space = text.find(' ', pos);
        const auto end = space == std::string::npos ? text.size() : space;
        if (end > pos) out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// RFC 7636: 43 to 128 characters of letters, digits and "-._~".
bool valid_challenge(const std::string& c) {
    return c.size() >= 43 && c.size() <= 128 &&
           c.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~") ==
               std::string::npos;
}

// The query comes from the raw target because path has it cut off and params are already decoded.
// The status and refusal stay at their defaults here; note_refusal() fills them in.
RecordedRequest recorded(const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = req.body;
    return r;
}

}  // namespace

// Header names compare without regard to case, and the first match wins. The view is copied to a
// string because strcasecmp needs a terminating NUL.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    return std::nullopt;
}

std::map<std::string, std::string> RecordedRequest::form() const { return parse_form(body); }

FakeGoogle::FakeGoogle() : FakeGoogle(Options{}) {}
// FakeGmail asks back through this callback which account a token belongs to. The callback locks
// mutex_, which is not recursive, so it must not run on a thread that already holds it. Capturing
// this holds good because the class can be neither copied nor moved.
FakeGoogle::FakeGoogle(Options options)
    : options_(std::move(options)),
      gmail_(std::make_unique<FakeGmail>([this](const std::string& t) { return account_of_access_token(t); })) {}

std::optional<std::string> FakeGoogle::account_of_access_token(const std::string& token) const {
    std::lock_guard lock(mutex_);
    auto it = access_.find(token);
    if (it == access_.end()) return std::nullopt;
    return it->second.email;
}

// A std::thread destroyed while still joinable ends the process, so the listener must be joined
// first.
FakeGoogle::~FakeGoogle() { stop(); }

// routes() looks at the handler when it registers the paths, so one set after that takes effect
// only when a server is next built.
void FakeGoogle::serve_batch(std::function<void(const httplib::Request&, httplib::Response&)> handler) {
    batch_handler_ = std::move(handler);
}

// Never calls listen(), which is what makes the kernel refuse connections to the port. On any
// failure fd_ ends as -1 and the hold tests false.
PortHold::PortHold(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // Must come before bind: SO_REUSEPORT lets two sockets share a port only if both had it set
    // when they were bound.
    reusable_socket_options(fd_);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

PortHold::~PortHold() {
    if (fd_ >= 0) ::close(fd_);
}

// Closes its own descriptor before taking the other, so assigning an empty PortHold gives the port
// back.
PortHold& PortHold::operator=(PortHold&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

// Used on both PortHold's socket and the server's listener, which overlap on one port while
// HostSwitch changes over. Setting them on just one side would make the second bind fail.
void reusable_socket_options(int sock) {
    const int yes = 1;
    (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
}

// Zero makes serve() pick a free port. serve() stores the one it got, so a later serve() without
// this reset binds the same port again.
bool FakeGoogle::start() {
    port_ = 0;
    return serve();
}

bool FakeGoogle::serve() {
    // A fresh server for every call, so options and routes are set again each time. The assignment
    // destroys the previous server, whose listening thread must have been joined by then.
    server_ = std::make_unique<httplib::Server>();
    server_->set_keep_alive_timeout(1);
    server_->set_keep_alive_max_count(100);
    // Threads enough to see a user's requests beyond Gmail's limit in flight
    // at once (and idle kept-alive connections besides), whatever the
    // machine's cores.
    server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
    // A client that holds an answer unread must be seen holding it, and a
    // request read on a loaded machine is not cut short: both waits are as
    // long as any test's safety net (cpp-httplib's default is 5 s).
    server_->set_read_timeout(90, 0);
    server_->set_write_timeout(90, 0);
    // Has to be set before the bind below, since cpp-httplib applies it while creating the
    // listening socket.
    server_->set_socket_options(reusable_socket_options);
    routes();
    if (port_ == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) return false;
    } else if (!server_->bind_to_port("127.0.0.1", port_)) {
        return false;
    }
    // The socket is already bound here, so port_ is settled before the thread exists and
    // base_url() needs no wait for it.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A loaded machine may start the thread late; the limit is a safety net.
    return test::eventually([&] { return server_->is_running(); });
}

// Wakes the handlers held by Fault::Slow before joining; otherwise the join would last until their
// delay ran out. Nothing sets stopping_ back to false, so later Slow faults do not wait.
void FakeGoogle::stop() {
    {
        // Set under the mutex so that a handler between testing its condition and going to sleep
        // cannot miss the notification.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    gmail_->stop();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

// Does nothing when the host is already in the wanted state or has no server yet. down_ doubles as
// the state: a live hold means unreachable.
void HostSwitch::set(bool reachable, int port, httplib::Server* server, std::thread& thread,
                     const std::function<bool()>& serve) {
    std::lock_guard lock(mutex_);
    if (reachable == !down_ || !server) return;
    if (!reachable) {
        // The port is held before the listener goes, so it is never free.
        down_ = PortHold(port);
        // The join returns once the running handlers are done. One held by Fault::Slow goes on
        // until its delay ends or release_slow() is called, as stopping the server does not wake
        // it.
        server->stop();
        if (thread.joinable()) thread.join();
        return;
    }
    // serve() assigns a new thread to this same object, and assigning over a joinable std::thread
    // ends the process.
    if (thread.joinable()) thread.join();
    (void)serve();
    // Let go only after serve() has bound the port, so hold and listener overlap and no other
    // program can take the port in between.
    down_ = PortHold();
}

// Runs under the switch's own mutex and not mutex_: it joins handlers that may still need mutex_,
// so holding that here would deadlock.
void FakeGoogle::set_reachable(bool reachable) {
    switch_.set(reachable, port_, server_.get(), thread_, [this] { return serve(); });
}

// The port is 0 until start() has bound one, so this and auth_config() are of use only afterwards.
// Both stay valid across set_reachable(), which keeps the port.
std::string FakeGoogle::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

core::auth::AuthConfig FakeGoogle::auth_config() const {
    auto c = core::auth::AuthConfig::google(options_.client_id, options_.client_secret);
    c.auth_url = base_url() + "/o/oauth2/v2/auth";
    c.token_url = base_url() + "/token";
    c.userinfo_url = base_url() + "/oauth2/v3/userinfo";
    c.revoke_url = base_url() + "/revoke";
    return c;
}

// Applies to consents from now on. A code already issued keeps the account stored with it.
void FakeGoogle::set_signin_account(std::string email) {
    std::lock_guard lock(mutex_);
    signin_email_ = std::move(email);
}
void FakeGoogle::set_deny_consent(bool deny) {
    std::lock_guard lock(mutex_);
    deny_ = deny;
}
void FakeGoogle::set_issue_refresh_token(bool issue) {
    std::lock_guard lock(mutex_);
    issue_refresh_ = issue;
}
void FakeGoogle::set_rotate_refresh_token(bool rotate) {
    std::lock_guard lock(mutex_);
    rotate_refresh_ = rotate;
}
void FakeGoogle::set_expires_in(std::optional<std::int64_t> secs) {
    std::lock_guard lock(mutex_);
    expires_in_ = secs;
}
void FakeGoogle::set_userinfo_body(std::optional<std::string> body) {
    std::lock_guard lock(mutex_);
    userinfo_body_ = std::move(body);
}
// One counter numbers codes, access tokens and refresh tokens alike, so no number is used twice
// across the three kinds.
std::string FakeGoogle::issue_refresh_token(const std::string& email) {
    std::lock_guard lock(mutex_);
    std::string token = "1//fake-refresh-" + std::to_string(++serial_);
    refresh_[token] = email;
    return token;
}
// Ends the refresh token alone: access tokens issued for it go on working and revoked() does not
// list it, unlike a call to the revocation endpoint.
void FakeGoogle::revoke_refresh_token(const std::string& token) {
    std::lock_guard lock(mutex_);
    refresh_.erase(token);
}
std::vector<std::string> FakeGoogle::revoked() const {
    std::lock_guard lock(mutex_);
    return revoked_;
}
// Refresh tokens are left in place, so a client can get a new access token with the one it holds.
void FakeGoogle::expire_access_tokens() {
    std::lock_guard lock(mutex_);
    access_.clear();
}
void FakeGoogle::accept_refresh_token(const std::string& token, const std::string& email) {
    std::lock_guard lock(mutex_);
    refresh_[token] = email;
    // New tokens never repeat one taken over.
    constexpr std::string_view kPrefix = "1//fake-refresh-";
    // With serial_ at 3, taking over "1//fake-refresh-17" raises it to 17 and the next token is
    // number 18. The maximum keeps a lower number from moving the counter back.
    if (std::string_view(token).starts_with(kPrefix))
        serial_ = std::max<std::uint64_t>(serial_, std::strtoull(token.c_str() + kPrefix.size(), nullptr, 10));
}

// The order is that of the map's keys as text, so number 10 comes before number 9; it is not the
// order of issue.
std::vector<std::string> FakeGoogle::refresh_tokens_of(const std::string& email) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [t, e] : refresh_)
        if (e == email) out.push_back(t);
    return out;
}

// Faults for one endpoint queue up and are used in the order they were injected; a later one waits
// until those before it are spent.
void FakeGoogle::inject(Endpoint endpoint, Fault fault, int times) {
    std::lock_guard lock(mutex_);
    faults_[endpoint].push_back({fault, times});
}
void FakeGoogle::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}
// Read when a request starts to wait; one already held keeps the delay it began with.
void FakeGoogle::set_slow_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    slow_delay_ = delay;
}
void FakeGoogle::release_slow() {
    {
        std::lock_guard lock(mutex_);
        // A counter and not a flag, so nothing has to be reset: a waiter that saw 4 goes on when
        // it reads 5, while a request arriving later sees 5 and waits for 6.
        ++slow_release_;
    }
    stop_cv_.notify_all();
}

std::vector<RecordedRequest> FakeGoogle::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}
std::vector<RecordedRequest> FakeGoogle::refusals() const {
    std::lock_guard lock(mutex_);
    return refused_;
}
// Compares the path without its query, and exactly.
std::size_t FakeGoogle::count(std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : log_) n += r.path == path;
    return n;
}
void FakeGoogle::clear_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
    refused_.clear();
}

void FakeGoogle::record(const httplib::Request& req) {
    RecordedRequest r = recorded(req);
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(r));
}

// Locks mutex_ itself, so it must be called without it. Where routes() has already recorded the
// request, it ends up in both logs.
void FakeGoogle::note_refusal(const httplib::Request& req, int status, std::string what) {
    RecordedRequest r = recorded(req);
    r.status = status;
    r.refusal = std::move(what);
    std::lock_guard lock(mutex_);
    refused_.push_back(std::move(r));
}

// With times = 2 the first call leaves 1, and the second brings it to 0 and removes the entry. A
// count of zero or below is not decremented, so that entry stays at the front until
// clear_faults().
std::optional<Fault> FakeGoogle::take_fault(Endpoint e) {
    std::lock_guard lock(mutex_);
    auto it = faults_.find(e);
    if (it == faults_.end() || it->second.empty()) return std::nullopt;
    Injected& f = it->second.front();
    // Copied out because the erase below leaves f dangling.
    Fault fault = f.fault;
    if (f.times > 0 && --f.times == 0) it->second.erase(it->second.begin());
    return fault;
}

// False means that the caller should still answer the request, true that res is already filled.
bool FakeGoogle::apply_fault(std::optional<Fault> f, httplib::Response& res) {
    if (!f) return false;
    switch (*f) {
    case Fault::Slow: {
        std::unique_lock lock(mutex_);
        // The release count at arrival; any later release_slow() makes it differ and ends the
        // wait. The wait gives up mutex_, so other requests are served meanwhile.
        const std::uint64_t release = slow_release_;
        stop_cv_.wait_for(lock, slow_delay_, [&] { return stopping_ || slow_release_ != release; });
        // Slow only delays: the handler then answers as usual, from the state as it is after the
        // wait.
        return false;
    }
    case Fault::ServerError:
        json_error(res, 503, "internal_failure", "Backend Error");
        return true;
    case Fault::Drop:
        // The head promises 1000 bytes, but the provider writes 5 and fails, so the client gets a
        // 200 whose body breaks off.
        res.status = 200;
        res.set_content_provider(
            1000, "application/json",
            [](std::size_t, std::size_t, httplib::DataSink& sink) {
                sink.write("{\"acc", 5);
                return false;  // abandons the connection mid-body
            });
        return true;
    case Fault::InvalidGrant:
        json_error(res, 400, "invalid_grant", "Token has been expired or revoked.");
        return true;
    }
    return false;
}

// Each OAuth route records the request first, so one that meets a fault is still in the log, and a
// slow one is there while it is held. The fault comes next and the real handler last.
void FakeGoogle::routes() {
    server_->Get("/o/oauth2/v2/auth", [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        if (apply_fault(take_fault(Endpoint::Authorize), res)) return;
        on_authorize(req, res);
    });
    server_->Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        if (apply_fault(take_fault(Endpoint::Token), res)) return;
        on_token(req, res);
    });
    server_->Get("/oauth2/v3/userinfo", [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        if (apply_fault(take_fault(Endpoint::Userinfo), res)) return;
        on_userinfo(req, res);
    });
    server_->Post("/revoke", [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        if (apply_fault(take_fault(Endpoint::Revoke), res)) return;
        on_revoke(req, res);
    });
    // cpp-httplib tries handlers in the order of registration, so these must come before the
    // catch-all at the end, which would otherwise answer for them.
    gmail_->mount(*server_);
    if (batch_handler_)
        for (const char* path : {"/batch", "/batch/gmail/v1"})
            server_->Post(path, [this](const httplib::Request& req, httplib::Response& res) {
                // Batch requests are logged here but take no injected fault.
                record(req);
                batch_handler_(req, res);
            });
    on_every_method(*server_, ".*", [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        note_refusal(req, 404, "no such path");
        res.status = 404;
        res.set_content("Not Found", "text/plain");
    });
}

// Every refusal is a plain page and not a redirect; only the user's denial goes back to the
// redirect address. mutex_ is taken after all checks, because refuse locks it through
// note_refusal(). options_ needs no lock, as nothing changes it after construction.
void FakeGoogle::on_authorize(const httplib::Request& req, httplib::Response& res) {
    // An absent parameter reads as an empty string, hence the has_param tests wherever a missing
    // one gets its own message.
    auto p = [&](const char* n) { return req.get_param_value(n); };
    auto refuse = [&](int status, const std::string& error, const std::string& detail) {
        note_refusal(req, status, error + ": " + detail);
        res.status = status;
        res.set_content("Error " + std::to_string(status) + ": " + error + "\n" + detail, "text/plain");
    };
    // Google's authorisation endpoint for an installed application: a known
    // client, the code flow with a PKCE S256 challenge, a loopback redirect,
    // known scopes; each parameter once.
    for (const auto& [name, value] : req.params)
        if (req.get_param_value_count(name.c_str()) > 1)
            return refuse(400, "invalid_request", "Parameter not allowed to be repeated: " + name);
    if (p("client_id") != options_.client_id) return refuse(401, "invalid_client", "The OAuth client was not found.");
    const std::string redirect = p("redirect_uri");
    if (!req.has_param("redirect_uri")) return refuse(400, "invalid_request", "Missing required parameter: redirect_uri");
    if (!is_loopback_redirect(redirect)) return refuse(400, "redirect_uri_mismatch", "redirect_uri: " + redirect);
    if (!req.has_param("response_type"))
        return refuse(400, "invalid_request", "Required parameter is missing: response_type");
    if (p("response_type") != "code")
        return refuse(400, "unsupported_response_type", "Invalid response_type: " + p("response_type"));
    const auto scopes = words(p("scope"));
    if (scopes.empty()) return refuse(400, "invalid_request", "Missing required parameter: scope");
    for (const auto& scope : scopes)
        if (!known_scope(scope)) return refuse(400, "invalid_scope", "Some requested scopes were invalid: " + scope);
    if (!req.has_param("code_challenge"))
        return refuse(400, "invalid_request", "Missing required parameter: code_challenge");
    // An absent method reads as empty and is refused here too.
    if (p("code_challenge_method") != "S256")
        return refuse(400, "invalid_request", "Invalid code_challenge_method: " + p("code_challenge_method"));
    if (!valid_challenge(p("code_challenge"))) return refuse(400, "invalid_request", "Invalid code_challenge");
    // Checked but not kept: whether the exchange returns a refresh token depends on
    // set_issue_refresh_token() alone.
    if (req.has_param("access_type") && p("access_type") != "offline" && p("access_type") != "online")
        return refuse(400, "invalid_request", "Invalid access_type: " + p("access_type"));
    if (req.has_param("prompt")) {
        // Several words may be combined, except that "none" must stand alone: "consent
        // select_account" passes and "none consent" does not.
        const auto prompts = words(p("prompt"));
        for (const auto& w : prompts)
            if ((w != "none" && w != "consent" && w != "select_account") || (w == "none" && prompts.size() > 1))
                return refuse(400, "invalid_request", "Invalid prompt: " + p("prompt"));
    }

    std::string location = redirect + "?";
    if (req.has_param("state")) location += "state=" + httplib::detail::encode_query_param(p("state")) + "&";
    {
        std::lock_guard lock(mutex_);
        if (deny_) {
            location += "error=access_denied";
        } else {
            std::string code = "4/fake-code-" + std::to_string(++serial_);
            // The challenge and redirect address are kept with the code because on_token()
            // compares them with what the exchange sends.
            codes_[code] = Code{signin_email_, p("code_challenge"), redirect};
            location += "code=" + httplib::detail::encode_query_param(code) +
                        "&scope=" + httplib::detail::encode_query_param(p("scope"));
        }
    }
    res.status = 302;
    res.set_header("Location", location);
}

// A Basic header takes precedence: when there is one, credentials in the form are not looked at,
// and a malformed header fails at once.
bool FakeGoogle::client_authenticated(const httplib::Request& req,
                                      const std::map<std::string, std::string>& form) const {
    std::string id, secret;
    bool have_secret = false;
    if (auto auth = req.get_header_value("Authorization"); auth.starts_with("Basic ")) {
        auto decoded = strict_b64_decode(auth.substr(6));
        if (!decoded) return false;
        auto colon = decoded->find(':');
        if (colon == std::string::npos) return false;
        // Split at the first colon before decoding, because OAuth form-encodes both halves: a
        // colon inside the id arrives as "%3A" and must not count as the separator.
        id = httplib::detail::decode_url(decoded->substr(0, colon), true);
        secret = httplib::detail::decode_url(decoded->substr(colon + 1), true);
        have_secret = true;
    } else {
        auto it = form.find("client_id");
        if (it == form.end()) return false;
        id = it->second;
        if (auto s = form.find("client_secret"); s != form.end()) {
            secret = s->second;
            have_secret = true;
        }
    }
    if (id != options_.client_id) return false;
    // A client registered without a secret may leave it out or send it empty, but sending any
    // other value fails.
    if (options_.client_secret.empty()) return !have_secret || secret.empty();
    return have_secret && secret == options_.client_secret;
}

// refresh and origin differ on purpose: refresh decides whether the answer carries a refresh
// token, while origin is stored so that on_revoke() can find the access token. A refresh grant
// without rotation passes no refresh but still names the origin.
std::string FakeGoogle::token_answer(const std::string& email, std::optional<std::string> refresh,
                                     const std::string& origin) {
    // Caller holds mutex_.
    std::string access = "ya29.fake-access-" + std::to_string(++serial_);
    access_[access] = Access{email, origin};
    nlohmann::json j = {{"access_token", access},
                        {"token_type", "Bearer"},
                        {"scope", "https://www.googleapis.com/auth/gmail.modify "
                                  "https://www.googleapis.com/auth/userinfo.email"}};
    if (expires_in_) j["expires_in"] = *expires_in_;
    if (refresh) j["refresh_token"] = *refresh;
    return j.dump();
}

// Malformed requests go through refuse and are noted in refusals(). Grants that fail on state call
// json_error() directly: they are not refusals in that sense, and mutex_ is held by then.
void FakeGoogle::on_token(const httplib::Request& req, httplib::Response& res) {
    auto refuse = [&](int status, const std::string& error, const std::string& description) {
        note_refusal(req, status, error + ": " + description);
        json_error(res, status, error, description);
    };
    // Tests for a prefix, so a "; charset=utf-8" after the type is accepted.
    if (req.get_header_value("Content-Type").find("application/x-www-form-urlencoded") != 0)
        return refuse(400, "invalid_request", "Invalid content type.");
    auto form = parse_form(req.body);
    if (!client_authenticated(req, form)) return refuse(401, "invalid_client", "The OAuth client was not found.");
    const std::string grant = form["grant_type"];
    const std::vector<std::string> needed =
        grant == "authorization_code" ? std::vector<std::string>{"code", "code_verifier", "redirect_uri"}
        : grant == "refresh_token"    ? std::vector<std::string>{"refresh_token"}
                                      : std::vector<std::string>{};
    if (needed.empty()) return refuse(400, "unsupported_grant_type", "Invalid grant_type: " + grant);
    // Indexing the form creates an empty entry for an absent field, so missing and empty are
    // refused alike.
    for (const auto& field : needed)
        if (form[field].empty()) return refuse(400, "invalid_request", "Missing required parameter: " + field);
    // Held to the end, as token_answer() requires, which makes looking up and spending a code one
    // step: two requests with the same code cannot both succeed. refuse must not be called from
    // here on, since it locks mutex_ too.
    std::lock_guard lock(mutex_);
    if (grant == "authorization_code") {
        auto it = codes_.find(form["code"]);
        if (it == codes_.end()) {
            json_error(res, 400, "invalid_grant", "Malformed auth code.");
            return;
        }
        // Copied because the erase comes before the checks; a wrong verifier or redirect address
        // therefore spends the code as well.
        Code code = it->second;
        codes_.erase(it);  // a code is good once
        const std::string& verifier = form["code_verifier"];
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
        // The digest always encodes to 43 characters, so a longer challenge, though on_authorize()
        // accepts up to 128, never matches.
        if (b64url(digest, sizeof digest) != code.challenge) {
            json_error(res, 400, "invalid_grant", "Invalid code verifier.");
            return;
        }
        if (form["redirect_uri"] != code.redirect_uri) {
            json_error(res, 400, "redirect_uri_mismatch", "Bad Request");
            return;
        }
        std::optional<std::string> refresh;
        if (issue_refresh_) {
            refresh = "1//fake-refresh-" + std::to_string(++serial_);
            refresh_[*refresh] = code.email;
        }
        res.set_content(token_answer(code.email, refresh, refresh.value_or("")), "application/json; charset=utf-8");
    } else if (grant == "refresh_token") {
        auto it = refresh_.find(form["refresh_token"]);
        if (it == refresh_.end()) {
            json_error(res, 400, "invalid_grant", "Token has been expired or revoked.");
            return;
        }
        std::string email = it->second;
        // Copied, since rotation erases the entry that the iterator points to.
        std::string origin = it->first;
        std::optional<std::string> renewed;
        if (rotate_refresh_) {
            refresh_.erase(it);
            renewed = "1//fake-refresh-" + std::to_string(++serial_);
            refresh_[*renewed] = email;
            // The access token is tied to the renewed token, so revoking that one ends it.
            origin = *renewed;
        }
        res.set_content(token_answer(email, renewed, origin), "application/json; charset=utf-8");
    }
}

void FakeGoogle::on_revoke(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Content-Type").find("application/x-www-form-urlencoded") != 0) {
        note_refusal(req, 400, "invalid_request: Invalid content type.");
        return json_error(res, 400, "invalid_request", "Invalid content type.");
    }
    auto form = parse_form(req.body);
    const std::string token = form["token"];
    if (token.empty()) {
        note_refusal(req, 400, "invalid_request: Missing required parameter: token");
        return json_error(res, 400, "invalid_request", "Missing required parameter: token");
    }
    std::lock_guard lock(mutex_);
    // Stays empty when the given token is an access token that was issued without a refresh token.
    std::string refresh;
    if (refresh_.count(token)) {
        refresh = token;
    } else if (auto a = access_.find(token); a != access_.end()) {
        refresh = a->second.refresh;
        // Erased here because the sweep below is skipped when there is no refresh token to follow.
        access_.erase(a);
    } else {
        // Unknown, expired or revoked before: a state, not a malformed request.
        return json_error(res, 400, "invalid_token", "Token expired or revoked");
    }
    // Without this test an empty value would match every access token issued without a refresh
    // token and end them all.
    if (!refresh.empty()) {
        refresh_.erase(refresh);
        std::erase_if(access_, [&](const auto& entry) { return entry.second.refresh == refresh; });
    }
    // Lists the token as the client sent it, even when an access token took its refresh token
    // along.
    revoked_.push_back(token);
    res.status = 200;
    res.set_content("{}", "application/json; charset=utf-8");
}

void FakeGoogle::on_userinfo(const httplib::Request& req, httplib::Response& res) {
    std::string auth = req.get_header_value("Authorization");
    std::lock_guard lock(mutex_);
    // A missing or different scheme takes the same path as an unknown token. The 401 is not noted
    // in refusals().
    auto it = auth.starts_with("Bearer ") ? access_.find(auth.substr(7)) : access_.end();
    if (it == access_.end()) {
        json_error(res, 401, "invalid_request", "Invalid Credentials");
        return;
    }
    // The replaced body is sent only after the token check, so it still needs a valid access
    // token.
    if (userinfo_body_) {
        res.set_content(*userinfo_body_, "application/json; charset=utf-8");
        return;
    }
    // The id is derived from the email, so an account keeps the same one throughout a run. A
    // remainder of 42 gives "100042".
    nlohmann::json j = {{"sub", "1000" + std::to_string(std::hash<std::string>{}(it->second.email) % 100000)},
                        {"email", it->second.email},
                        {"email_verified", true}};
    res.set_content(j.dump(), "application/json; charset=utf-8");
}

}  // namespace test::fake_google
