// Routes and account model of the fake Google service.
#include "fake_google/server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>
#include <strings.h>

namespace test::fake_google {

namespace {

std::string b64url(const unsigned char* data, std::size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    out.resize(static_cast<std::size_t>(len));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

std::optional<std::string> b64_decode(std::string_view in) {
    if (in.size() % 4 != 0) return std::nullopt;
    std::string out(in.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    if (n < 0) return std::nullopt;
    std::size_t pad = 0;
    for (auto it = in.rbegin(); it != in.rend() && *it == '='; ++it) ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

std::map<std::string, std::string> parse_form(const std::string& text) {
    httplib::Params params;
    httplib::detail::parse_query_text(text, params);
    return {params.begin(), params.end()};
}

void json_error(httplib::Response& res, int status, std::string_view error, std::string_view description) {
    res.status = status;
    res.set_content(nlohmann::json{{"error", error}, {"error_description", description}}.dump(), "application/json");
}

bool is_loopback_redirect(const std::string& uri) {
    return uri.starts_with("http://127.0.0.1:") || uri.starts_with("http://localhost:") ||
           uri.starts_with("http://[::1]:");
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    return std::nullopt;
}

std::map<std::string, std::string> RecordedRequest::form() const { return parse_form(body); }

FakeGoogle::FakeGoogle() : FakeGoogle(Options{}) {}
FakeGoogle::FakeGoogle(Options options)
    : options_(std::move(options)),
      gmail_(std::make_unique<FakeGmail>([this](const std::string& t) { return account_of_access_token(t); })) {}

std::optional<std::string> FakeGoogle::account_of_access_token(const std::string& token) const {
    std::lock_guard lock(mutex_);
    auto it = access_.find(token);
    if (it == access_.end()) return std::nullopt;
    return it->second.email;
}

FakeGoogle::~FakeGoogle() { stop(); }

bool FakeGoogle::start() {
    server_ = std::make_unique<httplib::Server>();
    server_->set_keep_alive_timeout(1);
    server_->set_keep_alive_max_count(100);
    routes();
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 2000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return server_->is_running();
}

void FakeGoogle::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    gmail_->stop();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeGoogle::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

core::auth::AuthConfig FakeGoogle::auth_config() const {
    auto c = core::auth::AuthConfig::google(options_.client_id, options_.client_secret);
    c.auth_url = base_url() + "/o/oauth2/v2/auth";
    c.token_url = base_url() + "/token";
    c.userinfo_url = base_url() + "/oauth2/v3/userinfo";
    return c;
}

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
std::string FakeGoogle::issue_refresh_token(const std::string& email) {
    std::lock_guard lock(mutex_);
    std::string token = "1//fake-refresh-" + std::to_string(++serial_);
    refresh_[token] = email;
    return token;
}
void FakeGoogle::revoke_refresh_token(const std::string& token) {
    std::lock_guard lock(mutex_);
    refresh_.erase(token);
}
std::vector<std::string> FakeGoogle::refresh_tokens_of(const std::string& email) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [t, e] : refresh_)
        if (e == email) out.push_back(t);
    return out;
}

void FakeGoogle::inject(Endpoint endpoint, Fault fault, int times) {
    std::lock_guard lock(mutex_);
    faults_[endpoint].push_back({fault, times});
}
void FakeGoogle::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}
void FakeGoogle::set_slow_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    slow_delay_ = delay;
}

std::vector<RecordedRequest> FakeGoogle::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}
std::size_t FakeGoogle::count(std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : log_) n += r.path == path;
    return n;
}
void FakeGoogle::clear_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

void FakeGoogle::record(const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = req.body;
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(r));
}

std::optional<Fault> FakeGoogle::take_fault(Endpoint e) {
    std::lock_guard lock(mutex_);
    auto it = faults_.find(e);
    if (it == faults_.end() || it->second.empty()) return std::nullopt;
    Injected& f = it->second.front();
    Fault fault = f.fault;
    if (f.times > 0 && --f.times == 0) it->second.erase(it->second.begin());
    return fault;
}

