// The active account's warm-up and the prefetch of the newest inbox bodies
// against the fake Gmail: which threads are fetched, the pauses between
// them, the failures that end it and those that do not.
#include <gtest/gtest.h>

#include "core/store/quota.h"
#include "rounds_fixture.h"
#include "support/log_capture.h"
#include "core/sync/workers_internal.h"

namespace {

using namespace rounds_test;
namespace th = core::sync::thread;
using namespace std::chrono_literals;

// Calls prefetch_recent_inbox directly, with no worker context, so a failure comes back as a
// return value the tests can check. Time is read from the fixture's clock, the same one the
// prefetch is given for its pauses.
class Prefetch : public RoundsFixture {
protected:
    // Inbox threads newest first, as the store orders them.
    std::vector<std::string> newest() const {
        auto c = conn();
        // The id breaks ties between threads with the same last message time. Without it the
        // expected order could differ from run to run.
        auto st = must(c->prepare("SELECT t.id FROM threads t JOIN thread_labels l ON l.account_id = t.account_id "
                                  "AND l.thread_id = t.id AND l.label_id = 'INBOX' WHERE t.account_id = ?1 "
                                  "ORDER BY t.last_message_at DESC, t.id ASC"));
        must(st.bind(1, kAccount));
        std::vector<std::string> out;
        while (must(st.step())) out.push_back(st.text_or(0));
        return out;
    }
    // The 3 is the most threads one run takes: with five candidates the first run fetches three
    // and the next one two.
    std::expected<void, core::sync::initial::SyncError> prefetch() {
        return th::prefetch_recent_inbox(client(), *pool, *locks, kAccount, dir.path() / "cache", 30, 3, clock);
    }
    // The clock at each full fetch, recorded at the fake.
    void time_fetches() {
        // The hook is added to those already registered for threads.get, so a test may register
        // its own first and have both run.
        gmail.on_request("threads.get", [this](const GmailRequest&) {
            std::lock_guard l(times_mutex);
            fetch_times.push_back(clock.steady_now());
        });
    }
    // Every fetch at least a second after the one before, and no pause
    // after the last.
    void expect_paced() {
        // Three fetches at 0 s, 1 s and 2 s pass while the clock still reads less than 3 s at the
        // end. The check for an empty list comes first because back() needs an element.
        std::lock_guard l(times_mutex);
        ASSERT_FALSE(fetch_times.empty());
        for (std::size_t i = 1; i < fetch_times.size(); ++i) EXPECT_GE(fetch_times[i] - fetch_times[i - 1], 1s);
        EXPECT_LT(clock.steady_now() - fetch_times.back(), 1s);
    }
    // Guards fetch_times, which the fake's hook fills while a request is served and the test reads
    // afterwards.
    std::mutex times_mutex;
    std::vector<core::SteadyTime> fetch_times;
};

TEST_F(Prefetch, TheThreeNewestOfFiveAreFetchedOneSecondApart) {
    add_threads(5);
    synced();
    const auto order = newest();
    // Stops the test here if a thread is missing, since the lines below index order up to 4.
    ASSERT_EQ(order.size(), 5u);
    time_fetches();
    ASSERT_TRUE(prefetch());
    EXPECT_EQ(fetched(), (std::vector<std::string>{order[0], order[1], order[2]}));
    expect_paced();
    // The times have been checked by now, so the second run need not record any more.
    gmail.clear_request_hooks();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE account_id = ?1 AND fetched_full = 1"), 3);
    // The next run moves on to the two left.
    gmail.clear_log();
    // Threads whose messages are already fetched in full are no longer candidates, so this run
    // finds two, below its limit of three.
    ASSERT_TRUE(prefetch());
    EXPECT_EQ(fetched(), (std::vector<std::string>{order[3], order[4]}));
}

TEST_F(Prefetch, AThreadFetchedMeanwhileIsSkippedButThePauseStays) {
    add_threads(3);
    synced();
    const auto order = newest();
    // While the first is fetched, the thread view fetches the second.
    gmail.on_request("threads.get", [&](const GmailRequest& r) {
        // Segment 1 of the request path is the thread id. Only the fetch of the first thread
        // triggers the write, which therefore lands after the candidates were chosen and before
        // the second one's turn.
        if (r.segments.size() > 1 && r.segments[1] == order[0]) {
            auto c = pool->get();
            // Works only if the prefetch looks at fetched_full again before each fetch. A list
            // read once at the start would still ask for the second thread.
            if (c) (void)(*c)->execute("UPDATE messages SET fetched_full = 1 WHERE thread_id = ?1", order[1]);
        }
    });
    time_fetches();
    ASSERT_TRUE(prefetch());
    EXPECT_EQ(fetched(), (std::vector<std::string>{order[0], order[2]}));
    // The skipped one keeps its pause: two seconds between the two fetches.
    std::lock_guard l(times_mutex);
    // One pause follows the first fetch and another the skipped thread: fetches at 0 s and 2 s,
    // with nothing sent at 1 s.
    ASSERT_EQ(fetch_times.size(), 2u);
    EXPECT_GE(fetch_times[1] - fetch_times[0], 2s);
}

TEST_F(Prefetch, ANotFoundThreadIsLoggedAndTheNextOneFetched) {
    add_threads(3);
    synced();
    const auto order = newest();
    test::LogCapture logs;
    // The fault is tied to the newest thread and met once. The refused request still appears in
    // fetched(), so all three ids are expected although only two bodies arrive.
    gmail.inject(GmailFault(GmailFault::NotFound, 1, "threads.get", order[0]));
    ASSERT_TRUE(prefetch());
    EXPECT_EQ(fetched(), (std::vector<std::string>{order[0], order[1], order[2]}));
    ASSERT_EQ(logs.count("inbox body prefetch failed"), 1u);
    const auto line = logs.with_message("inbox body prefetch failed")[0];
    EXPECT_TRUE(line.has_field("thread_id"));
    EXPECT_TRUE(line.has_field("account"));
}

// Unlike a single thread that is not found, these failures would meet the next thread too, so the
// run ends with an error instead of moving on.
TEST_F(Prefetch, AccountWideFailuresEndIt) {
    struct Case {
        const char* name;
        GmailFault fault;
    };
    const std::vector<Case> cases = {
        {"quota", GmailFault(GmailFault::RateLimited, 1, "threads.get", {}, 0, "120")},
        {"forbidden", GmailFault(GmailFault::ServerError, 1, "threads.get", {}, 403)},
        {"lost connection", GmailFault(GmailFault::DropBeforeApply, -1, "threads.get")},
    };
    add_threads(3);
    synced();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // No case stores a body, so the same three threads stay candidates and one synchronisation
        // serves all the cases.
        gmail.clear_faults();
        gmail.clear_log();
        clock.advance(std::chrono::minutes(5));  // past any cool-down of the case before
        gmail.inject(k.fault);
        auto r = prefetch();
        ASSERT_FALSE(r);
        const auto asked = fetched();
        // Compares ids instead of counting requests, so repeated attempts at the first thread are
        // accepted while a request for a second one is not.
        EXPECT_TRUE(std::all_of(asked.begin(), asked.end(), [&](const auto& t) { return t == asked.front(); }))
            << "only the first candidate was tried";
    }
}

