// Running workers over the rounds fixture, on a fake clock that moves only
// when every live worker waits on it or on a trigger: the tests then see the
// workers' timing in simulated seconds, without sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rounds_fixture.h"
#include "support/eventually.h"

namespace rounds_test {

using namespace std::chrono_literals;

// Workers on a fake clock that moves only when every worker waits on it or
// on a trigger.
class WorkersTiming : public RoundsFixture {
protected:
    void SetUp() override {
        RoundsFixture::SetUp();
        t0 = clock.steady_now();
    }
    void TearDown() override {
        if (workers) workers->stop();
        RoundsFixture::TearDown();
    }

    // From here the clock moves only through run_until; t0 is now.
    void start() {
        clock.set_auto_advance(false);
        t0 = clock.steady_now();
        auto ctx = context();
        auto inner = session_per_thread ? own_session_per_thread(ctx.session) : ctx.session;
        ctx.session = [this, inner](std::string_view account) {
            {
                std::lock_guard l(seen_mutex);
                seen.emplace_back(std::string(account), seconds());
            }
            return inner(account);
        };
        // Every round that ends hands on its new mail, none or some: that
        // marks the round (its "net-offline" only one that tried an account).
        auto notify = ctx.notify_new_mail;
        ctx.notify_new_mail = [this, notify](const std::vector<core::sync::history::NewMail>& mail) {
            {
                std::lock_guard l(seen_mutex);
                rounds.push_back(seconds());
            }
            if (notify) notify(mail);
        };
        workers = w::Workers::start(std::move(ctx));
    }
    // From here every request at Gmail is noted with its time (first_at_gmail).
    void note_requests() {
        gmail.on_request("", [this](const GmailRequest& r) {
            std::lock_guard l(seen_mutex);
            at_gmail.push_back({r.account, r.operation, seconds()});
        });
    }
    // Each worker thread signed in on its own: the fake then tells the
    // workers' requests apart by their access tokens.
    bool session_per_thread = false;
    core::sync::scheduler::SessionLookup own_session_per_thread(core::sync::scheduler::SessionLookup known) {
        return [this, known = std::move(known)](std::string_view account)
                   -> std::expected<std::shared_ptr<const core::auth::AccountSession>, core::auth::AuthError> {
            auto signed_in = known(account);
            if (!signed_in) return signed_in;
            std::lock_guard l(seen_mutex);
            auto& own = thread_sessions[{std::string(account), std::this_thread::get_id()}];
            if (!own)
                own = std::make_shared<core::auth::AccountSession>(core::auth::AccountSession::from_refresh_token(
                    std::string(account), google.issue_refresh_token(std::string(account)), http,
                    google.auth_config(), clock));
            return own;
        };
    }
    double seconds() const {
        return std::chrono::duration<double>(clock.steady_now() - t0).count();
    }
    // Blocks (really) until every live worker waits (a test thread asleep
    // on the clock may add one).
    void settle() {
        const bool settled = test::eventually([&] {
            return clock.waiting_sleepers() + workers->waiting_on_triggers_for_testing() + lock_waiters() >= workers->running();
        });
        ASSERT_TRUE(settled) << "workers never settled: " << clock.waiting_sleepers() << " asleep, "
                             << workers->waiting_on_triggers_for_testing() << " on triggers, " << lock_waiters() << " on locks, "
                             << workers->running() << " running";
    }
    // Threads waiting for an account's lock: its holder waits on the clock
    // or a trigger, or works.
    // A test thread that waits for a lock itself counts in test_lock_waiters
    // (raised before it asks, lowered after it holds): it is no worker. While
    // a test thread holds a lock (test_lock_holders), its waiters wait for
    // real work, not for the clock, and count as busy.
    int lock_waiters() {
        if (test_lock_holders.load() > 0) return 0;
        int n = -test_lock_waiters.load();
        for (const auto& [account, s] : sessions) n += static_cast<int>(locks->mutex_for(account)->waiters());
        return n;
    }
    std::atomic<int> test_lock_waiters{0};
    std::atomic<int> test_lock_holders{0};
    // Moves the clock to t0 + `at`, deadline by deadline, settling between.
    void run_until(std::chrono::milliseconds at) {
        for (;;) {
            settle();
            if (::testing::Test::HasFatalFailure()) return;
            const auto target = t0 + at;
            auto next = clock.next_deadline();
            const auto now = clock.steady_now();
            if (now >= target) return;
            const auto to = next && *next < target ? *next : target;
            clock.advance(std::chrono::ceil<std::chrono::milliseconds>(to - now));  // a deadline a fraction of a millisecond ahead still moves
        }
    }
    std::vector<double> lookups_of(const std::string& account) {
        std::lock_guard l(seen_mutex);
        std::vector<double> out;
        for (const auto& [a, t] : seen)
            if (a == account) out.push_back(t);
        return out;
    }
    std::vector<double> round_times() {
        std::lock_guard l(seen_mutex);
        return rounds;
    }
    // The payloads of the "net-offline" events so far.
    std::vector<std::string> net_events() const {
        std::vector<std::string> out;
        for (const auto& [event, payload] : recorded.events_copy())
            if (event == "net-offline") out.push_back(payload);
        return out;
    }
    // When the account's first request of the operation reached Gmail.
    std::optional<double> first_at_gmail(const std::string& account, const std::string& operation) {
        std::lock_guard l(seen_mutex);
        for (const auto& r : at_gmail)
            if (r.account == account && r.operation == operation) return r.at;
        return std::nullopt;
    }

    core::SteadyTime t0;
    std::unique_ptr<w::Workers> workers;
    std::mutex seen_mutex;
    std::vector<std::pair<std::string, double>> seen;
    std::vector<double> rounds;
    struct AtGmail {
        std::string account, operation;
        double at;
    };
    std::vector<AtGmail> at_gmail;
    std::map<std::pair<std::string, std::thread::id>, std::shared_ptr<core::auth::AccountSession>> thread_sessions;
    std::size_t own_sessions() {
        std::lock_guard l(seen_mutex);
        return thread_sessions.size();
    }
};

}  // namespace rounds_test
