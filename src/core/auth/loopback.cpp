// The loopback redirect receiver: a listener on 127.0.0.1 that serves its
// connections side by side from one poll loop, reads one request head per
// connection within a short deadline, answers it and closes it.
#include "core/auth/loopback.h"
#include "core/auth/loopback_internal.h"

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
#include <vector>

#include "core/io_error.h"
#include "core/sentences.h"
#include "core/http/url.h"
#include "core/text.h"

namespace core::auth::loopback {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::size_t kMaxDrain = 64 * 1024;
// A connection has this long to send its request head (a browser sends it at
// once); an idle one is dropped then, and never holds up another.
constexpr auto kHeadDeadline = 2s;
// Connections held at once; a new one beyond them drops the oldest.
constexpr std::size_t kMaxConnections = 64;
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
    std::size_t body_bytes = 0;  // body bytes already read with the head
};

// The head in `buf` once it is complete; `malformed` tells a garbled head apart.
std::optional<Head> parse_head(std::string_view buf, bool& malformed) {
    std::size_t end = buf.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        malformed = buf.size() > kMaxHead;
        return std::nullopt;
    }
    Head h;
    std::string_view head = buf.substr(0, end);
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
    h.body_bytes = buf.size() - end - 4;
    return h;
}

// One accepted connection: its head is read, then a small body is read (and
// dropped) so that closing the socket does not reset the connection before
// the browser has read the answer.
struct Connection {
    std::unique_ptr<Fd> fd;
    core::SteadyTime until;
    std::string buf;
    std::optional<Head> head;

    bool body_read() const { return head && head->body_bytes >= std::min(head->content_length, kMaxDrain); }
};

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
    return fail(AuthError::provider(sentence(Sentence::AuthDenied)));
}

}  // namespace

std::string HttpAnswer::serialize() const {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

namespace {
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
}  // namespace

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

namespace {

// One wait for the callback. Each turn answers a request that is ready, or
// else drops the connections that sent no head in time, polls, reads what
// came and accepts a new connection.
class CallbackWait {
public:
    using Outcome = std::expected<std::string, AuthError>;

    CallbackWait(int listener, const Clock& clock, std::string_view expected_state, core::SteadyTime deadline)
        : listener_(listener), clock_(clock), expected_state_(expected_state), deadline_(deadline) {}

    Outcome run() {
        for (;;) {
            const auto now = clock_.steady_now();
            if (now >= deadline_) return std::unexpected(AuthError::timeout());
            if (auto ready = take_ready(now)) {
                if (auto outcome = answer(std::move(*ready))) return std::move(*outcome);
                continue;
            }
            drop_silent(now);
            const auto came = poll(now);
            if (!came) return std::unexpected(came.error());
            if (!*came) continue;
            read_connections();
            if (auto accepted = accept_new(); !accepted) return std::unexpected(accepted.error());
        }
    }

private:
    // A request whose head came in time is answered, its body read or not.
    std::optional<Connection> take_ready(core::SteadyTime now) {
        for (auto it = conns_.begin(); it != conns_.end(); ++it) {
            if (!it->body_read() && !(it->head && now >= it->until)) continue;
            Connection c = std::move(*it);
            conns_.erase(it);
            return c;
        }
        return std::nullopt;
    }

    // The outcome when the request was the callback (or could not be read).
    std::optional<Outcome> answer(Connection c) {
        const int fd = c.fd->fd;
        auto url = http::Url::parse("http://127.0.0.1" + c.head->target);
        if (!url) return std::unexpected(AuthError(url.error()));
        if (url->path() != "/callback") {
            send_all(fd, plain_not_found());
            return std::nullopt;
        }
        if (c.head->method != "GET") {
            send_all(fd, html_response(sentence(Sentence::AuthFailedPage), 405).serialize());
            return std::nullopt;
        }
        Decision d = decide(query_pairs(url->query()), expected_state_);
        const Sentence page = d.status == 200 ? Sentence::AuthReceivedPage : Sentence::AuthFailedPage;
        send_all(fd, html_response(sentence(page), d.status).serialize());
        return std::move(d.outcome);
    }

    // A connection that sent no head in time is dropped.
    void drop_silent(core::SteadyTime now) {
        std::erase_if(conns_, [&](const Connection& c) { return !c.head && now >= c.until; });
    }

    // Waits a slice for the listener and the connections; false when
    // nothing came (or a signal came first).
    std::expected<bool, AuthError> poll(core::SteadyTime now) {
        polled_.assign(1, pollfd{listener_, POLLIN, 0});
        for (const auto& c : conns_) polled_.push_back(pollfd{c.fd->fd, POLLIN, 0});
        const int r = ::poll(polled_.data(), polled_.size(), poll_ms(deadline_, now));
        if (r < 0) {
            if (errno == EINTR) return false;
            return std::unexpected(AuthError(IoError::from_errno(errno)));
        }
        if (r == 0) return false;
        if (polled_[0].revents & (POLLERR | POLLNVAL)) return std::unexpected(AuthError(IoError::from_errno(EBADF)));
        return true;
    }

    // Reads what each connection has sent; those that close or fail go.
    void read_connections() {
        std::vector<bool> gone(conns_.size(), false);
        for (std::size_t i = 0; i < conns_.size(); ++i)
            if (polled_[i + 1].revents) gone[i] = !read_from(conns_[i]);
        for (std::size_t i = conns_.size(); i-- > 0;)
            if (gone[i]) conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(i));
    }

    // False when the connection is done with: closed before its head, or
    // sent a garbled head (answered 400).
    static bool read_from(Connection& c) {
        char tmp[4096];
        const ssize_t n = ::recv(c.fd->fd, tmp, sizeof tmp, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) {
            // A closed connection with a whole head still gets its answer.
            if (!c.head) return false;
            c.head->content_length = 0;
            return true;
        }
        if (c.head) {
            c.head->body_bytes += static_cast<std::size_t>(n);
            return true;
        }
        c.buf.append(tmp, static_cast<std::size_t>(n));
        bool malformed = false;
        c.head = parse_head(c.buf, malformed);
        if (c.head) c.buf.clear();
        if (!malformed) return true;
        HttpAnswer bad{400, {{"Content-Type", "text/plain; charset=utf-8"}}, "bad request"};
        send_all(c.fd->fd, bad.serialize());
        return false;
    }

    // A new connection when the listener has one; beyond the limit the
    // oldest goes.
    std::expected<void, AuthError> accept_new() {
        if (!(polled_[0].revents & POLLIN)) return {};
        const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EPROTO) return {};
            return std::unexpected(AuthError(IoError::from_errno(errno)));
        }
        if (conns_.size() == kMaxConnections) conns_.erase(conns_.begin());
        conns_.push_back(
            Connection{std::make_unique<Fd>(c), std::min(deadline_, clock_.steady_now() + kHeadDeadline), {}, {}});
        return {};
    }

    const int listener_;
    const Clock& clock_;
    const std::string_view expected_state_;
    const core::SteadyTime deadline_;
    std::vector<Connection> conns_;
    std::vector<pollfd> polled_;
};

}  // namespace

[[nodiscard]] std::expected<std::string, AuthError> LoopbackServer::wait_for_code(std::string_view expected_state,
                                                                    std::chrono::milliseconds timeout) {
    return CallbackWait(fd_, *clock_, expected_state, clock_->steady_now() + timeout).run();
}

}  // namespace core::auth::loopback
