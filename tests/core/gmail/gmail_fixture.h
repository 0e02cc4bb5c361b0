// A Gmail client wired to the fake Google service (OAuth and Gmail) on
// 127.0.0.1, with a fake clock for the back-off and limiter waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <vector>
#include <string>

#include "core/auth/session.h"
#include "core/gmail/client.h"
#include "fake_google/server.h"
#include "support/fake_clock.h"

namespace gmail_test {

inline constexpr const char* kAccount = "user@example.com";

class GmailFixture : public ::testing::Test {
protected:
    // Before the clock goes, the fake stops reading it.
    ~GmailFixture() override { gmail.set_clock(nullptr); }

    void SetUp() override {
        ASSERT_TRUE(google.start());
        // Gmail's per-user minute runs on the clients' clock.
        gmail.set_clock(&clock);
        session = make_session(std::nullopt);
    }

    std::shared_ptr<core::auth::AccountSession> make_session(std::optional<core::store::ConnectionPool> pool,
                                                             std::shared_ptr<core::http::Client> over = nullptr) {
        auto s = core::auth::AccountSession::from_refresh_token(kAccount, google.issue_refresh_token(kAccount),
                                                                over ? over : http, google.auth_config(), clock);
        if (pool) s = core::auth::AccountSession::with_quota_store(std::move(s), std::move(*pool));
        return std::make_shared<core::auth::AccountSession>(std::move(s));
    }

    core::gmail::client::GmailClient client(std::shared_ptr<core::http::Client> over = nullptr,
                                            std::shared_ptr<core::auth::AccountSession> s = nullptr) {
        core::gmail::client::ClientOptions o;
        o.clock = &clock;
        o.gmail_host = google.base_url();
        o.random = [this] { return next_random(); };
        return core::gmail::client::GmailClient(over ? over : http, s ? s : session, o);
    }

    // The jitter draws of the clients, in turn, over and over.
    double next_random() {
        std::lock_guard lock(random_mutex);
        return randoms.at(random_turn++ % randoms.size());
    }

    // For tests whose fake reads and stores tens of MB before it answers, no
    // byte moving meanwhile, which on a loaded machine can outlast the 30 s
    // stall limit: an HTTP client that waits 300 s (a safety net only).
    // Called before SetUp.
    void wait_long_for_answers() {
        core::http::ClientOptions opts;
        opts.stall_timeout = std::chrono::seconds(300);
        http = core::http::Client::create(opts).value();
    }

    // Holds each request of `operation` at the fake until `n` of them are
    // there at once; then those and every later one go on.
    void gather(std::string operation, int n) {
        struct Gathering {
            std::mutex m;
            std::condition_variable cv;
            int arrived = 0;
        };
        auto g = std::make_shared<Gathering>();
        gmail.on_request(std::move(operation), [g, n](const test::fake_google::GmailRequest&) {
            std::unique_lock lock(g->m);
            ++g->arrived;
            g->cv.notify_all();
            g->cv.wait_for(lock, std::chrono::seconds(90), [&] { return g->arrived >= n; });  // a safety net only
        });
    }

    // Runs `f` on its own thread while the test drives the fake clock.
    template <class F>
    auto start(F f) {
        return std::async(std::launch::async, std::move(f));
    }
    // Runs `f` to its end, letting it sleep out the account's request
    // pacing and its back-offs on the fake clock.
    template <class F>
    auto driven(F f) {
        auto call = start(std::move(f));
        while (call.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
            if (clock.sleepers() > 0) clock.advance(std::chrono::seconds(2));
        return call.get();
    }
    // Every request made so far is one Gmail would take.
    void expect_no_gmail_refusals() {
        for (const auto& r : gmail.refusals()) ADD_FAILURE() << r.method << " " << r.raw_path << ": " << r.refusal;
    }

    test::fake_google::FakeGoogle google;
    test::fake_google::FakeGmail& gmail = google.gmail();
    std::shared_ptr<core::http::Client> http = core::http::Client::create().value();
    test::FakeClock clock;
    std::shared_ptr<core::auth::AccountSession> session;
    std::vector<double> randoms{0.5};
    std::mutex random_mutex;
    std::size_t random_turn = 0;
};

}  // namespace gmail_test
