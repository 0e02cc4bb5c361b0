// The loopback receiver's decision table, its pages and its time-out, with a
// real socket client on 127.0.0.1.
#include "core/auth/loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/fake_clock.h"

namespace {

using namespace std::chrono_literals;
using core::auth::AuthError;
using core::auth::loopback::LoopbackServer;
using Kind = AuthError::Kind;

// Sends raw request bytes and returns the whole answer (the server closes).
std::string raw_request(int port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return {};
    }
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
    auto server = LoopbackServer::bind();
    EXPECT_TRUE(server.has_value());
    const int port = server->port();
    auto fut = std::async(std::launch::async, [&] { return server->wait_for_code("st", 60s); });
    Outcome o{std::unexpected(AuthError::timeout()), {}};
    for (const auto& r : raw) o.answers.push_back(raw_request(port, r));
    o.result = fut.get();
    return o;
}

std::string req(const std::string& target, const std::string& method = "GET") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
}

TEST(Loopback, RedirectUriNamesLoopbackAndPort) {
    auto server = LoopbackServer::bind();
    ASSERT_TRUE(server.has_value());
    EXPECT_NE(server->port(), 0);
    EXPECT_EQ(server->redirect_uri(), "http://127.0.0.1:" + std::to_string(server->port()) + "/callback");
}

TEST(Loopback, DecisionTable) {
    struct Case {
        std::string query;
        std::optional<std::string> code = {};  // success
        Kind kind = Kind::OAuth;
        std::string detail = {};
    };
    const std::string conflict = "callback missing or conflicting result";
    const std::string dup = "callback has duplicate parameters";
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
            ASSERT_TRUE(o.result.has_value()) << c.query << ": " << o.result.error().text();
            EXPECT_EQ(*o.result, *c.code);
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
            EXPECT_NE(answer.find(core::auth::loopback::kSuccessPage), std::string::npos);
        } else {
            ASSERT_FALSE(o.result.has_value()) << c.query;
            EXPECT_EQ(o.result.error().kind(), c.kind) << c.query;
            if (!c.detail.empty()) {
                EXPECT_EQ(o.result.error().detail(), c.detail) << c.query;
            }
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << c.query;
            EXPECT_NE(answer.find(core::auth::loopback::kFailurePage), std::string::npos);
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
    EXPECT_EQ(std::count(core::auth::loopback::kSuccessPage.begin(), core::auth::loopback::kSuccessPage.end(), '\n'), 4);
}

TEST(Loopback, OtherPathsAndMethodsDoNotEndTheWait) {
    auto o = serve({req("/favicon.ico"), req("/callback/?state=st&code=x"), req("/callback?state=st&code=x", "POST"),
                    "garbage\r\n\r\n", req("/callback?state=st&code=good")});
    ASSERT_TRUE(o.result.has_value());
    EXPECT_EQ(*o.result, "good");
    EXPECT_TRUE(o.answers[0].starts_with("HTTP/1.1 404"));
    EXPECT_TRUE(o.answers[0].ends_with("\r\n\r\nnot found"));
    EXPECT_EQ(o.answers[0].find("Content-Security-Policy"), std::string::npos);
    EXPECT_TRUE(o.answers[1].starts_with("HTTP/1.1 404"));
    EXPECT_TRUE(o.answers[2].starts_with("HTTP/1.1 405"));
    EXPECT_NE(o.answers[2].find(core::auth::loopback::kFailurePage), std::string::npos);
    EXPECT_TRUE(o.answers[3].starts_with("HTTP/1.1 400"));
}

TEST(Loopback, TargetThatIsNoUrlEndsTheWait) {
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
    std::expected<std::string, AuthError> result = std::string();
    std::thread t([&] {
        result = server->wait_for_code("st", 300s);
        done = true;
    });
    while (!done) {
        clock.advance(10s);
        std::this_thread::sleep_for(1ms);
    }
    t.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Kind::Timeout);
}

TEST(Loopback, CallbackResultReportsDuplicates) {
    using core::auth::loopback::callback_result;
    using core::auth::loopback::query_pairs;
    EXPECT_EQ(callback_result(query_pairs("a=1&b=2"), "b").value(), "2");
    EXPECT_EQ(callback_result(query_pairs("a=1&&b"), "b").value(), "");
    EXPECT_EQ(callback_result(query_pairs("a=1"), "c").value(), std::nullopt);
    EXPECT_FALSE(callback_result(query_pairs("c=1&c=1"), "c").has_value());
}

}  // namespace
