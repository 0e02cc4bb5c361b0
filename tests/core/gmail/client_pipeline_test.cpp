// The request pipeline against the fake Gmail service: the back-off schedule
// on a fake clock, the single refresh after 401, answers dropped before the
// waits, the retry log event, quota cool-downs (also persisted across
// clients), sends that are never repeated after a fault, and what each
// request tells of the network.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <thread>

#include "core/gmail/client_internal.h"
#include "core/mime/build.h"
#include "core/store/mail_db.h"
#include "gmail_fixture.h"
#include "logging/logging.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using core::gmail::client::GmailClient;
using core::gmail::error::GmailError;
using Kind = core::gmail::error::GmailError::Kind;
using test::fake_google::GmailFault;

// Waits (really) for a condition another thread brings about; the limit is
// a safety net only, generous for a loaded machine.
template <class P>
void wait_until(P pred) {
    ASSERT_TRUE(test::eventually(pred));
}

class Pipeline : public gmail_test::GmailFixture {
protected:
    // Lets the pending call sleep out its back-offs, checking each one's
    // length: half of 2^n s, and the other half times the jitter's draw.
    void drive_backoffs(const char* op, std::size_t waits) {
        for (std::size_t k = 0; k < waits; ++k) {
            clock.wait_for_sleepers(1);
            EXPECT_EQ(gmail.count(op), k + 1);
            const double draw = randoms.at(k % randoms.size());
            const auto expected = std::chrono::milliseconds((500 << k) + static_cast<int>(draw * (500 << k)));
            clock.advance(expected - 1ms);
            EXPECT_EQ(clock.sleepers(), 1) << "woke early before retry " << k;
            clock.advance(1ms);
            wait_until([&] { return gmail.count(op) == k + 2; });
        }
    }
};

// A slow answer comes only once the test ends (the client's time-out ends
// its wait first); the answers that must arrive get room on a loaded machine.
constexpr auto kCallTimeout = 2000ms;
constexpr auto kHeldAnswer = 600s;

TEST_F(Pipeline, TimeoutsAreRetriedOnTheBackoffSchedule) {
    core::http::ClientOptions opts;
    opts.timeout = kCallTimeout;
    auto short_http = core::http::Client::create(opts).value();
    gmail.set_slow_delay(kHeldAnswer);
    randoms = {0.0, 0.25, 0.75};  // 500 ms, then 1250, then 3500
    gmail.inject({GmailFault::Slow, 3, "profile"});
    auto c = client(short_http);
    auto call = start([&] { return c.get_profile(); });
    drive_backoffs("profile", 3);
    auto r = call.get();
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->email_address, gmail_test::kAccount);
    EXPECT_EQ(gmail.count("profile"), 4u);
}

// Equal jitter: retries of callers that failed in the same instant spread
// over half of each step, and none comes back sooner than half its step nor
// as late as the whole of it.
TEST(Backoff, HalfOfEachStepIsFixedAndHalfIsDrawn) {
    using core::gmail::client::backoff;
    const struct {
        std::uint32_t attempt;
        double draw;
        std::chrono::milliseconds wait;
    } cases[] = {
        {0, 0.0, 500ms},   {0, 0.5, 750ms},       {0, 0.9999999, 999ms}, {0, 1.0, 999ms},
        {1, 0.25, 1250ms}, {4, 0.0, 8000ms},      {4, 0.9999999, 15999ms}, {2, -0.5, 2000ms},
    };
    for (const auto& c : cases) EXPECT_EQ(backoff(c.attempt, c.draw), c.wait) << c.attempt << " " << c.draw;
}

TEST_F(Pipeline, ServerErrorsThenSuccessReturnTheAnswer) {
    clock.set_now_ms(1'700'000'000'200);
    gmail.inject({GmailFault::ServerError, 2, "profile", "", 500});
    auto c = client();
    const double before = session->limiter()->tokens();
    auto call = start([&] { return c.get_profile(); });
    drive_backoffs("profile", 2);
    ASSERT_TRUE(call.get());
    // Charged once per attempt: three units, with 3 s of refill in between.
    EXPECT_LE(session->limiter()->tokens(), before);
}