TEST_F(Prefetch, ABackoffStoredMeanwhileStopsItBeforeTheNextFetch) {
    add_threads(3);
    synced();
    const auto order = newest();
    // The back-off is written while the first thread is being fetched and lasts ten minutes
    // (600,000 ms), far beyond the one-second pause, so it still runs when the second thread's
    // turn comes.
    gmail.on_request("threads.get", [&](const GmailRequest&) {
        auto c = pool->get();
        if (c)
            (void)core::store::set_kv(**c, core::store::keys::warmup_backoff(kAccount),
                                      core::store::quota::to_json({clock.now_ms() + 600'000, 1}));
    });
    // Stopping for a stored back-off counts as success, unlike a refusal met by the prefetch's own
    // request.
    ASSERT_TRUE(prefetch());
    EXPECT_EQ(fetched(), std::vector<std::string>{order[0]});
}

// ---- the active warm-up as the warm-up worker runs it ----

class ActiveWarmup : public RoundsFixture {};

TEST_F(ActiveWarmup, AStoredPageIsAnnouncedBeforeThePrefetchStarts) {
    add_threads(2);
    add_threads(2, {"STARRED"});
    synced();
    // 99 means that no full fetch has been seen. The hook replaces it once, so later fetches
    // cannot change the number of announcements counted at the first.
    std::size_t changes_when_fetching = 99;
    gmail.on_request("threads.get", [&](const GmailRequest& r) {
        for (const auto& [k, v] : r.query)
            if (k == "format" && v == "full" && changes_when_fetching == 99)
                changes_when_fetching = recorded.changes_copy().size();
    });
    auto ctx = context();
    w::run_active_warmup(ctx);
    {
        const auto changes = recorded.changes_copy();
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].account, kAccount);
        EXPECT_TRUE(changes[0].thread_ids.empty());
        EXPECT_TRUE(changes[0].invalidate_all);
        EXPECT_FALSE(changes[0].labels_changed);
    }
    // 0 would mean that the fetch began before the announcement, and 99 that no body was fetched
    // at all.
    EXPECT_EQ(changes_when_fetching, 1u);
    // Only the two inbox threads get bodies; the starred ones are stored by the warm-up without
    // them.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE account_id = ?1 AND fetched_full = 1"), 2);
}

TEST_F(ActiveWarmup, NoActiveAccountNoSessionOrARunningBackoffMeanNoRequest) {
    add_threads(2);
    synced();
    auto ctx = context();

    // No account has this id, so set_active leaves none active and the run ends before it asks for
    // a session.
    set_active("nobody@example.com");
    w::run_active_warmup(ctx);
    EXPECT_EQ(gmail_requests(), 0u);
    EXPECT_TRUE(recorded.lookups_copy().empty());

    set_active(std::string(kAccount));
    put_kv(core::store::keys::warmup_backoff(std::string(kAccount)),
           core::store::quota::to_json({clock.now_ms() + 60'000, 1}));
    w::run_active_warmup(ctx);
    EXPECT_EQ(gmail_requests(), 0u);
    EXPECT_TRUE(recorded.lookups_copy().empty());  // deferred before the session is asked for
    {
        auto c = conn();
        must(c->execute("DELETE FROM kv WHERE key = ?1", core::store::keys::warmup_backoff(kAccount)));
    }

    test::LogCapture logs;
    // With the map empty the lookup answers not_signed_in, which both steps accept without a
    // warning.
    sessions.clear();
    w::run_active_warmup(ctx);
    EXPECT_EQ(gmail_requests(), 0u);
    EXPECT_EQ(recorded.lookups_copy().size(), 2u);  // the warm-up's and the prefetch's
    EXPECT_TRUE(logs.warnings().empty());
}

TEST_F(ActiveWarmup, AQuotaRefusalOfThePrefetchStoresTheBackoffAndHoldsEverythingBack) {
    struct Case {
        const char* name;
        std::optional<std::string> retry_after;
        std::int64_t wait_ms;
    };
    const Case cases[] = {
        {"with a retry-after", "120", 120'000},
        {"without one: the first step of the ladder", std::nullopt, 60'000},
    };
    // Six threads leave bodies to fetch in the second case, after the last run of the first case
    // has taken some.
    add_threads(6);
    synced();
    {
        auto c = conn();  // nothing left to warm: the run goes straight to the prefetch
        for (const char* l : {"INBOX", "STARRED", "SENT", "DRAFT"})
            must(core::store::set_kv(*c, core::store::keys::cursor(kAccount, l), ""));
    }
    auto ctx = context();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        {
            auto c = conn();
            // A back-off left from the case before would defer the run before it met the fault,
            // and its failure count could lead past the first step of the ladder.
            must(c->execute("DELETE FROM kv WHERE key = ?1", core::store::keys::warmup_backoff(kAccount)));
        }
        test::LogCapture logs;
        gmail.inject(GmailFault(GmailFault::RateLimited, 1, "threads.get", {}, 0, k.retry_after));
        const std::int64_t now = clock.now_ms();
        w::run_active_warmup(ctx);
        EXPECT_EQ(logs.count("active account body prefetch"), 1u);
        std::int64_t until = 0;
        {
            auto c = conn();
            const auto b = must(core::store::quota::read(*c, kAccount));
            ASSERT_TRUE(b);
            // The wait is counted from the moment of the refusal, which may be a little after now.
            // With a retry-after of 120 the end must lie from now + 120,000 up to, but not
            // including, now + 125,000 ms.
            EXPECT_GE(b->until_ms, now + k.wait_ms);
            EXPECT_LT(b->until_ms, now + k.wait_ms + 5'000);
            until = b->until_ms;
        }
        // Until then no warm-up or prefetch request is made.
        gmail.clear_log();
        // The last millisecond of the back-off still holds everything back.
        clock.set_now_ms(until - 1);
        w::run_active_warmup(ctx);
        EXPECT_EQ(gmail_requests(), 0u);
        // From then on the prefetch goes on.
        clock.advance(std::chrono::seconds(k.wait_ms / 1000 + 1));  // past the client's own cool-down too
        w::run_active_warmup(ctx);
        EXPECT_GT(fetched().size(), 0u);
    }
}

}  // namespace
