// The shared HTTP client against real servers on 127.0.0.1: answers, the
// three error classes, redirects, the https rule and connection reuse.
#include "core/http/client.h"
#include "core/http/client_internal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "fake_google/server.h"

namespace {

using namespace std::chrono_literals;
using core::http::Client;
using core::http::ClientOptions;
using core::http::Request;

// Unwraps the result of create for the tests; a failed creation is recorded as a test failure
// here. Called without options, it uses the client's default limits.
std::shared_ptr<Client> make_client(ClientOptions o = {}) {
    auto c = Client::create(o);
    EXPECT_TRUE(c.has_value());
    return *c;
}

// A socket bound on 127.0.0.1 that optionally listens; without listening
// the port refuses connections while it stays reserved.
struct RawSocket {
    int fd = -1;
    int port = 0;
    explicit RawSocket(bool listen) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, which asks the kernel for a free one; getsockname below reads back
        // the port that bind was given.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // Once listening, the kernel completes up to a few connections by itself, so a client can
        // connect before the test's thread has reached accept.
        if (listen) ::listen(fd, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    // Closing the descriptor also gives up the reserved port, so the object has to outlive the
    // requests sent to it.
    ~RawSocket() { ::close(fd); }
    std::string url(std::string_view path = "/") const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }
};

// The handlers run on the server's threads and note what they saw in the members below. The tests
// read those members after the answer has come back, when the handler has already written them.
class LocalServer : public ::testing::Test {
protected:
    void SetUp() override {
        server.Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
            last_ua = req.get_header_value("User-Agent");
            last_accept_encoding = req.get_header_value("Accept-Encoding");
            // Takes the query from the raw target, still encoded and with its question mark. A
            // target without one gives substr(size), an empty string, instead of the exception
            // that substr(npos) would throw.
            last_query = req.target.substr(req.target.find('?') == std::string::npos ? req.target.size() : req.target.find('?'));
            // The client's source port identifies its connection: two requests showing the same
            // port came over the same one.
            ports.push_back(req.remote_port);
            res.set_header("X-Answer", "42");
            res.set_content("hello body", "text/plain");
        });
        server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(3 * 1024 * 1024, 'x'), "application/octet-stream");
        });
        server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.method + ":" + req.body, "text/plain");
        });
        server.Get("/from", [this](const httplib::Request& req, httplib::Response& res) {
            from_auth = req.get_header_value("Authorization");
            // Points at /to on this same server, so a client that followed the redirect would show
            // up in to_hits.
            res.status = 302;
            res.set_header("Location", "/to");
        });
        server.Get("/to", [this](const httplib::Request&, httplib::Response& res) {
            ++to_hits;
            res.set_content("followed", "text/plain");
        });
        // Binding happens here and not in the thread, so that port is known before a test builds a
        // URL. The loop below then holds the test back until the server is running.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(1ms);
    }
    void TearDown() override {
        // stop() makes listen_after_bind return, which lets the join end; in the other order the
        // join would wait for ever.
        server.stop();
        thread.join();
    }
    std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }

    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::string last_ua, last_accept_encoding, last_query, from_auth;
    std::vector<int> ports;
    std::atomic<int> to_hits{0};
};

TEST_F(LocalServer, HeadArrivesBeforeBodyAndBodyIsPulled) {
    auto client = make_client();
    // Covers the three encodings of a query value: the space becomes +, the & becomes %26 so that
    // it does not split the pair, and ü becomes its two UTF-8 bytes, %C3%BC.
    auto resp = client->send(Request{.url = url("/hello"), .query = {{"q", "a b&c"}, {"n", "ü"}}});
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_EQ(resp->status(), 200);
    // The server set X-Answer; asking in lower case shows that the lookup ignores case.
    EXPECT_EQ(resp->header("x-answer"), "42");
    // The server compressed the text: the declared length counts other bytes.
    EXPECT_TRUE(resp->header("Content-Encoding").has_value());
    EXPECT_EQ(resp->content_length(), std::nullopt);
    // Although the answer carried a Content-Encoding, the caller gets the decoded text.
    EXPECT_EQ(resp->read_all(1024).value(), "hello body");
    EXPECT_EQ(last_ua, "quillory/0.1");
    EXPECT_NE(last_accept_encoding.find("gzip"), std::string::npos);
    EXPECT_EQ(last_query, "?q=a+b%26c&n=%C3%BC");
}