// Two calls refused 401 at once (both in flight before either is answered):
// one token request and one user-info read between them, and both succeed.
TEST_F(Pipeline, TwoCallsRefusedTogetherRefreshOnce) {
    auto c = client();
    ASSERT_TRUE(session->get_token());  // the session's first token
    const auto tokens = google.count("/token");
    const auto userinfo = google.count("/oauth2/v3/userinfo");
    gather("profile", 2);
    gmail.inject({GmailFault::Unauthorized, 2, "profile"});
    auto a = start([&] { return c.get_profile(); });
    auto b = start([&] { return c.get_profile(); });
    const auto ra = a.get();
    const auto rb = b.get();
    ASSERT_TRUE(ra) << ra.error().debug();
    ASSERT_TRUE(rb) << rb.error().debug();
    EXPECT_EQ(google.count("/token") - tokens, 1u);
    EXPECT_EQ(google.count("/oauth2/v3/userinfo") - userinfo, 1u);
    EXPECT_EQ(gmail.count("profile"), 4u);
}

// The client's warning lines in the log ("retrying gmail transport" is its
// only warning on these paths), with their attempt fields.
class RetryLog {
public:
    RetryLog() {
        ::setenv("QUILLORY_LOG", "larkspur_lib=debug", 1);
        EXPECT_TRUE(logging::init_tracing(dir_.path()));
    }
    std::vector<std::string> attempts() const {
        std::vector<std::string> out;
        std::istringstream lines(test::read_file(dir_ / "app.log"));
        for (std::string line; std::getline(lines, line);)
            if (line.find(" WARN larkspur_lib::core::gmail::client ") != std::string::npos)
                out.push_back(line.substr(line.rfind(' ') + 1));
        return out;
    }

private:
    test::TempDir dir_;
};

TEST_F(Pipeline, OnlyTransportRetriesAreLogged) {
    RetryLog log;
    core::http::ClientOptions opts;
    opts.timeout = kCallTimeout;
    auto short_http = core::http::Client::create(opts).value();
    gmail.set_slow_delay(kHeldAnswer);
    gmail.inject({GmailFault::Slow, 2, "profile"});
    auto c = client(short_http);
    auto call = start([&] { return c.get_profile(); });
    drive_backoffs("profile", 2);
    ASSERT_TRUE(call.get());
    EXPECT_EQ(log.attempts(), (std::vector<std::string>{"attempt=0", "attempt=1"}));

    gmail.inject({GmailFault::ServerError, 2, "labels.list", "", 503});
    auto labels = start([&] { return c.list_labels(); });
    drive_backoffs("labels.list", 2);
    ASSERT_TRUE(labels.get());
    EXPECT_EQ(log.attempts().size(), 2u);  // the server errors added none
}

TEST_F(Pipeline, ServerErrorAnswerIsDroppedBeforeTheBackoff) {
    // A 32 MiB error body cannot sit in the socket buffers: the fake stays in
    // its write until the client reads the answer or closes the connection.
    GmailFault big(GmailFault::ServerError, 1, "profile", "", 503);
    big.body_bytes = 32 << 20;
    gmail.inject(big);
    auto c = client();
    auto call = start([&] { return c.get_profile(); });
    clock.wait_for_sleepers(1);
    wait_until([&] { return gmail.open_answers() == 0; });  // closed while the client sleeps
    clock.advance(2s);
    ASSERT_TRUE(call.get());
    EXPECT_EQ(gmail.count("profile"), 2u);
}

