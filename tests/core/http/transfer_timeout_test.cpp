// Time-outs against a throttled peer on 127.0.0.1: a large body or a
// streamed answer may take as long as its link needs while bytes move, and
// fails once they stop; a small request keeps its whole-transfer deadline.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/http/client.h"
#include "core/http/client_internal.h"

namespace {

using namespace std::chrono_literals;
using core::http::Client;
using core::http::ClientOptions;
using core::http::Request;
using SteadyClock = std::chrono::steady_clock;

enum class Link { Fast, Slow, Stalled };
enum class Direction { Upload, Download };

// One connection's peer whose side of the transfer runs at a set pace:
// unthrottled, a steady rate, or a stop after the first bytes. Small socket
// buffers keep the kernel from hiding the pace.
class ThrottledPeer {
public:
    ThrottledPeer(Direction direction, Link link, std::size_t bytes, std::size_t bytes_per_sec)
        : direction_(direction), link_(link), bytes_(bytes), rate_(bytes_per_sec) {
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
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/t"; }

private:
    // Waits until `fd` is ready for `events`, giving up when stopped.
    bool wait(int fd, short events) const {
        while (!stop_) {
            pollfd p{fd, events, 0};
            if (::poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }
    // Paces `done` bytes since `start` to the rate.
    void pace(std::size_t done, SteadyClock::time_point start) const {
        if (link_ != Link::Slow) return;
        const auto due = start + std::chrono::microseconds(done * 1'000'000 / rate_);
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
        const auto start = SteadyClock::now();
        if (direction_ == Direction::Upload) {
            std::size_t got = 0;
            while (got < bytes_) {
                if (link_ == Link::Stalled && got >= kStallAfter) return hold_until_stopped(), (void)::close(c);
                if (!wait(c, POLLIN)) return (void)::close(c);
                const auto n = ::recv(c, buf, std::min(sizeof buf, bytes_ - got), 0);
                if (n <= 0) return (void)::close(c);
                got += static_cast<std::size_t>(n);
                pace(got, start);
            }
            send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        } else {
            send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes_) +
                            "\r\nConnection: close\r\n\r\n");
            const std::string chunk(sizeof buf, 'x');
            std::size_t sent = 0;
            while (sent < bytes_) {
                if (link_ == Link::Stalled && sent >= kStallAfter) return hold_until_stopped(), (void)::close(c);
                const auto n = std::min(chunk.size(), bytes_ - sent);
                if (!send_all(c, chunk.substr(0, n))) return (void)::close(c);
                sent += n;
                pace(sent, start);
            }
        }
        hold_until_stopped();  // the client closes first
        ::close(c);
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
    Direction direction_;
    Link link_;
    std::size_t bytes_;
    std::size_t rate_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(TransferTimeouts, LargeTransfersRunWhileBytesMoveAndSmallOnesKeepTheirDeadline) {
    // A 1 s whole-transfer limit for small requests and 3 s without a byte
    // for large ones; every slow case takes well over 1 s.
    const ClientOptions options{.timeout = 1s, .connect_timeout = 2s, .stall_timeout = 3s};
    struct Case {
        const char* name;
        Direction direction;
        Link link;
        std::size_t bytes;
        std::size_t rate;  // bytes per second on the slow link
        bool streamed;
        bool succeeds;
    } cases[] = {
        {"upload, fast link", Direction::Upload, Link::Fast, 12 << 20, 0, false, true},
        {"upload, slow steady link", Direction::Upload, Link::Slow, 12 << 20, 4 << 20, false, true},
        {"upload, stalled link", Direction::Upload, Link::Stalled, 12 << 20, 0, false, false},
        {"streamed download, fast link", Direction::Download, Link::Fast, 12 << 20, 0, true, true},
        {"streamed download, slow steady link", Direction::Download, Link::Slow, 3 << 20, 1 << 20, true, true},
        {"streamed download, stalled link", Direction::Download, Link::Stalled, 3 << 20, 0, true, false},
        {"small call, slow answer past its deadline", Direction::Download, Link::Slow, 3 << 20, 1 << 20, false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = Client::create(options);
        ASSERT_TRUE(client.has_value());
        ThrottledPeer peer(c.direction, c.link, c.bytes, c.rate);
        Request req{.url = peer.url()};
        if (c.direction == Direction::Upload) {
            req.method = "POST";
            req.body = std::string(c.bytes, 'b');
        }
        req.streamed = c.streamed;
        ASSERT_EQ(core::http::is_long_transfer(req), c.direction == Direction::Upload || c.streamed);

        const auto start = SteadyClock::now();
        std::string failure;
        std::size_t received = 0;
        bool timed_out = false;
        if (auto resp = (*client)->send(std::move(req)); !resp) {
            failure = resp.error().text();
            timed_out = resp.error().is_timeout();
        } else if (auto body = resp->read_all(64 << 20); !body) {
            failure = body.error().text();
            timed_out = body.error().is_timeout();
        } else {
            received = body->size();
        }
        const auto elapsed = SteadyClock::now() - start;
        if (c.succeeds) {
            EXPECT_EQ(failure, "");
            EXPECT_EQ(received, c.direction == Direction::Upload ? 2u : c.bytes);
            if (c.link == Link::Slow) {
                EXPECT_GT(elapsed, options.timeout);  // past any whole-transfer limit
            }
        } else {
            EXPECT_TRUE(timed_out) << failure;
        }
    }
}

}  // namespace