TEST_F(LocalServer, LargeBodyComesInSeveralChunks) {
    auto client = make_client();
    auto resp = client->send(Request{.url = url("/big")});
    ASSERT_TRUE(resp.has_value());
    // This body is not compressed, so here the declared length is the real one and is passed on.
    EXPECT_EQ(resp->content_length(), 3u * 1024 * 1024);
    std::size_t total = 0, chunks = 0;
    for (;;) {
        auto c = resp->chunk();
        ASSERT_TRUE(c.has_value());
        // An empty optional inside a successful result marks the end of the body; a failed
        // transfer would be an error in the result itself, caught by the assertion above.
        if (!*c) break;
        total += (*c)->size();
        ++chunks;
    }
    EXPECT_EQ(total, 3u * 1024 * 1024);
    // How many chunks come depends on the transfer; the test asks just for more than one, which
    // shows the body is not gathered whole first.
    EXPECT_GT(chunks, 1u);
}

TEST_F(LocalServer, ReadAllRefusesMoreThanTheLimit) {
    auto client = make_client();
    auto resp = client->send(Request{.url = url("/big")});
    ASSERT_TRUE(resp.has_value());
    auto body = resp->read_all(1024);
    ASSERT_FALSE(body.has_value());
    // Going over the caller's limit is no transport failure, so it belongs to none of the three
    // classes.
    EXPECT_FALSE(body.error().is_timeout() || body.error().is_connect() || body.error().is_request());
}

TEST_F(LocalServer, PostSendsBody) {
    auto client = make_client();
    auto resp = client->send(Request{.method = "POST", .url = url("/echo"), .body = std::string("payload")});
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->read_all(1024).value(), "POST:payload");
}

TEST_F(LocalServer, RedirectIsNotFollowed) {
    auto client = make_client();
    // The third value marks the header as sensitive. That affects its debug form, not what is
    // sent: the server must still receive the real token.
    auto resp = client->send(Request{.url = url("/from"), .headers = {{"Authorization", "Bearer secret-token", true}}});
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status(), 302);
    EXPECT_EQ(resp->header("Location"), "/to");
    EXPECT_EQ(from_auth, "Bearer secret-token");
    ASSERT_TRUE(resp->read_all(1024));
    EXPECT_EQ(to_hits.load(), 0);
}

TEST_F(LocalServer, ConnectionIsReused) {
    auto client = make_client();
    for (int i = 0; i < 3; ++i) {
        auto resp = client->send(Request{.url = url("/hello")});
        ASSERT_TRUE(resp.has_value());
        // The body has to be read to its end: under HTTP/1.1 a connection can carry the next
        // request once the previous answer has been consumed.
        ASSERT_TRUE(resp->read_all(1024).has_value());
    }
    // An assertion, since the lines below index the vector.
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0], ports[1]);
    EXPECT_EQ(ports[1], ports[2]);
}

TEST(HttpClient, RefusedPortIsAConnectionFailure) {
    RawSocket reserved(false);
    auto err = make_client()->send(Request{.url = reserved.url()});
    ASSERT_FALSE(err.has_value());
    EXPECT_TRUE(err.error().is_connect());
    EXPECT_FALSE(err.error().is_timeout());
}

// A host that is down refuses connections, the one kept open included; up
// again, it answers on the same address.
TEST(HttpClient, AFakeHostThatIsDownRefusesAndThenServesOnItsPort) {
    test::fake_google::FakeGoogle google;
    ASSERT_TRUE(google.start());
    const auto url = google.auth_config().userinfo_url;
    auto client = make_client();
    ASSERT_TRUE(client->send(Request{.url = url}));  // a connection kept open
    google.set_reachable(false);
    // Two tries, because the first may meet the connection kept open above and the second has to
    // open a new one; both must count as connection failures.
    for (int i = 0; i < 2; ++i) {
        auto err = client->send(Request{.url = url});
        ASSERT_FALSE(err.has_value());
        EXPECT_TRUE(err.error().is_connect());
    }
    google.set_reachable(true);
    auto answer = client->send(Request{.url = url});
    ASSERT_TRUE(answer.has_value()) << answer.error().debug();
    EXPECT_EQ(answer->status(), 401);  // no token
}

