// The loopback redirect receiver: a blocking listener on 127.0.0.1 that
// reads one request head per connection, answers it and closes it.
#include "core/auth/loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <curl/curl.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "core/io_error.h"
#include "core/http/url.h"
#include "core/text.h"

namespace core::auth::loopback {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::size_t kMaxDrain = 64 * 1024;
// One connection may hold the receiver this long before it is dropped.
constexpr auto kPerConnection = 10s;
// Sockets are polled in slices so that the injected clock decides deadlines.
constexpr auto kSlice = 50ms;

const char* reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Status";
    }
}

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the browser went away; nothing to do about it
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

int poll_ms(core::SteadyTime until, core::SteadyTime now) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    return static_cast<int>(std::clamp<std::chrono::milliseconds>(left, 0ms, kSlice).count());
}

struct Head {
    std::string method;
    std::string target;
    std::size_t content_length = 0;
    std::string rest;  // body bytes already read
};

// Reads a request head until `until`; none when the peer sends no complete,
// well-formed head in time. `malformed` tells a garbled head apart.
std::optional<Head> read_head(int fd, const Clock& clock, core::SteadyTime until, bool& malformed) {
    std::string buf;
    char tmp[4096];
    std::size_t end = std::string::npos;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > kMaxHead) {
            malformed = true;
            return std::nullopt;
        }
        auto now = clock.steady_now();
        if (now >= until) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, poll_ms(until, now));
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (r <= 0) continue;
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        buf.append(tmp, static_cast<std::size_t>(n));
    }
    Head h;
    std::string_view head(buf.data(), end);
    auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || sp1 == 0 || sp2 == sp1 + 1 || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
        malformed = true;
        return std::nullopt;
    }
    h.method = std::string(line.substr(0, sp1));
    h.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    // Content-Length only matters for draining a body before the answer.
    std::string_view fields = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
    while (!fields.empty()) {
        auto e = fields.find("\r\n");
        std::string_view f = fields.substr(0, e);
        fields = e == std::string_view::npos ? "" : fields.substr(e + 2);
        auto colon = f.find(':');
        if (colon == std::string_view::npos) continue;
        if (!core::text::iequals_ascii(f.substr(0, colon), "content-length")) continue;
        const std::string_view v = core::text::trim_ascii(f.substr(colon + 1), " \t");
        std::from_chars(v.data(), v.data() + v.size(), h.content_length);
    }
    h.rest = buf.substr(end + 4);
    return h;
}

// Reads (and drops) a small request body so that closing the socket does not
// reset the connection before the browser has read the answer.
void drain_body(int fd, const Clock& clock, core::SteadyTime until, std::size_t have, std::size_t want) {
    want = std::min(want, kMaxDrain);
    char tmp[4096];
    while (have < want) {
        auto now = clock.steady_now();
        if (now >= until) return;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, poll_ms(until, now));
        if (r < 0 && errno != EINTR) return;
        if (r <= 0) continue;
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return;
        have += static_cast<std::size_t>(n);
    }
}

std::string plain_not_found() {
    HttpAnswer a;
    a.status = 404;
    a.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    a.body = "not found";
    return a.serialize();
}

std::string lossy_utf8(std::string_view bytes) {
    gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string form_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return lossy_utf8(out);
}

// The outcome of a GET on "/callback", with the page and status it gets.
struct Decision {
    std::expected<std::string, AuthError> outcome;
    int status;
};

Decision decide(const std::vector<std::pair<std::string, std::string>>& query, std::string_view expected_state) {
    auto fail = [](AuthError e) { return Decision{std::unexpected(std::move(e)), 400}; };
    auto state = callback_result(query, "state");
    if (!state) return fail(state.error());
    if (!*state || **state != expected_state) return fail(AuthError::csrf());
    auto error = callback_result(query, "error");
    if (!error) return fail(error.error());
    auto code = callback_result(query, "code");
    if (!code) return fail(code.error());
    if (*code && !(*code)->empty() && !*error) return Decision{std::move(**code), 200};
    if (*code) return fail(AuthError::oauth("callback missing or conflicting result"));
    if (!*error) return fail(AuthError::oauth("callback missing or conflicting result"));
    if (**error == "access_denied") return fail(AuthError::cancelled());
    return fail(AuthError::provider("認証が拒否されました"));
}

}  // namespace