TEST_F(Pipeline, UnauthorizedAnswerIsDroppedBeforeTheRefresh) {
    auto c = client();
    ASSERT_TRUE(c.get_profile());  // the session holds a token now
    GmailFault big(GmailFault::Unauthorized, 1, "profile");
    big.body_bytes = 32 << 20;
    gmail.inject(big);
    google.set_slow_delay(60s);
    google.inject(test::fake_google::Endpoint::Token, test::fake_google::Fault::Slow);
    auto call = start([&] { return c.get_profile(); });
    wait_until([&] { return google.count("/token") == 2; });  // the refresh is held at the token endpoint
    wait_until([&] { return gmail.open_answers() == 0; });
    google.release_slow();
    ASSERT_TRUE(call.get());
    EXPECT_EQ(gmail.count("profile"), 3u);
}

TEST_F(Pipeline, ServerErrorsGiveSixAttemptsThenTheHttpError) {
    gmail.inject({GmailFault::ServerError, -1, "profile", "", 503});
    auto c = client();
    auto call = start([&] { return c.get_profile(); });
    drive_backoffs("profile", 5);
    auto r = call.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Http);
    EXPECT_EQ(r.error().status(), 503);
    EXPECT_EQ(gmail.count("profile"), 6u);
}

TEST_F(Pipeline, OneRefreshAfter401) {
    auto c = client();
    gmail.inject({GmailFault::Unauthorized, 1, "profile"});
    ASSERT_TRUE(c.get_profile());
    EXPECT_EQ(google.count("/token"), 2u);  // first token, then the one refresh
    EXPECT_EQ(gmail.count("profile"), 2u);

    gmail.inject({GmailFault::Unauthorized, 2, "profile"});
    auto r = c.get_profile();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Unauthorized);
    EXPECT_EQ(google.count("/token"), 3u);
    EXPECT_EQ(gmail.count("profile"), 4u);
}

TEST_F(Pipeline, RefusedTokenIsRefreshedToo) {
    // A token Gmail does not know (revoked meanwhile) behaves like the fault.
    auto c = client();
    ASSERT_TRUE(c.get_profile());
    gmail.inject({GmailFault::Unauthorized, -1, "labels.list"});
    auto r = c.list_labels();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Unauthorized);
    EXPECT_EQ(gmail.count("labels.list"), 2u);
}

struct QuotaCase {
    const char* name;
    GmailFault fault;
    std::optional<std::uint64_t> carried;
    std::chrono::seconds cooldown;
};

class Quota : public Pipeline, public ::testing::WithParamInterface<QuotaCase> {};

GmailFault saying(GmailFault f, std::string message) {
    f.message = std::move(message);
    return f;
}