// A failure is a connection failure (the server cannot have seen the
// request) until a byte of it went out; after that it is a send failure.
TEST(HttpClient, AFailureCountsAsSentOnlyOnceAByteOfTheRequestWentOut) {
    using core::http::FailureFacts;
    // The code and the first two flags are the input; the last three flags are the classes
    // expected for it.
    struct Case {
        CURLcode code;
        bool connected, wrote;
        bool connect, request, timeout;
    };
    // The same code changes class with wrote: CURLE_SEND_ERROR is a connection failure while it is
    // false, even when connected, and a send failure once it is true. A time-out before the first
    // byte is both a connection failure and a time-out; after it, a time-out alone.
    const Case cases[] = {
        {CURLE_COULDNT_CONNECT, false, false, true, false, false},
        {CURLE_COULDNT_RESOLVE_HOST, false, false, true, false, false},
        {CURLE_OPERATION_TIMEDOUT, false, false, true, false, true},
        {CURLE_SEND_ERROR, false, false, true, false, false},
        {CURLE_SEND_ERROR, true, false, true, false, false},
        {CURLE_RECV_ERROR, true, false, true, false, false},
        {CURLE_ABORTED_BY_CALLBACK, true, false, true, false, false},
        {CURLE_SEND_ERROR, true, true, false, true, false},
        {CURLE_GOT_NOTHING, true, true, false, true, false},
        {CURLE_ABORTED_BY_CALLBACK, true, true, false, true, false},
        {CURLE_OPERATION_TIMEDOUT, true, true, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(curl_easy_strerror(c.code)) + (c.connected ? " connected" : "") +
                     (c.wrote ? " wrote" : ""));
        // The third fact is held at false for the whole table, so the rows vary just the code,
        // connected and wrote.
        const auto e = core::http::classify_failure(FailureFacts{c.code, c.connected, false, c.wrote, "x"});
        EXPECT_EQ(e.is_connect(), c.connect);
        EXPECT_EQ(e.is_request(), c.request);
        EXPECT_EQ(e.is_timeout(), c.timeout);
    }
}

TEST(HttpClient, StalledServerTimesOut) {
    test::fake_google::FakeGoogle google;
    ASSERT_TRUE(google.start());
    google.inject(test::fake_google::Endpoint::Userinfo, test::fake_google::Fault::Slow);
    // Both limits are equal, so the error's class, not the time taken, tells which phase ran out.
    auto client = make_client(ClientOptions{.timeout = 300ms, .connect_timeout = 300ms});
    auto err = client->send(Request{.url = google.auth_config().userinfo_url});
    ASSERT_FALSE(err.has_value());
    EXPECT_TRUE(err.error().is_timeout());
    EXPECT_FALSE(err.error().is_connect());  // the connection was made
}

TEST(HttpClient, ConnectionClosedWithoutAnswerIsASendFailure) {
    RawSocket peer(true);
    std::thread t([&] {
        // Reading the request before closing makes sure that bytes of it went out, which is what
        // turns the failure into a send failure.
        int c = ::accept(peer.fd, nullptr, nullptr);
        char buf[1024];
        (void)::recv(c, buf, sizeof buf, 0);
        ::close(c);
    });
    auto err = make_client()->send(Request{.url = peer.url()});
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // thread still joinable would end the whole program.
    t.join();
    ASSERT_FALSE(err.has_value());
    EXPECT_TRUE(err.error().is_request());
    EXPECT_FALSE(err.error().is_connect());
}

TEST(HttpClient, ConnectionDroppedMidBodyFailsTheRead) {
    test::fake_google::FakeGoogle google;
    ASSERT_TRUE(google.start());
    google.inject(test::fake_google::Endpoint::Userinfo, test::fake_google::Fault::Drop);
    // The temporary client is gone after this statement, yet the response is still read below. The
    // send itself succeeds because the head arrived intact; the drop shows up in the read.
    auto resp = make_client()->send(Request{.url = google.auth_config().userinfo_url});
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->content_length(), 1000u);
    auto body = resp->read_all(1 << 20);
    ASSERT_FALSE(body.has_value());
    EXPECT_TRUE(body.error().is_request());
}

TEST(HttpClient, PlainHttpOnlyToLoopback) {
    // The host must match as a whole: 127.0.0.1.example.com merely begins like a loopback address.
    // ftp and file are refused for their scheme, whatever the host.
    struct Case {
        const char* url;
        bool refused;
    } cases[] = {
        {"http://example.com/", true},
        {"http://10.0.0.1/", true},
        {"http://127.0.0.1.example.com/", true},
        {"ftp://127.0.0.1/", true},
        {"file:///etc/passwd", true},
        {"not a url", true},
        {"http://127.0.0.1:1/", false},
        {"http://127.8.9.10:1/", false},
        {"http://localhost:1/", false},
        {"http://[::1]:1/", false},
    };
    auto client = make_client(ClientOptions{.timeout = 90s, .connect_timeout = 90s});
    for (const auto& c : cases) {
        auto r = client->send(Request{.url = c.url});
        ASSERT_FALSE(r.has_value()) << c.url;
        const auto& e = r.error();
        // Both kinds of URL fail, so the class tells them apart. A refusal by the rule carries
        // none of the three, while a permitted URL gets as far as connecting to port 1, where no
        // server is expected, and fails with one of them.
        bool refused = !e.is_connect() && !e.is_timeout() && !e.is_request();
        EXPECT_EQ(refused, c.refused) << c.url << ": " << e.text();
    }
}

