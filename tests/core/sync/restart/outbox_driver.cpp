// A test-only outbox process for the restart test: start-up recovery, then
// outbox cycles on the given store against the given Gmail host until the
// queue has settled. The test kills it at any moment and starts it again.
//
// outbox_driver DB GMAIL_HOST TOKEN_URL USERINFO_URL CLIENT_ID CLIENT_SECRET ACCOUNT REFRESH_TOKEN EPOCH
// Exit: 0 settled, 2 not settled after the cycle limit, 3 a store error,
// 64 bad arguments.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/auth/session.h"
#include "core/clock.h"
#include "core/store/mail_db.h"
#include "core/store/queue.h"
#include "core/sync/coordinator.h"
#include "core/sync/scheduler.h"
#include "support/fake_clock.h"

namespace {

constexpr int kMaxCycles = 400;
constexpr int kQuietCycles = 3;                   // cycles with nothing left but unknown sends, re-checked each time
constexpr std::int64_t kCycleStepMs = 61'000;     // every unknown send is due again at each cycle
constexpr std::int64_t kEpochMs = 1'000'000'000;  // later runs start later than any earlier cycle

// Rows still moving: pending, dispatching or sent.
bool unsettled(const core::store::ConnectionPool& pool) {
    auto conn = pool.get();
    if (!conn) return true;
    auto st =
        (*conn)->prepare("SELECT COUNT(*) FROM op_queue WHERE dispatch_state IN ('pending', 'dispatching', 'sent')");
    if (!st || !st->step().value_or(false)) return true;
    return st->int_or(0, 1) != 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 10) {
        std::fprintf(stderr,
                     "usage: outbox_driver DB GMAIL_HOST TOKEN_URL USERINFO_URL CLIENT_ID CLIENT_SECRET "
                     "ACCOUNT REFRESH_TOKEN EPOCH\n");
        return 64;
    }
    const std::string db = argv[1], host = argv[2], account = argv[7];
    const std::int64_t epoch = std::strtoll(argv[9], nullptr, 10);

    // Waits (pacing, back-off) pass at once: the clock jumps instead.
    test::FakeClock clock(core::system_clock().now_ms());
    clock.set_auto_advance(true);
    auto pool = core::store::open_pool(db);
    if (!pool) {
        std::fprintf(stderr, "open: %s\n", pool.error().text().c_str());
        return 3;
    }
    auto http = core::http::Client::create();
    if (!http) return 3;
    auto config = core::auth::AuthConfig::google(argv[5], argv[6]);
    config.token_url = argv[3];
    config.userinfo_url = argv[4];
    auto shared_http = std::shared_ptr<core::http::Client>(std::move(*http));
    auto session = std::make_shared<const core::auth::AccountSession>(
        core::auth::AccountSession::from_refresh_token(account, argv[8], shared_http, config, clock));

    core::gmail::client::ClientOptions options;
    options.clock = &clock;
    options.gmail_host = host;
    const auto factory = core::sync::scheduler::make_session_factory(
        [&](std::string_view a) -> std::expected<std::shared_ptr<const core::auth::AccountSession>, core::auth::AuthError> {
            if (a == account) return session;
            return std::unexpected(core::auth::AuthError::not_signed_in(std::string(a)));
        },
        shared_http, options);
    const core::sync::scheduler::OnFailed on_failed = [](std::string_view, std::int64_t, std::string_view) {};
    core::sync::coordinator::AccountSyncCoordinator locks;
    auto now = [&](int cycle) { return clock.now_ms() + epoch * kEpochMs + cycle * kCycleStepMs; };

    {
        auto conn = pool->get();
        if (!conn) return 3;
        if (auto r = core::store::queue::recover_dispatching(**conn, now(0)); !r) {
            std::fprintf(stderr, "recover: %s\n", r.error().text().c_str());
            return 3;
        }
    }
    int quiet = 0;
    for (int cycle = 1; cycle <= kMaxCycles; ++cycle) {
        auto r = core::sync::scheduler::drain_due(*pool, locks, now(cycle), factory, on_failed);
        if (!r) {
            std::fprintf(stderr, "cycle: %s\n", r.error().text().c_str());
            return 3;
        }
        quiet = unsettled(*pool) ? 0 : quiet + 1;
        if (quiet >= kQuietCycles) return 0;
    }
    return 2;
}