// The fixture's clock starts at 2023-11-14T22:13:20Z (14:13:20 Pacific
// standard time): this is 100.5 s later, and Gmail's daily reset, the next
// midnight in the Pacific, is 9 h 46 min 40 s away.
constexpr const char* kRetryAfterText = "User-rate limit exceeded.  Retry after 2023-11-14T22:15:00.500Z";
constexpr std::chrono::seconds kUntilDailyReset{35'200};

TEST_P(Quota, StartsTheCooldownAndCarriesRetryAfter) {
    const auto& p = GetParam();
    auto c = client();
    gmail.inject(p.fault);
    auto r = c.get_profile();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::RateLimited);
    EXPECT_EQ(r.error().retry_after(), p.carried);
    EXPECT_EQ(gmail.count("profile"), 1u);

    const auto tokens = google.count("/token");
    clock.advance(p.cooldown - 1ms);
    auto blocked = c.get_profile();
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind(), Kind::RateLimited);
    EXPECT_EQ(gmail.count("profile"), 1u);  // stopped before any request
    EXPECT_EQ(google.count("/token"), tokens);
    clock.advance(1ms);
    EXPECT_TRUE(c.get_profile());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Quota,
    ::testing::Values(QuotaCase{"429_retry_after_0", {GmailFault::RateLimited, 1, "profile", "", 0, "0"}, 0, 1s},
                      QuotaCase{"429_without_retry_after", {GmailFault::RateLimited, 1, "profile"}, std::nullopt, 60s},
                      QuotaCase{"429_retry_after_90", {GmailFault::RateLimited, 1, "profile", "", 0, "90"}, 90, 90s},
                      QuotaCase{"503_retry_after_120", {GmailFault::ServerError, 1, "profile", "", 503, "120"}, 120,
                                120s},
                      QuotaCase{"403_quota_retry_after_30",
                                {GmailFault::QuotaForbidden, 1, "profile", "", 0, "30", "userRateLimitExceeded"},
                                30,
                                30s},
                      QuotaCase{"403_quota_without_retry_after",
                                {GmailFault::QuotaForbidden, 1, "profile", "", 0, std::nullopt, "quotaExceeded"},
                                std::nullopt,
                                60s},
                      QuotaCase{"429_time_in_the_message",
                                saying({GmailFault::RateLimited, 1, "profile"}, kRetryAfterText), 101, 101s},
                      QuotaCase{"403_time_in_the_message",
                                saying({GmailFault::QuotaForbidden, 1, "profile", "", 0, std::nullopt,
                                        "userRateLimitExceeded"},
                                       kRetryAfterText),
                                101, 101s},
                      QuotaCase{"429_header_and_message_the_header_wins",
                                saying({GmailFault::RateLimited, 1, "profile", "", 0, "30"}, kRetryAfterText), 30,
                                30s},
                      QuotaCase{"403_daily_limit_waits_for_the_reset",
                                saying({GmailFault::QuotaForbidden, 1, "profile", "", 0, std::nullopt,
                                        "dailyLimitExceeded"},
                                       "Daily Limit Exceeded"),
                                kUntilDailyReset.count(), kUntilDailyReset}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pipeline, SendingLimitStopsOnlySends) {
    constexpr const char* kRaw = "RnJvbTogYUBleGFtcGxlLm9yZw0KVG86IGJAZXhhbXBsZS5vcmcNClN1YmplY3Q6IGhpDQoNCmhlbGxvDQo";
    auto c = client();
    gmail.inject(saying({GmailFault::RateLimited, 1, "messages.send"}, std::string(kRetryAfterText) + " (Mail sending)"));
    auto r = c.send_raw(kRaw, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::RateLimited);
    EXPECT_EQ(r.error().retry_after(), 101u);

    EXPECT_TRUE(c.get_profile());  // reading goes on
    EXPECT_TRUE(c.list_labels());
    auto blocked = c.send_raw(kRaw, std::nullopt);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind(), Kind::RateLimited);
    EXPECT_EQ(gmail.count("messages.send"), 1u);  // stopped before any request

    clock.advance(101s);
    EXPECT_TRUE(c.send_raw(kRaw, std::nullopt));
    EXPECT_EQ(gmail.count("messages.send"), 2u);
}

TEST_F(Pipeline, PersistedCooldownBlocksANewClientOnTheSameStore) {
    test::TempDir dir;
    {
        auto pool = core::store::open_pool(dir / "mail.db");
        ASSERT_TRUE(pool);
        auto conn = pool->get();
        ASSERT_TRUE(conn);
        ASSERT_TRUE((*conn)->execute("INSERT INTO accounts (id) VALUES (?1)", std::string(gmail_test::kAccount)));
    }
    {
        auto pool = core::store::open_pool(dir / "mail.db");
        auto c = client(nullptr, make_session(*pool));
        gmail.inject({GmailFault::RateLimited, 1, "profile", "", 0, "300"});
        auto r = c.get_profile();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), Kind::RateLimited);
    }
    // As after a restart: a new store handle, session and client.
    auto pool = core::store::open_pool(dir / "mail.db");
    ASSERT_TRUE(pool);
    const auto tokens = google.count("/token");
    auto c = client(nullptr, make_session(*pool));
    auto r = c.get_profile();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::RateLimited);
    EXPECT_EQ(gmail.count("profile"), 1u);
    EXPECT_EQ(google.count("/token"), tokens);
}