TEST(HttpClient, SensitiveHeaderIsMaskedInDebugForm) {
    Request r{.url = "https://gmail.example/x", .headers = {{"Authorization", "Bearer ya29.secret", true}, {"Accept", "application/json"}}};
    std::string d = r.debug();
    EXPECT_EQ(d.find("ya29.secret"), std::string::npos);
    EXPECT_NE(d.find("Authorization: [sensitive]"), std::string::npos);
    EXPECT_NE(d.find("Accept: application/json"), std::string::npos);
}

TEST(HttpClient, FormEncoding) {
    // Form encoding differs from plain percent-encoding: a space becomes +, so a real + must
    // become %2B, and ~ is escaped while * is kept.
    EXPECT_EQ(core::http::form_encode("a b+c/~*-._"), "a+b%2Bc%2F%7E*-._");
    // The & and = inside a value are escaped, so 1&2=3 stays one value; those that separate the
    // pairs are left bare, and the pairs keep their order.
    EXPECT_EQ(core::http::form_body({{"grant_type", "refresh_token"}, {"x", "1&2=3"}}), "grant_type=refresh_token&x=1%262%3D3");
}

TEST(HttpClient, LoopbackHosts) {
    for (auto h : {"127.0.0.1", "127.255.0.9", "localhost", "LOCALHOST", "[::1]", "::1"}) EXPECT_TRUE(core::http::is_loopback_host(h)) << h;
    // Near misses: an address of three parts, one with a part above 255, a name that begins with a
    // loopback address, and no host at all.
    for (auto h : {"128.0.0.1", "127.0.0", "127.0.0.1.nip.io", "127.0.0.256", "example.com", "[::2]", ""})
        EXPECT_FALSE(core::http::is_loopback_host(h)) << h;
}

}  // namespace

namespace {

// A stop request ends a transfer, whatever it waits for: the answer of a
// server that holds it back, or the rest of a body that never comes. Ended
// by the stop, each fails as a request, and before the time-out could.
TEST(HttpClient, AStopRequestAbortsATransferInFlight) {
    RawSocket peer(true);
    std::atomic<bool> received{false};
    std::thread server([&] {
        // One connection per round, served in turn: the second accept is reached after the client
        // has closed the first connection. Round 0 gives no answer; round 1 starts one and leaves
        // it unfinished.
        for (int i = 0; i < 2; ++i) {
            int c = ::accept(peer.fd, nullptr, nullptr);
            char buf[4096];
            (void)::recv(c, buf, sizeof buf, 0);
            // The head declares 100 bytes and 9 follow, so a reader is left waiting for the other
            // 91.
            if (i == 1) {
                const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part";
                (void)::send(c, head.data(), head.size(), 0);
            }
            received = true;
            // Holds the connection until the client gives up.
            while (::recv(c, buf, sizeof buf, 0) > 0) {
            }
            ::close(c);
        }
    });
    const ClientOptions options{.timeout = 90s, .connect_timeout = 90s};
    auto client = make_client(options);

    // Waiting for the head.
    std::stop_source stop;
    // send blocks the test's own thread, so the stop has to come from another. It waits for
    // received so that the request is already out; a stop before that would be a connection
    // failure.
    std::thread stopper([&] {
        while (!received) std::this_thread::sleep_for(1ms);
        stop.request_stop();
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto err = client->send(Request{.url = peer.url(), .stop = stop.get_token()});
    stopper.join();
    ASSERT_FALSE(err.has_value());
    EXPECT_TRUE(err.error().is_request());  // it had been sent: its outcome is unknown
    EXPECT_LT(std::chrono::steady_clock::now() - t0, options.timeout);

    // Reading the body.
    received = false;
    std::stop_source stop2;
    // The server's second round begins with accept, so this request has to come on a new
    // connection. send returns once the head is there, though the body is incomplete.
    auto response = client->send(Request{.url = peer.url(), .fresh_connection = true, .stop = stop2.get_token()});
    ASSERT_TRUE(response.has_value()) << response.error().text();
    const auto t1 = std::chrono::steady_clock::now();
    // Before or while the read waits: either way it ends.
    std::thread stopper2([&] { stop2.request_stop(); });
    // The limit of 1000 is above the declared 100, so it cannot be what ends the read.
    auto body = response->read_all(1000);
    stopper2.join();
    ASSERT_FALSE(body.has_value());
    EXPECT_TRUE(body.error().is_request());
    EXPECT_LT(std::chrono::steady_clock::now() - t1, options.timeout);
    // The server's thread ends when its recv sees the connection closed, so this join also shows
    // that the aborted read closed it, although response is still in scope.
    server.join();

    // Stopped before it starts: nothing is sent.
    std::stop_source already;
    already.request_stop();
    auto none = client->send(Request{.url = peer.url(), .stop = already.get_token()});
    ASSERT_FALSE(none.has_value());
    // No byte went out, so by the same rule as in the table above it counts as a connection
    // failure, even though the peer is still listening.
    EXPECT_TRUE(none.error().is_connect());
}

}  // namespace