bool FakeGoogle::apply_fault(std::optional<Fault> f, httplib::Response& res) {
    if (!f) return false;
    switch (*f) {
    case Fault::Slow: {
        std::unique_lock lock(mutex_);
        stop_cv_.wait_for(lock, slow_delay_, [this] { return stopping_; });
        return false;
    }
    case Fault::ServerError:
        json_error(res, 503, "internal_failure", "Backend Error");
        return true;
    case Fault::Drop:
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
    gmail_->mount(*server_);
    auto not_found = [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        res.status = 404;
        res.set_content("Not Found", "text/plain");
    };
    server_->Get(".*", not_found);
    server_->Post(".*", not_found);
    server_->Put(".*", not_found);
    server_->Delete(".*", not_found);
}

void FakeGoogle::on_authorize(const httplib::Request& req, httplib::Response& res) {
    auto p = [&](const char* n) { return req.get_param_value(n); };
    const std::string redirect = p("redirect_uri");
    if (p("response_type") != "code" || p("client_id") != options_.client_id || !is_loopback_redirect(redirect) ||
        p("code_challenge_method") != "S256" || p("code_challenge").size() != 43 || p("state").empty()) {
        res.status = 400;
        res.set_content("Error 400: invalid_request", "text/plain");
        return;
    }
    std::string location = redirect + "?state=" + httplib::detail::encode_query_param(p("state"));
    {
        std::lock_guard lock(mutex_);
        if (deny_) {
            location += "&error=access_denied";
        } else {
            std::string code = "4/fake-code-" + std::to_string(++serial_);
            codes_[code] = Code{signin_email_, p("code_challenge"), redirect};
            location += "&code=" + httplib::detail::encode_query_param(code) +
                        "&scope=" + httplib::detail::encode_query_param(p("scope"));
        }
    }
    res.status = 302;
    res.set_header("Location", location);
}

bool FakeGoogle::client_authenticated(const httplib::Request& req,
                                      const std::map<std::string, std::string>& form) const {
    std::string id, secret;
    bool have_secret = false;
    if (auto auth = req.get_header_value("Authorization"); auth.starts_with("Basic ")) {
        auto decoded = b64_decode(auth.substr(6));
        if (!decoded) return false;
        auto colon = decoded->find(':');
        if (colon == std::string::npos) return false;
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
    if (options_.client_secret.empty()) return !have_secret || secret.empty();
    return have_secret && secret == options_.client_secret;
}

std::string FakeGoogle::token_answer(const std::string& email, std::optional<std::string> refresh) {
    // Caller holds mutex_.
    std::string access = "ya29.fake-access-" + std::to_string(++serial_);
    access_[access] = Access{email};
    nlohmann::json j = {{"access_token", access},
                        {"token_type", "Bearer"},
                        {"scope", "https://www.googleapis.com/auth/gmail.modify "
                                  "https://www.googleapis.com/auth/userinfo.email"}};
    if (expires_in_) j["expires_in"] = *expires_in_;
    if (refresh) j["refresh_token"] = *refresh;
    return j.dump();
}

void FakeGoogle::on_token(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Content-Type").find("application/x-www-form-urlencoded") != 0) {
        json_error(res, 400, "invalid_request", "Invalid content type.");
        return;
    }
    auto form = parse_form(req.body);
    if (!client_authenticated(req, form)) {
        json_error(res, 401, "invalid_client", "The OAuth client was not found.");
        return;
    }
    const std::string grant = form["grant_type"];
    std::lock_guard lock(mutex_);
    if (grant == "authorization_code") {
        auto it = codes_.find(form["code"]);
        if (it == codes_.end()) {
            json_error(res, 400, "invalid_grant", "Malformed auth code.");
            return;
        }
        Code code = it->second;
        codes_.erase(it);  // a code is good once
        const std::string& verifier = form["code_verifier"];
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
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
        res.set_content(token_answer(code.email, refresh), "application/json; charset=utf-8");
    } else if (grant == "refresh_token") {
        auto it = refresh_.find(form["refresh_token"]);
        if (it == refresh_.end()) {
            json_error(res, 400, "invalid_grant", "Token has been expired or revoked.");
            return;
        }
        std::string email = it->second;
        std::optional<std::string> renewed;
        if (rotate_refresh_) {
            refresh_.erase(it);
            renewed = "1//fake-refresh-" + std::to_string(++serial_);
            refresh_[*renewed] = email;
        }
        res.set_content(token_answer(email, renewed), "application/json; charset=utf-8");
    } else {
        json_error(res, 400, "unsupported_grant_type", "Invalid grant_type: " + grant);
    }
}

void FakeGoogle::on_userinfo(const httplib::Request& req, httplib::Response& res) {
    std::string auth = req.get_header_value("Authorization");
    std::lock_guard lock(mutex_);
    auto it = auth.starts_with("Bearer ") ? access_.find(auth.substr(7)) : access_.end();
    if (it == access_.end()) {
        json_error(res, 401, "invalid_request", "Invalid Credentials");
        return;
    }
    if (userinfo_body_) {
        res.set_content(*userinfo_body_, "application/json; charset=utf-8");
        return;
    }
    nlohmann::json j = {{"sub", "1000" + std::to_string(std::hash<std::string>{}(it->second.email) % 100000)},
                        {"email", it->second.email},
                        {"email_verified", true}};
    res.set_content(j.dump(), "application/json; charset=utf-8");
}

}  // namespace test::fake_google