TEST_F(Pipeline, ServerErrorWithRetryAfterOnASendIsTheHttpErrorAndStillCoolsDown) {
    auto c = client();
    gmail.inject({GmailFault::ServerError, 1, "messages.send", "", 503, "120"});
    auto r = c.send_raw(core::mime::build::base64url("From: a@example.org\r\nTo: b@example.org\r\n\r\nhi"),
                        std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Http);
    EXPECT_EQ(r.error().status(), 503);
    auto blocked = c.get_profile();
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind(), Kind::RateLimited);
}

// --- sends and draft creations are transmitted once, whatever happens ---

struct OnceCase {
    const char* name;
    GmailFault fault;
    Kind kind;
    bool applied;  // whether the fake created the message or draft
};

// (fault, draft creation or send, large enough for the upload route)
class SentOnce : public Pipeline, public ::testing::WithParamInterface<std::tuple<OnceCase, bool, bool>> {};

TEST_P(SentOnce, NeverRepeated) {
    const auto& [p, draft, large] = GetParam();
    core::http::ClientOptions opts;
    // Only the slow and the stalled reply must outlast the time-out (a large
    // upload has no whole-transfer limit, only the stall one). Every other
    // case gets limits that are a safety net only: on a loaded machine the
    // fake may take seconds to read and check a large upload, no byte
    // moving meanwhile.
    const bool outlasts = p.fault.fault == GmailFault::Slow || p.fault.fault == GmailFault::StallAfterApply;
    opts.timeout = outlasts ? 400ms : 90'000ms;
    opts.stall_timeout = outlasts ? 3s : 90s;
    auto short_http = core::http::Client::create(opts).value();
    gmail.set_slow_delay(large ? 6000ms : 1500ms);
    auto c = client(short_http, make_session(std::nullopt, short_http));
    const char* op = draft ? "drafts.create" : "messages.send";
    GmailFault f = p.fault;
    f.operation = op;
    gmail.inject(f);

    const std::string raw = core::mime::build::base64url(
        "From: a@example.org\r\nTo: b@example.org\r\nSubject: hi\r\n\r\n" +
        (large ? std::string(core::gmail::client::kUploadThreshold, 'x') : std::string("hello\r\n")));
    auto r = draft ? c.create_draft(raw, std::nullopt) : c.send_raw(raw, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), p.kind) << r.error().debug();
    EXPECT_EQ(clock.sleepers(), 0);
    ASSERT_EQ(gmail.count(op), 1u);
    EXPECT_EQ(gmail.requests().back().upload, large);
    if (f.fault == GmailFault::Slow || f.fault == GmailFault::StallAfterApply) wait_until([&] { return gmail.draft_count(gmail_test::kAccount) + gmail.sent_count(gmail_test::kAccount) == 1; });
    const std::size_t made = draft ? gmail.draft_count(gmail_test::kAccount) : gmail.sent_count(gmail_test::kAccount);
    EXPECT_EQ(made, p.applied ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SentOnce,
    ::testing::Combine(
        ::testing::Values(OnceCase{"drop_before_apply", {GmailFault::DropBeforeApply}, Kind::Transport, false},
                          OnceCase{"drop_after_apply", {GmailFault::DropAfterApply}, Kind::Transport, true},
                          OnceCase{"drop_mid_body", {GmailFault::DropMidBody}, Kind::Transport, true},
                          OnceCase{"status_500", {GmailFault::ServerError, 1, "", "", 500}, Kind::Http, false},
                          OnceCase{"status_503", {GmailFault::ServerError, 1, "", "", 503}, Kind::Http, false},
                          OnceCase{"slow_past_timeout", {GmailFault::Slow}, Kind::Transport, true},
                          OnceCase{"undecodable_body", {GmailFault::UndecodableBody}, Kind::Response, true},
                          OnceCase{"status_500_after_apply", {GmailFault::ServerErrorAfterApply}, Kind::Http, true},
                          OnceCase{"stall_after_apply", {GmailFault::StallAfterApply}, Kind::Transport, true}),
        ::testing::Bool(), ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_draft" : "_send") +
               (std::get<2>(info.param) ? "_uploaded" : "");
    });

