// The loopback receiver's decision table, its pages and its time-out, with a
// real socket client on 127.0.0.1.
#include "commands/sentences.h"
#include "core/auth/loopback.h"
#include "core/auth/loopback_internal.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/loopback_socket.h"

namespace {

using namespace std::chrono_literals;
using core::auth::AuthError;
using core::auth::loopback::LoopbackServer;
using Kind = AuthError::Kind;

// Sends raw request bytes and returns the whole answer (the server closes).
std::string raw_request(int port, const std::string& bytes) {
    int fd = test::connect_loopback(port);
    if (fd < 0) return {};
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

struct Outcome {
    std::expected<std::string, AuthError> result;
    std::vector<std::string> answers;
};

// Runs a wait for state "st" while `requests` are sent one after another.
Outcome serve(const std::vector<std::string>& raw) {
    // Binding comes before the wait, so the port is known here and this thread can send requests
    // while another one waits.
    auto server = LoopbackServer::bind();
    EXPECT_TRUE(server.has_value());
    const int port = server->port();
    // The lambda uses `server` by reference; `fut.get()` below returns before `server` goes out of
    // scope.
    auto fut = std::async(std::launch::async, [&] { return server->wait_for_code("st", 90s); });
    // A placeholder error, overwritten by `fut.get()`. A default-made expected would hold an empty
    // string and look like a success.
    Outcome o{std::unexpected(AuthError::timeout()), {}};
    // `raw_request` reads until the server closes, so the requests go out strictly in turn and
    // `answers[i]` belongs to `raw[i]`. If none of them ends the wait, `fut.get()` blocks until
    // the 90 s have run out.
    for (const auto& r : raw) o.answers.push_back(raw_request(port, r));
    o.result = fut.get();
    return o;
}

// The target goes into the request line as it is, without encoding, so a test can send escapes, a
// wrong path or something that is no path at all.
std::string req(const std::string& target, const std::string& method = "GET") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
}

TEST(Loopback, RedirectUriNamesLoopbackAndPort) {
    auto server = LoopbackServer::bind();
    ASSERT_TRUE(server.has_value());
    EXPECT_NE(server->port(), 0);
    EXPECT_EQ(server->redirect_uri(), "http://127.0.0.1:" + std::to_string(server->port()) + "/callback");
}

// A callback ends the wait whatever its outcome, so each row gets a server of its own through
// `serve`.
TEST(Loopback, DecisionTable) {
    struct Case {
        std::string query;
        // An empty optional marks a row that must fail; the loop below branches on it.
        std::optional<std::string> code = {};  // success
        Kind kind = Kind::OAuth;
        // Compared only when not empty: the Csrf and Cancelled rows check the kind alone.
        std::string detail = {};
    };
    const std::string conflict = "callback missing or conflicting result";
    const std::string dup = "callback has duplicate parameters";
    // The second row pins the decoding: "a%2Fb+c" becomes "a/b c" and "s%74" becomes "st", so
    // names are compared after decoding. The state is matched by case and outranks the provider's
    // error: "state=bad" with access_denied is Csrf, not Cancelled. A "code=" beside an error is a
    // conflict even though it is empty, and repeated parameters are refused even when both values
    // are equal.
    const std::vector<Case> cases = {
        {"state=st&code=abc", "abc"},
        {"code=a%2Fb+c&state=s%74&scope=x", "a/b c"},
        {"state=bad&code=abc", {}, Kind::Csrf},
        {"code=abc", {}, Kind::Csrf},
        {"state=ST&code=abc", {}, Kind::Csrf},
        {"state=st&error=access_denied", {}, Kind::Cancelled},
        {"state=bad&error=access_denied", {}, Kind::Csrf},
        {"state=st&error=access_denied&code=", {}, Kind::OAuth, conflict},
        {"state=st&error=server_error&code=abc", {}, Kind::OAuth, conflict},
        {"state=st&code=", {}, Kind::OAuth, conflict},
        {"state=st", {}, Kind::OAuth, conflict},
        {"state=st&error=server_error", {}, Kind::Provider, "認証が拒否されました"},
        {"state=st&state=st&code=a", {}, Kind::OAuth, dup},
        {"state=st&code=a&code=b", {}, Kind::OAuth, dup},
        {"state=st&error=x&error=y", {}, Kind::OAuth, dup},
    };
    for (const auto& c : cases) {
        auto o = serve({req("/callback?" + c.query)});
        ASSERT_EQ(o.answers.size(), 1u);
        const std::string& answer = o.answers[0];
        if (c.code) {
            // The streamed message is evaluated only when the assertion fails, so `error()` is not
            // called on a result that holds a value.
            ASSERT_TRUE(o.result.has_value()) << c.query << ": " << o.result.error().text();
            EXPECT_EQ(*o.result, *c.code);
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
            EXPECT_NE(answer.find(commands::sentences::auth::kSuccessPage), std::string::npos);
        } else {
            ASSERT_FALSE(o.result.has_value()) << c.query;
            EXPECT_EQ(o.result.error().kind(), c.kind) << c.query;
            if (!c.detail.empty()) {
                EXPECT_EQ(o.result.error().detail(), c.detail) << c.query;
            }
            // The browser gets the same 400 page for every failing row; what went wrong is told
            // only to the caller, through the error.
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << c.query;
            EXPECT_NE(answer.find(commands::sentences::auth::kFailurePage), std::string::npos);
        }
    }
}

TEST(Loopback, PagesCarryTheSecurityHeaders) {
    auto o = serve({req("/callback?state=st&code=c")});
    const std::string& a = o.answers[0];
    EXPECT_NE(a.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(a.find("Cache-Control: no-store\r\n"), std::string::npos);
    EXPECT_NE(a.find("Referrer-Policy: no-referrer\r\n"), std::string::npos);
    EXPECT_NE(a.find("Content-Security-Policy: default-src 'none'; frame-ancestors 'none'; base-uri 'none'\r\n"),
              std::string::npos);
    EXPECT_EQ(std::count(commands::sentences::auth::kSuccessPage.begin(), commands::sentences::auth::kSuccessPage.end(), '\n'), 4);
}

// Five requests share one wait. Had the trailing slash or the POST been accepted as a callback,
// the result would be "x" instead of "good".
TEST(Loopback, OtherPathsAndMethodsDoNotEndTheWait) {
    auto o = serve({req("/favicon.ico"), req("/callback/?state=st&code=x"), req("/callback?state=st&code=x", "POST"),
                    "garbage\r\n\r\n", req("/callback?state=st&code=good")});
    ASSERT_TRUE(o.result.has_value());
    EXPECT_EQ(*o.result, "good");
    EXPECT_TRUE(o.answers[0].starts_with("HTTP/1.1 404"));
    // The text follows the blank line directly and ends the answer, so the 404 body is exactly
    // "not found". It is not one of the HTML pages and carries no content policy.
    EXPECT_TRUE(o.answers[0].ends_with("\r\n\r\nnot found"));
    EXPECT_EQ(o.answers[0].find("Content-Security-Policy"), std::string::npos);
    EXPECT_TRUE(o.answers[1].starts_with("HTTP/1.1 404"));
    EXPECT_TRUE(o.answers[2].starts_with("HTTP/1.1 405"));
    // Unlike the 404, a wrong method on the right path is answered with the failure page.
    EXPECT_NE(o.answers[2].find(commands::sentences::auth::kFailurePage), std::string::npos);
    EXPECT_TRUE(o.answers[3].starts_with("HTTP/1.1 400"));
}

TEST(Loopback, TargetThatIsNoUrlEndsTheWait) {
    // 99999 is above 65535, the highest port, so this target cannot be read as part of a URL.
    auto o = serve({req(":99999/callback?state=st&code=x")});
    ASSERT_FALSE(o.result.has_value());
    EXPECT_EQ(o.result.error().kind(), Kind::Url);
    EXPECT_TRUE(o.answers[0].empty());  // no page of its own
}

TEST(Loopback, NoRequestTimesOut) {
    test::FakeClock clock;
    auto server = LoopbackServer::bind(clock);
    ASSERT_TRUE(server.has_value());
    std::atomic<bool> done{false};
    // Starts as a success, so the checks at the end can pass only if the thread stored an error.
    std::expected<std::string, AuthError> result = std::string();
    std::thread t([&] {
        result = server->wait_for_code("st", 300s);
        done = true;
    });
    // The clock moves in steps until the thread reports back. One jump of 300 s could come before
    // the wait has read its start time, and the deadline would then lie beyond it for good.
    while (!done) {
        clock.advance(10s);
        std::this_thread::sleep_for(1ms);
    }
    // `result` is no atomic; it is read only after the join.
    t.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Kind::Timeout);
}

TEST(Loopback, CallbackResultReportsDuplicates) {
    using core::auth::loopback::callback_result;
    using core::auth::loopback::query_pairs;
    EXPECT_EQ(callback_result(query_pairs("a=1&b=2"), "b").value(), "2");
    // An empty piece between two "&" is passed over, and a name without "=" has the empty string
    // as its value, which differs from the absent name below.
    EXPECT_EQ(callback_result(query_pairs("a=1&&b"), "b").value(), "");
    EXPECT_EQ(callback_result(query_pairs("a=1"), "c").value(), std::nullopt);
    // The repeated name is an error although both values agree.
    EXPECT_FALSE(callback_result(query_pairs("c=1&c=1"), "c").has_value());
}

// ---- connections side by side ------------------------------------------------

int connect_to(int port) {
    int fd = test::connect_loopback(port);
    // EXPECT, because a function that returns a value cannot use ASSERT; a failed connect is
    // recorded and the bad descriptor is still returned.
    EXPECT_GE(fd, 0);
    return fd;
}

void send_text(int fd, std::string_view s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// Everything until the server closes (or the safety net passes).
std::string read_all(int fd) {
    // Leaves the descriptor open for the caller to close, unlike `raw_request`.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// True when the connection is open and nothing waits to be read. A closed peer makes `recv` return
// 0, and waiting data makes it return 1; both give false.
bool still_open(int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The wait on a clock that only the test moves, so no connection's deadline
// passes unless the test says so.
struct FrozenWait {
    // Declared before the server that is bound to it, so it is destroyed after it.
    test::FakeClock clock;
    std::optional<LoopbackServer> server;
    std::expected<std::string, AuthError> result = std::unexpected(AuthError::timeout());
    std::atomic<bool> done{false};
    std::thread thread;

    // The thread starts in the body, when all members exist. It keeps `this`, so the object must
    // stay where it is until the join.
    FrozenWait() {
        auto s = LoopbackServer::bind(clock);
        EXPECT_TRUE(s.has_value());
        server.emplace(std::move(*s));
        thread = std::thread([this] {
            result = server->wait_for_code("st", 300s);
            done = true;
        });
    }
    // Whether the wait ended by itself (within a generous real-time bound).
    bool ended() {
        return test::eventually([&] { return done.load(); });
    }
    ~FrozenWait() {
        // Ends a wait that a failed test left running.
        while (!done) {
            // Repeated, because the wait may start only after the first step. The join is needed:
            // destroying a joinable thread terminates the program.
            clock.advance(300s);
            std::this_thread::sleep_for(1ms);
        }
        thread.join();
    }
    int port() const { return server->port(); }
};

TEST(Loopback, IdleConnectionsNeverDelayAnother) {
    FrozenWait w;
    // Held open across the whole wait: connected and silent, or stopped mid-head.
    std::vector<int> idle;
    // Even indices stay silent, odd ones stop inside the request line; that is why `idle[1]` can
    // be completed further down.
    for (int i = 0; i < 6; ++i) {
        idle.push_back(connect_to(w.port()));
        if (i % 2) send_text(idle.back(), "GET /callback?state=st&co");
    }
    // The clock stands still, so none of the six can have been dropped: this answer proves that
    // the server serves connections next to each other.
    int icon = connect_to(w.port());
    send_text(icon, req("/favicon.ico"));
    EXPECT_TRUE(read_all(icon).starts_with("HTTP/1.1 404"));
    ::close(icon);
    // One that was stopped mid-head finishes it and is answered too.
    send_text(idle[1], "de=late HTTP/1.1\r\n\r\n");
    // The two pieces join to "/callback?state=st&code=late", the callback that ends the wait.
    EXPECT_TRUE(read_all(idle[1]).starts_with("HTTP/1.1 200"));
    ASSERT_TRUE(w.ended());
    ASSERT_TRUE(w.result.has_value());
    EXPECT_EQ(*w.result, "late");
    for (int fd : idle) ::close(fd);
}

TEST(Loopback, SilentConnectionIsDroppedAfterTwoSeconds) {
    FrozenWait w;
    int silent = connect_to(w.port());
    int partial = connect_to(w.port());
    send_text(partial, "GET /callback?state=st");
    // Connections are taken in order: once a later one is answered, both
    // were taken before the clock moves.
    auto answered = [&](const char* path) {
        // The paths asked for give a 404, which leaves the wait running, so this probe can be used
        // repeatedly.
        int other = connect_to(w.port());
        send_text(other, req(path));
        bool ok = read_all(other).starts_with("HTTP/1.1 404");
        ::close(other);
        return ok;
    };
    EXPECT_TRUE(answered("/first"));
    // Another request answered after 1.9 s shows the server has looked at
    // both since: they are still open.
    w.clock.advance(1900ms);
    EXPECT_TRUE(answered("/second"));
    EXPECT_TRUE(still_open(silent));
    EXPECT_TRUE(still_open(partial));
    // At 2 s both are closed without an answer, and the wait goes on.
    w.clock.advance(100ms);
    // 1.9 s and 0.1 s make exactly 2 s, so the limit takes effect on reaching it, not only past
    // it.
    EXPECT_EQ(read_all(silent), "");
    EXPECT_EQ(read_all(partial), "");
    EXPECT_EQ(raw_request(w.port(), req("/callback?state=st&code=c")).substr(0, 12), "HTTP/1.1 200");
    ASSERT_TRUE(w.ended());
    ASSERT_TRUE(w.result.has_value());
    EXPECT_EQ(*w.result, "c");
    ::close(silent);
    ::close(partial);
}

}  // namespace
