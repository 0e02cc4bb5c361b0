// Time-outs against a throttled peer on 127.0.0.1: a transfer that is not
// small (a large request body, a streamed answer, or an answer that declares
// or delivers more than a small one) may take as long as its link needs while
// bytes move, and fails once they stop; a small one keeps its whole-transfer
// deadline. The table runs the limits scaled down (1 s for 20 s, 3 s for
// 30 s) at rates scaled up alike; one case runs Google's real figures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "core/auth/session.h"
#include "core/gmail/client.h"
#include "core/http/client.h"
#include "core/http/client_internal.h"
#include "core/mime/build.h"
#include "fake_google/server.h"

namespace {

using namespace std::chrono_literals;
using core::http::Client;
using core::http::ClientOptions;
using core::http::Request;
using SteadyClock = std::chrono::steady_clock;

enum class Link { Fast, Slow, Stalled, Paused };
enum class Direction { Upload, Download };

struct PeerOptions {
    Direction direction = Direction::Download;
    Link link = Link::Fast;
    std::size_t bytes = 0;          // of the request body (upload) or the answer (download)
    std::size_t bytes_per_sec = 0;  // on the slow link
    bool chunked = false;           // the answer declares no length
    std::chrono::milliseconds pause{0};  // Link::Paused: once, after the first bytes
    std::optional<std::string> answer{};  // served as the answer body in place of x's
};

// One connection's peer whose side of the transfer runs at a set pace:
// unthrottled, a steady rate, a stop after the first bytes, or one pause.
// Small socket buffers keep the kernel from hiding the pace.
class ThrottledPeer {
public:
    explicit ThrottledPeer(PeerOptions o) : o_(std::move(o)) {
        if (o_.answer) o_.bytes = o_.answer->size();
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int small = 32 * 1024;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 1);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ThrottledPeer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url() const { return base() + "/t"; }

private:
    // Waits until `fd` is ready for `events`, giving up when stopped.
    bool wait(int fd, short events) const {
        while (!stop_) {
            pollfd p{fd, events, 0};
            if (::poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }
    // Paces `done` bytes since `start` to the rate; a paused link also holds
    // once, for its pause, after its first bytes (the pause not counted).
    void pace(std::size_t done, SteadyClock::time_point& start) {
        if (o_.link == Link::Paused && !paused_ && done >= kStallAfter) {
            paused_ = true;
            const auto until = SteadyClock::now() + o_.pause;
            while (!stop_ && SteadyClock::now() < until) std::this_thread::sleep_for(5ms);
            start += o_.pause;
        }
        if (o_.link != Link::Slow && o_.link != Link::Paused) return;
        if (o_.bytes_per_sec == 0) return;
        const auto due = start + std::chrono::microseconds(done * 1'000'000 / o_.bytes_per_sec);
        while (!stop_ && SteadyClock::now() < due) std::this_thread::sleep_for(5ms);
    }
    void hold_until_stopped() const {
        while (!stop_) std::this_thread::sleep_for(20ms);
    }

    void serve() {
        if (!wait(fd_, POLLIN)) return;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string head;
        char buf[16 * 1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!wait(c, POLLIN)) return (void)::close(c);
            const auto n = ::recv(c, buf, 1, 0);  // byte by byte: the body stays in the socket
            if (n <= 0) return (void)::close(c);
            head.append(buf, 1);
        }
        auto start = SteadyClock::now();
        if (o_.direction == Direction::Upload) {
            std::size_t got = 0;
            while (got < o_.bytes) {
                if (o_.link == Link::Stalled && got >= kStallAfter) return hold_until_stopped(), (void)::close(c);
                if (!wait(c, POLLIN)) return (void)::close(c);
                const auto n = ::recv(c, buf, std::min(sizeof buf, o_.bytes - got), 0);
                if (n <= 0) return (void)::close(c);
                got += static_cast<std::size_t>(n);
                pace(got, start);
            }
            send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        } else {
            send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" +
                            (o_.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                                        : "Content-Length: " + std::to_string(o_.bytes) + "\r\n") +
                            "Connection: close\r\n\r\n");
            std::size_t sent = 0;
            while (sent < o_.bytes) {
                if (o_.link == Link::Stalled && sent >= kStallAfter) return hold_until_stopped(), (void)::close(c);
                const auto n = std::min(sizeof buf, o_.bytes - sent);
                std::string piece = o_.answer ? o_.answer->substr(sent, n) : std::string(n, 'x');
                if (o_.chunked) piece = to_hex(n) + "\r\n" + piece + "\r\n";
                if (!send_all(c, piece)) return (void)::close(c);
                sent += n;
                pace(sent, start);
            }
            if (o_.chunked) send_all(c, "0\r\n\r\n");
        }
        hold_until_stopped();  // the client closes first
        ::close(c);
    }
    static std::string to_hex(std::size_t n) {
        char out[24];
        std::snprintf(out, sizeof out, "%zx", n);
        return out;
    }
    bool send_all(int c, std::string_view data) const {
        while (!data.empty()) {
            if (!wait(c, POLLOUT)) return false;
            const auto n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    static constexpr std::size_t kStallAfter = 256 * 1024;
    PeerOptions o_;
    bool paused_ = false;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Outcome {
    std::string failure;  // empty on success
    bool timed_out = false;
    std::size_t received = 0;
    SteadyClock::duration elapsed{};
};

Outcome run(Client& client, Request req) {
    Outcome out;
    const auto start = SteadyClock::now();
    if (auto resp = client.send(std::move(req)); !resp) {
        out.failure = resp.error().text();
        out.timed_out = resp.error().is_timeout();
    } else if (auto body = resp->read_all(64 << 20); !body) {
        out.failure = body.error().text();
        out.timed_out = body.error().is_timeout();
    } else {
        out.received = body->size();
    }
    out.elapsed = SteadyClock::now() - start;
    return out;
}

constexpr std::size_t MiB = 1 << 20;
// 200 KB/s, twenty times faster, as the limits are twenty times shorter.
constexpr std::size_t kScaledSlowRate = 20 * 200'000;

TEST(TransferTimeouts, TransfersThatAreNotSmallRunWhileBytesMoveAndSmallOnesKeepTheirDeadline) {
    // A 1 s whole-transfer limit and 3 s without a byte; every slow case
    // takes well over 1 s.
    const ClientOptions options{.timeout = 1s, .connect_timeout = 2s, .stall_timeout = 3s};
    enum class Expect { Arrives, Stalls, Overdue };
    struct Case {
        const char* name;
        PeerOptions peer;
        bool streamed;
        Expect expect;
    } cases[] = {
        {"upload, fast link", {Direction::Upload, Link::Fast, 12 * MiB}, false, Expect::Arrives},
        {"upload, slow steady link", {Direction::Upload, Link::Slow, 12 * MiB, 4 * MiB}, false, Expect::Arrives},
        {"upload, stalled link", {Direction::Upload, Link::Stalled, 12 * MiB}, false, Expect::Stalls},
        {"streamed download, fast link", {Direction::Download, Link::Fast, 12 * MiB}, true, Expect::Arrives},
        {"streamed download, slow steady link", {Direction::Download, Link::Slow, 3 * MiB, 1 * MiB}, true,
         Expect::Arrives},
        {"streamed download, stalled link", {Direction::Download, Link::Stalled, 3 * MiB}, true, Expect::Stalls},
        {"8 MiB answer, slow link", {Direction::Download, Link::Slow, 8 * MiB, kScaledSlowRate}, false,
         Expect::Arrives},
        {"40 MiB answer, slow link", {Direction::Download, Link::Slow, 40 * MiB, kScaledSlowRate}, false,
         Expect::Arrives},
        {"8 MiB answer of no declared length, slow link",
         {Direction::Download, Link::Slow, 8 * MiB, kScaledSlowRate, true},
         false,
         Expect::Arrives},
        {"8 MiB answer, a pause well inside the stall window",
         {Direction::Download, Link::Paused, 8 * MiB, kScaledSlowRate, false, 500ms},
         false,
         Expect::Arrives},
        {"40 MiB answer, stalled link", {Direction::Download, Link::Stalled, 40 * MiB}, false, Expect::Stalls},
        {"small answer, slow past its deadline", {Direction::Download, Link::Slow, 60 * 1024, 20 * 1024}, false,
         Expect::Overdue},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = Client::create(options);
        ASSERT_TRUE(client.has_value());
        ThrottledPeer peer(c.peer);
        Request req{.url = peer.url()};
        if (c.peer.direction == Direction::Upload) {
            req.method = "POST";
            req.body = std::string(c.peer.bytes, 'b');
        }
        req.streamed = c.streamed;
        ASSERT_EQ(core::http::is_long_transfer(req), c.peer.direction == Direction::Upload || c.streamed);

        const Outcome out = run(**client, std::move(req));
        switch (c.expect) {
            case Expect::Arrives:
                EXPECT_EQ(out.failure, "");
                EXPECT_EQ(out.received, c.peer.direction == Direction::Upload ? 2u : c.peer.bytes);
                if (c.peer.link != Link::Fast) {
                    EXPECT_GT(out.elapsed, options.timeout);  // past any whole-transfer limit
                }
                break;
            case Expect::Stalls:
                EXPECT_TRUE(out.timed_out) << out.failure;
                EXPECT_EQ(out.failure, "operation timed out: no data moved for 3000 milliseconds");
                EXPECT_GE(out.elapsed, options.stall_timeout);
                break;
            case Expect::Overdue:
                EXPECT_TRUE(out.timed_out) << out.failure;
                EXPECT_TRUE(out.failure.starts_with("operation timed out: Operation timed out after 1000 milliseconds"))
                    << out.failure;
                EXPECT_GE(out.elapsed, options.timeout);
                break;
        }
    }
}

// Google's own figures, unscaled: 8 MiB at 200 KB/s take about 42 s, twice
// the whole-transfer limit, and arrive.
TEST(TransferTimeouts, EightMebibytesAtTwoHundredKilobytesPerSecondArriveUnderTheDefaultLimits) {
    auto client = Client::create();
    ASSERT_TRUE(client.has_value());
    ThrottledPeer peer({Direction::Download, Link::Slow, 8 * MiB, 200'000});
    const Outcome out = run(**client, Request{.url = peer.url()});
    EXPECT_EQ(out.failure, "");
    EXPECT_EQ(out.received, 8 * MiB);
    EXPECT_GT(out.elapsed, (*client)->options().timeout);
}

// A raw message read through the Gmail pipeline on a slow link: its answer
// is far larger than one the whole-transfer limit allows at that rate.
TEST(TransferTimeouts, ALargeRawMessageArrivesThroughTheGmailPipelineOnASlowLink) {
    test::fake_google::FakeGoogle google;
    ASSERT_TRUE(google.start());
    const ClientOptions options{.timeout = 1s, .connect_timeout = 2s, .stall_timeout = 3s};
    auto http = Client::create(options).value();
    auto session = std::make_shared<core::auth::AccountSession>(core::auth::AccountSession::from_refresh_token(
        "user@example.com", google.issue_refresh_token("user@example.com"), http, google.auth_config()));

    const std::string mail = "From: a@example.org\r\nTo: user@example.com\r\nSubject: big\r\n\r\n" +
                             std::string(6 * MiB, 'z');
    const std::string answer = R"({"id":"18c0","threadId":"18c0","raw":")" + core::mime::build::base64url(mail) + "\"}";
    ThrottledPeer peer({.direction = Direction::Download,
                        .link = Link::Slow,
                        .bytes_per_sec = kScaledSlowRate,
                        .answer = answer});
    core::gmail::client::ClientOptions o;
    o.gmail_host = peer.base();
    const core::gmail::client::GmailClient client(http, session, o);

    const auto start = SteadyClock::now();
    auto message = client.get_message("18c0", core::gmail::client::MessageFormat::Raw);
    ASSERT_TRUE(message) << message.error().debug();
    ASSERT_TRUE(message->raw);
    EXPECT_EQ(message->raw->size(), core::mime::build::base64url(mail).size());
    EXPECT_GT(SteadyClock::now() - start, options.timeout);
}

}  // namespace