TEST_F(Pipeline, RetryableChangeIsRepeatedAfterADropWhereASendIsNot) {
    gmail.generate(gmail_test::kAccount, 1, 1);
    const auto thread = gmail.thread_ids(gmail_test::kAccount).at(0);
    gmail.inject({GmailFault::DropAfterApply, 1, "threads.modify"});
    auto c = client();
    auto call = start([&] { return c.modify_thread(thread, {"STARRED"}, {}); });
    while (call.wait_for(1ms) != std::future_status::ready)
        if (clock.sleepers() > 0) clock.advance(2s);
    auto r = call.get();
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(gmail.count("threads.modify"), 2u);
    const auto labels = gmail.message_labels(gmail_test::kAccount, gmail.message_ids(gmail_test::kAccount).at(0));
    ASSERT_TRUE(labels);
    EXPECT_EQ(std::count(labels->begin(), labels->end(), "STARRED"), 1);
}

TEST_F(Pipeline, UndecodableReplyOfARecordReadIsInvalid) {
    gmail.inject({GmailFault::UndecodableBody, 1, "profile"});
    auto r = client().get_profile();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Invalid);
    EXPECT_EQ(gmail.count("profile"), 1u);
}

TEST_F(Pipeline, ClientErrorsAreNotRetried) {
    auto c = client();
    gmail.inject({GmailFault::BadRequest, 1, "profile"});
    auto r = c.get_profile();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Http);
    EXPECT_EQ(r.error().status(), 400);
    gmail.inject({GmailFault::NotFound, 1, "profile"});
    r = c.get_profile();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::NotFound);
    EXPECT_EQ(gmail.count("profile"), 2u);
}

}  // namespace

namespace {

// What a call tells of the network as it goes: each answer, whatever its
// status, says online; a request that cannot reach Gmail says offline at
// once; a call that is stopped says nothing.
TEST_F(Pipeline, EachRequestReportsWhetherGmailWasReached) {
    constexpr const char* kRaw = "RnJvbTogYUBleGFtcGxlLm9yZw0KVG86IGJAZXhhbXBsZS5vcmcNClN1YmplY3Q6IGhpDQoNCmhlbGxvDQo";
    struct Case {
        const char* name;
        std::optional<GmailFault> fault;
        bool send;     // send_raw (sent once) rather than get_profile (retried)
        bool stopped;  // the stop is requested before the call
        bool ok;
        std::vector<bool> told;
    };
    const std::vector<Case> cases = {
        {"answered", std::nullopt, false, false, true, {false}},
        {"server errors, then the answer", GmailFault{GmailFault::ServerError, 2, "profile"}, false, false, true,
         {false, false, false}},
        {"a refusal is an answer too", GmailFault{GmailFault::BadRequest, 1, "profile"}, false, false, false, {false}},
        {"a send lost on the way", GmailFault{GmailFault::DropBeforeApply, 1, "messages.send"}, true, false, false,
         {true}},
        {"stopped before the call", std::nullopt, false, true, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gmail.clear_faults();
        if (c.fault) gmail.inject(*c.fault);
        std::mutex m;
        std::vector<bool> told;
        std::stop_source stop;
        if (c.stopped) stop.request_stop();
        core::gmail::client::ClientOptions o;
        o.clock = &clock;
        o.gmail_host = google.base_url();
        o.stop = stop.get_token();
        o.on_reachability = [&](bool offline) {
            std::lock_guard l(m);
            told.push_back(offline);
        };
        const GmailClient client(http, session, o);
        const bool ok = driven([&] { return c.send ? client.send_raw(kRaw, std::nullopt).has_value()
                                                   : client.get_profile().has_value(); });
        EXPECT_EQ(ok, c.ok);
        std::lock_guard l(m);
        EXPECT_EQ(told, c.told);
    }
}

}  // namespace