std::string HttpAnswer::serialize() const {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

HttpAnswer html_response(std::string_view page, int status) {
    HttpAnswer a;
    a.status = status;
    a.headers = {
        {"Content-Type", "text/html; charset=utf-8"},
        {"Cache-Control", "no-store"},
        {"Referrer-Policy", "no-referrer"},
        {"Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'; base-uri 'none'"},
    };
    a.body = std::string(page);
    return a;
}

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        std::string_view name = piece.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? "" : piece.substr(eq + 1);
        out.emplace_back(form_decode(name), form_decode(value));
    }
    return out;
}

[[nodiscard]] std::expected<std::optional<std::string>, AuthError> callback_result(
    const std::vector<std::pair<std::string, std::string>>& query, std::string_view name) {
    std::optional<std::string> found;
    for (const auto& [k, v] : query) {
        if (k != name) continue;
        if (found) return std::unexpected(AuthError::oauth("callback has duplicate parameters"));
        found = v;
    }
    return found;
}

LoopbackServer::LoopbackServer(int fd, std::uint16_t port, const Clock& clock)
    : redirect_uri_("http://127.0.0.1:" + std::to_string(port) + "/callback"), fd_(fd), port_(port), clock_(&clock) {}

LoopbackServer::LoopbackServer(LoopbackServer&& o) noexcept
    : redirect_uri_(std::move(o.redirect_uri_)), fd_(std::exchange(o.fd_, -1)), port_(o.port_), clock_(o.clock_) {}

LoopbackServer& LoopbackServer::operator=(LoopbackServer&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        redirect_uri_ = std::move(o.redirect_uri_);
        fd_ = std::exchange(o.fd_, -1);
        port_ = o.port_;
        clock_ = o.clock_;
    }
    return *this;
}

LoopbackServer::~LoopbackServer() {
    if (fd_ >= 0) ::close(fd_);
}

[[nodiscard]] std::expected<LoopbackServer, AuthError> LoopbackServer::bind(const Clock& clock) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(AuthError::oauth(IoError::from_errno(errno).text()));
    Fd guard(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
        return std::unexpected(AuthError::oauth(IoError::from_errno(errno).text()));
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
        return std::unexpected(AuthError::oauth(IoError::from_errno(errno).text()));
    if (local.ss_family != AF_INET) return std::unexpected(AuthError::oauth("loopback has no tcp address"));
    auto port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    guard.fd = -1;
    return LoopbackServer(fd, port, clock);
}

[[nodiscard]] std::expected<std::string, AuthError> LoopbackServer::wait_for_code(std::string_view expected_state,
                                                                    std::chrono::milliseconds timeout) {
    const Clock& clock = *clock_;
    const auto deadline = clock.steady_now() + timeout;
    for (;;) {
        auto now = clock.steady_now();
        if (now >= deadline) return std::unexpected(AuthError::timeout());
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, poll_ms(deadline, now));
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(AuthError(IoError::from_errno(errno)));
        }
        if (r == 0) continue;
        if (p.revents & (POLLERR | POLLNVAL)) return std::unexpected(AuthError(IoError::from_errno(EBADF)));
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EPROTO) continue;
            return std::unexpected(AuthError(IoError::from_errno(errno)));
        }
        Fd conn(c);
        const auto until = std::min(deadline, clock.steady_now() + kPerConnection);
        bool malformed = false;
        auto head = read_head(c, clock, until, malformed);
        if (!head) {
            if (malformed) {
                HttpAnswer bad{400, {{"Content-Type", "text/plain; charset=utf-8"}}, "bad request"};
                send_all(c, bad.serialize());
            }
            continue;
        }
        drain_body(c, clock, until, head->rest.size(), head->content_length);

        auto url = http::Url::parse("http://127.0.0.1" + head->target);
        if (!url) return std::unexpected(AuthError(url.error()));
        if (url->path() != "/callback") {
            send_all(c, plain_not_found());
            continue;
        }
        if (head->method != "GET") {
            send_all(c, html_response(kFailurePage, 405).serialize());
            continue;
        }
        Decision d = decide(query_pairs(url->query()), expected_state);
        send_all(c, html_response(d.status == 200 ? kSuccessPage : kFailurePage, d.status).serialize());
        return std::move(d.outcome);
    }
}

}  // namespace core::auth::loopback
