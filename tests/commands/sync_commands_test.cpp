// The synchronisation commands (threads_fetch_more, sync_now, resync_full)
// through the dispatcher: their common opening (the account's lock, then the
// session), and threads_fetch_more's decision by the stored cursor, its
// quota back-off and its silence about the network state, against the fake
// Gmail service; sync_now and resync_full: the synchronisation chosen, the
// announcement, the label refresh, the network state, the badge and the
// back-off, the lock against a racing fetch, the queued actions, and the
// session of an account that waits for the keyring taken up again.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <chrono>
#include <mutex>
#include <thread>
#include <tuple>

#include "commands/account_lock_internal.h"
#include "commands/dispatch.h"
#include "commands/sentences.h"
#include "commands/threads.h"
#include "core/auth/error.h"
#include "core/gmail/client.h"
#include "core/store/accounts.h"
#include "core/store/labels.h"
#include "core/store/mail_db.h"
#include "core/gmail/error.h"
#include "core/store/store_db.h"  // must()
#include "core/sync/coordinator.h"
#include "core/sync/queue_ops.h"
#include "core/sync/scheduler.h"
#include "support/commands_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace {

using nlohmann::json;
using core::store::testing::must;

using test::kAccount;

class SyncCommands : public test::CommandsFixture {
protected:
    // The three commands with the arguments of one account.
    struct Command {
        const char* name;
        json args;
    };
    static std::vector<Command> commands_of(const std::string& account) {
        return {
            {"threads_fetch_more", {{"account", account}, {"labelId", "INBOX"}}},
            {"threads_fetch_more", {{"account", account}, {"labelId", "INBOX"}, {"bootstrapOnly", true}}},
            {"sync_now", {{"account", account}}},
            {"resync_full", {{"account", account}}},
        };
    }

    // Every key-value entry, as "key=value;".
    std::string kv_dump() {
        auto c = db();
        auto st = c->prepare("SELECT key || '=' || value FROM kv ORDER BY key");
        EXPECT_TRUE(st) << st.error().text();
        std::string out;
        while (true) {
            auto more = st->step();
            EXPECT_TRUE(more) << more.error().text();
            if (!more || !*more) break;
            out += st->text_or(0) + ";";
        }
        return out;
    }
};

TEST_F(SyncCommands, WithoutASessionTheyAnswerItsTextWriteNothingAndFreeTheLock) {
    add_account(kAccount, true);  // stored, but never signed in
    exec("INSERT INTO kv (key, value) VALUES ('net:offline', '1')");
    const std::string kv_before = kv_dump();
    for (const auto& c : commands_of(kAccount)) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
        const auto r = call(c.name, c.args);
        EXPECT_EQ(r.envelope(), R"({"ok":false,"error":"not signed in: a@example.com","kind":"unexpected"})");
        EXPECT_TRUE(state->sync_coordinator->try_lock(kAccount)) << "the lock was left held";
    }
    EXPECT_EQ(kv_dump(), kv_before);
    EXPECT_TRUE(google.requests().empty());
    EXPECT_TRUE(app->events().empty());
    EXPECT_TRUE(app->badges().empty());
}

TEST_F(SyncCommands, TheLockIsTakenBeforeTheSessionIsLookedUp) {
    // While another step of the account holds the lock, even a command that
    // is bound to fail waits for it, and answers once it is released.
    for (const auto& c : commands_of("nobody@example.com")) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
        auto held = state->sync_coordinator->lock("nobody@example.com");
        ASSERT_TRUE(held);
        auto [responder, pending] = this->responder();
        EXPECT_FALSE(commands::dispatch(*runtime, commands::Invocation{c.name, c.args, std::move(responder)}));
        // Until the command is seen waiting at the gate (a real-time limit only as a safety net).
        const auto gate = state->sync_coordinator->mutex_for("nobody@example.com");
        ASSERT_TRUE(test::eventually([&] { return gate->waiters() > 0; }));
        ASSERT_EQ(gate->waiters(), 1u);
        // Other accounts are not held up meanwhile.
        EXPECT_EQ(call(c.name, commands_of("other@example.com")[0].args).error, "not signed in: other@example.com");
        EXPECT_FALSE(answered(pending));
        held.reset();
        EXPECT_EQ(wait(pending).error, "not signed in: nobody@example.com");
    }
}

// The account signed in at the fake.
class SignedIn : public SyncCommands {
protected:
    void SetUp() override {
        SyncCommands::SetUp();
        if (HasFatalFailure()) return;
        clock.set_auto_advance(true);  // back-off and limiter waits take no real time
        sign_in(kAccount);
    }
};

// ---- threads_fetch_more ----

class FetchMoreCommand : public SignedIn {
protected:
    void SetUp() override {
        SignedIn::SetUp();
        if (HasFatalFailure()) return;
        work = google.gmail().add_label(kAccount, "Work");
        for (int i = 0; i < 60; ++i) {
            const std::string k = std::to_string(i);
            (void)google.gmail().add_message(kAccount,
                                             "From: Sender <s" + k + "@example.org>\r\nTo: " + kAccount +
                                                 "\r\nSubject: Work " + k + "\r\nMessage-ID: <w" + k +
                                                 "@example.org>\r\nContent-Type: text/plain\r\n\r\nBody\r\n",
                                             {work});
        }
    }
    std::optional<std::string> cursor() {
        return must(core::store::get_kv(*db(), "cursor:" + kAccount + ":" + work));
    }
    void set_cursor(const std::optional<std::string>& value) {
        exec("DELETE FROM kv WHERE key LIKE 'cursor:%'");
        if (value) {
            ASSERT_TRUE(core::store::set_kv(*db(), "cursor:" + kAccount + ":" + work, *value));
        }
    }
    // The pageToken of each thread listing, "-" for none.
    std::vector<std::string> listed_tokens() {
        std::vector<std::string> out;
        for (const auto& r : google.gmail().requests()) {
            if (r.operation != "threads.list") continue;
            std::string token = "-";
            for (const auto& [k, v] : r.query)
                if (k == "pageToken") token = v;
            out.push_back(token);
        }
        return out;
    }
    json more(json extra = json::object()) {
        extra["account"] = kAccount;
        extra["labelId"] = work;
        return extra;
    }
    std::string work;
};

TEST_F(FetchMoreCommand, TheStoredCursorDecidesWhatIsFetched) {
    // The first page, from no cursor, gives the token of the second.
    const auto first = call("threads_fetch_more", more());
    ASSERT_EQ(first.envelope(), R"({"ok":true,"value":{"added":50}})");
    const auto token = cursor();
    ASSERT_TRUE(token && !token->empty());

    constexpr std::string_view kToken = "<token>";     // stands for the second page's token
    constexpr std::string_view kNewToken = "<new>";    // a page token the fake issued for this call
    struct Case {
        const char* name;
        json bootstrap_only;  // null: left out
        std::optional<std::string> cursor;
        std::int64_t added;
        std::vector<std::string> tokens;  // listings made
        std::optional<std::string> cursor_after;
    };
    const Case cases[] = {
        {"bootstrap, never paged", true, std::nullopt, 50, {"-"}, std::string(kNewToken)},
        {"bootstrap, fully paged", true, "", 0, {}, ""},
        {"bootstrap, paged part way", true, std::string(kToken), 0, {}, std::string(kToken)},
        {"never paged", nullptr, std::nullopt, 50, {"-"}, std::string(kNewToken)},
        {"never paged, false given", false, std::nullopt, 50, {"-"}, std::string(kNewToken)},
        {"fully paged", false, "", 0, {}, ""},
        {"the next page", nullptr, std::string(kToken), 10, {std::string(kToken)}, ""},
    };
    const auto real = [&](const std::optional<std::string>& v) {
        return v && *v == kToken ? token : v;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_cursor(real(c.cursor));
        google.gmail().clear_log();
        json args = more();
        if (!c.bootstrap_only.is_null()) args["bootstrapOnly"] = c.bootstrap_only;
        const auto r = call("threads_fetch_more", args);
        EXPECT_EQ(r.envelope(), R"({"ok":true,"value":{"added":)" + std::to_string(c.added) + "}}");
        std::vector<std::string> want_tokens;
        for (const auto& t : c.tokens) want_tokens.push_back(t == kToken ? *token : t);
        EXPECT_EQ(listed_tokens(), want_tokens);
        if (c.tokens.empty()) {
            EXPECT_TRUE(google.gmail().requests().empty());
        }
        if (c.cursor_after == kNewToken) {
            const auto now = cursor();
            EXPECT_TRUE(now && !now->empty() && now != c.cursor);
        } else {
            EXPECT_EQ(cursor(), real(c.cursor_after));
        }
    }
    // It neither publishes the network state nor refreshes the badge.
    EXPECT_TRUE(app->events().empty());
    EXPECT_TRUE(app->badges().empty());
    EXPECT_FALSE(must(core::store::get_kv(*db(), "net:offline")));
}

TEST_F(FetchMoreCommand, AQuotaRefusalDefersTheWarmupAndAnswersItsText) {
    google.gmail().inject(test::fake_google::GmailFault(test::fake_google::GmailFault::RateLimited, -1,
                                                        "threads.list", {}, 0, "30"));
    test::LogCapture log;
    const auto r = call("threads_fetch_more", more());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, core::gmail::error::GmailError::rate_limited(30).text());
    EXPECT_TRUE(must(core::store::get_kv(*db(), "sync:warmup-backoff:" + kAccount)));
    EXPECT_EQ(log.with_message("Gmail quota reached; background warmup deferred").size(), 1u);
    EXPECT_FALSE(cursor());
    EXPECT_TRUE(state->sync_coordinator->try_lock(kAccount));
}

TEST_F(FetchMoreCommand, AFailureOnTheWayLeavesTheNetworkStateAlone) {
    google.stop();
    const auto r = call("threads_fetch_more", more());
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(must(core::store::get_kv(*db(), "net:offline")));
    EXPECT_FALSE(must(core::store::get_kv(*db(), "sync:warmup-backoff:" + kAccount)));
    EXPECT_TRUE(app->events().empty());
    EXPECT_TRUE(app->badges().empty());
    EXPECT_TRUE(state->sync_coordinator->try_lock(kAccount));
}

// ---- sync_now and resync_full ----

class SyncNow : public SignedIn {
protected:
    // A new unread inbox mail from someone else; its message id.
    std::string deliver(const std::string& subject) {
        return google.gmail().add_message(kAccount, "From: Friend <friend@example.org>\r\nTo: " + kAccount +
                                                        "\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
                                                        "@example.org>\r\nContent-Type: text/plain\r\n\r\nHi\r\n");
    }
    std::optional<std::string> kv(const std::string& key) { return must(core::store::get_kv(*db(), key)); }
    // One outbox cycle now; the failures it reported.
    std::vector<std::string> drain_outbox() {
        const auto factory = core::sync::scheduler::make_session_factory(
            [&](std::string_view account) { return state->session(account); }, state->http, state->gmail_options());
        std::vector<std::string> failures;
        auto drained = core::sync::scheduler::drain_due(
            state->pool, *state->sync_coordinator, clock.now_ms(), factory,
            [&](std::string_view, std::int64_t, std::string_view error) { failures.emplace_back(error); });
        EXPECT_TRUE(drained) << drained.error().text();
        return failures;
    }
    // One field ("id", "subject") of the INBOX rows, sorted.
    std::vector<std::string> inbox(const char* field) {
        const auto r = call("threads_list", {{"account", kAccount}, {"labelId", "INBOX"}});
        EXPECT_TRUE(r.ok) << r.error;
        std::vector<std::string> out;
        for (const auto& t : r.value["items"]) out.push_back(t[field].get<std::string>());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> net_events() {
        std::vector<std::string> out;
        for (const auto& e : app->events_named("net-offline")) out.push_back(e.payload);
        return out;
    }
    std::int64_t count_rows(const std::string& sql) {
        auto c = db();
        auto st = must(c->prepare(sql));
        EXPECT_TRUE(must(st.step()));
        return st.int_or(0, -1);
    }
    // The next start, with the keyring locked: the account waits for it.
    void restart_with_locked_keyring() {
        runtime.reset();
        state.reset();
        tokens->set_locked(true);
        auto restarted = build_state();
        ASSERT_TRUE(restarted) << restarted.error();
        state = std::move(*restarted);
        runtime = std::make_unique<commands::Runtime>(*app);
        runtime->manage(state);
        ASSERT_TRUE(state->waits_for_keyring(kAccount));
    }
    // Three mails with the label, for a fetch racing sync_now.
    void add_mails_to(const std::string& work) {
        for (int i = 0; i < 3; ++i)
            (void)google.gmail().add_message(kAccount,
                                             "From: S <s@example.org>\r\nTo: " + kAccount + "\r\nSubject: w" +
                                                 std::to_string(i) + "\r\nMessage-ID: <w" + std::to_string(i) +
                                                 "@example.org>\r\nContent-Type: text/plain\r\n\r\nB\r\n",
                                             {work});
    }
    // Runs sync_now; at its first Gmail request a threads_fetch_more of
    // `label` is dispatched and seen waiting for the account's lock. Answers
    // how many "net-offline" events were sent at each of the fetch's
    // listings (sync_now sends its one at its finish, under the lock).
    std::vector<std::size_t> sync_now_with_racing_fetch(const std::string& label) {
        const auto gate = state->sync_coordinator->mutex_for(kAccount);
        std::mutex m;
        std::shared_ptr<Pending> fetch;
        std::vector<std::size_t> seen_at_fetch;
        google.gmail().on_request({}, [&](const test::fake_google::GmailRequest& r) {
            bool start = false;
            {
                std::lock_guard lock(m);
                if (!fetch) start = true;
                if (r.operation == "threads.list")
                    for (const auto& [k, v] : r.query)
                        if (k == "labelIds" && v == label) seen_at_fetch.push_back(net_events().size());
            }
            if (!start) return;
            auto [responder, pending] = this->responder();
            {
                std::lock_guard lock(m);
                fetch = pending;
            }
            EXPECT_FALSE(commands::dispatch(
                *runtime, commands::Invocation{"threads_fetch_more", json{{"account", kAccount}, {"labelId", label}},
                                               std::move(responder)}));
            EXPECT_TRUE(test::eventually([&] { return gate->waiters() > 0; }));
            EXPECT_EQ(gate->waiters(), 1u);
        });
        const auto synced = call("sync_now", {{"account", kAccount}});
        EXPECT_TRUE(synced.ok) << synced.error;
        std::shared_ptr<Pending> pending;
        {
            std::lock_guard lock(m);
            pending = fetch;
        }
        EXPECT_TRUE(pending);
        if (pending) {
            const auto fetched = wait(pending);
            EXPECT_TRUE(fetched.ok) << fetched.error;
        }
        google.gmail().clear_request_hooks();
        std::lock_guard lock(m);
        return seen_at_fetch;
    }
};

TEST_F(SyncNow, TheFirstRunsTheInitialSynchronisationAndAnnouncesNothing) {
    for (int i = 0; i < 3; ++i) (void)deliver("first" + std::to_string(i));
    test::LogCapture log;
    const auto r = call("sync_now", {{"account", kAccount}, {"extra", 1}});
    EXPECT_EQ(r.envelope(), R"({"ok":true,"value":{"added":3}})");
    EXPECT_EQ(google.gmail().count("labels.list"), 1u);  // the labels are not refreshed a second time
    EXPECT_TRUE(must(core::store::accounts::history_id(*db(), kAccount)));
    EXPECT_EQ(kv("net:offline"), "0");
    EXPECT_EQ(net_events(), (std::vector<std::string>{"false"}));
    EXPECT_TRUE(app->notifications().empty());
    // The announcement step's refresh, then the finish's.
    EXPECT_EQ(app->badges(), (std::vector<std::optional<std::int64_t>>{3, 3}));
    const auto finished = log.with_message("sync_now finished");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].fields, (std::vector<std::string>{"account", "added"}));
    EXPECT_TRUE(state->sync_coordinator->try_lock(kAccount));
}

TEST_F(SyncNow, AnIncrementalRunAnnouncesUnlessMutedCountsItsThreadsAndRefreshesTheLabels) {
    ASSERT_TRUE(call("sync_now", {{"account", kAccount}}).ok);
    struct Case {
        const char* name;
        std::optional<std::string> setting;  // "notify:enabled"
        bool announced;
    };
    const Case cases[] = {{"absent", std::nullopt, true}, {"exactly 0", "0", false}, {"false", "false", true}};
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM kv WHERE key = 'notify:enabled'");
        if (c.setting) {
            ASSERT_TRUE(core::store::set_kv(*db(), "notify:enabled", *c.setting));
        }
        const std::string a = "new" + std::to_string(round) + "a", b = "new" + std::to_string(round) + "b";
        ++round;
        (void)deliver(a);
        (void)deliver(b);
        const auto labels_before = google.gmail().count("labels.list");
        const auto badges_before = app->badges().size();
        const auto shown_before = app->notifications().size();
        const auto r = call("sync_now", {{"account", kAccount}});
        EXPECT_EQ(r.envelope(), R"({"ok":true,"value":{"added":2}})");
        EXPECT_EQ(google.gmail().count("labels.list"), labels_before + 1);
        const auto shown = app->notifications();
        std::vector<std::string> bodies;
        for (auto i = shown_before; i < shown.size(); ++i) bodies.push_back(shown[i].body);
        const std::vector<std::string> want = c.announced ? std::vector<std::string>{a, b} : std::vector<std::string>{};
        EXPECT_EQ(bodies, want);
        // Refreshed by the announcement step and by the finish, muted or not.
        const auto badges = app->badges();
        ASSERT_EQ(badges.size(), badges_before + 2);
        EXPECT_EQ(badges.back(), std::optional<std::int64_t>(2 * round));
        EXPECT_EQ(net_events().back(), "false");
    }
}

TEST_F(SyncNow, AFailedLabelRefreshOnlyLogsAndStoresTheBackoff) {
    ASSERT_TRUE(call("sync_now", {{"account", kAccount}}).ok);
    (void)deliver("later");
    google.gmail().inject(test::fake_google::GmailFault(test::fake_google::GmailFault::RateLimited, -1,
                                                        "labels.list", {}, 0, "30"));
    test::LogCapture log;
    const auto r = call("sync_now", {{"account", kAccount}});
    EXPECT_EQ(r.envelope(), R"({"ok":true,"value":{"added":1}})");
    const auto warned = log.with_message("manual label definition refresh failed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].fields, (std::vector<std::string>{"account", "err"}));
    EXPECT_EQ(log.count("Gmail quota reached; background warmup deferred"), 1u);
    EXPECT_TRUE(kv("sync:warmup-backoff:" + kAccount));
    EXPECT_EQ(app->notifications().size(), 1u);
    EXPECT_EQ(kv("net:offline"), "0");
}

TEST_F(SyncNow, AnExpiredHistoryIdRunsTheFullResynchronisation) {
    (void)deliver("kept");
    ASSERT_TRUE(call("sync_now", {{"account", kAccount}}).ok);
    (void)deliver("after");
    google.gmail().set_history_retained_from(kAccount, google.gmail().history_id(kAccount) + 1);
    google.gmail().clear_log();
    const auto r = call("sync_now", {{"account", kAccount}});
    EXPECT_EQ(r.envelope(), R"({"ok":true,"value":{"added":2}})");  // every thread of the account
    EXPECT_EQ(google.gmail().count("history.list"), 1u);
    EXPECT_TRUE(app->notifications().empty());  // the rebuild announces nothing
    EXPECT_EQ(kv("net:offline"), "0");
    EXPECT_EQ(app->badges().back(), std::optional<std::int64_t>(2));
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM threads WHERE account_id = 'a@example.com'"), 2);
}

TEST_F(SyncNow, OfflineThenBackPublishesTheStateAndWakesTheQueue) {
    ASSERT_TRUE(call("sync_now", {{"account", kAccount}}).ok);
    exec("INSERT INTO op_queue (account_id, kind, payload, created_at, dispatch_state, next_attempt_at) VALUES "
         "('a@example.com', 'modify_thread', '{}', 1, 'pending', 9999999999999), "
         "('a@example.com', 'send_mail', '{}', 1, 'unknown', 9999999999999), "
         "('a@example.com', 'modify_thread', '{}', 1, 'dispatching', 9999999999999)");
    const auto events_before = net_events().size();
    const auto badges_before = app->badges().size();
    google.gmail().inject(test::fake_google::GmailFault(test::fake_google::GmailFault::DropBeforeApply, -1));
    const auto down = call("sync_now", {{"account", kAccount}});
    EXPECT_FALSE(down.ok);
    EXPECT_FALSE(down.error.empty());
    EXPECT_EQ(kv("net:offline"), "1");
    auto after_down = net_events();
    EXPECT_EQ(std::vector<std::string>(after_down.begin() + static_cast<long>(events_before), after_down.end()),
              (std::vector<std::string>{"true"}));
    EXPECT_EQ(app->badges().size(), badges_before);  // no badge after a failure
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM op_queue WHERE next_attempt_at = 0"), 0);
    EXPECT_FALSE(kv("sync:warmup-backoff:" + kAccount));
    EXPECT_TRUE(state->sync_coordinator->try_lock(kAccount));

    google.gmail().clear_faults();
    const auto up = call("sync_now", {{"account", kAccount}});
    ASSERT_TRUE(up.ok) << up.error;
    EXPECT_EQ(kv("net:offline"), "0");
    EXPECT_EQ(net_events().back(), "false");
    EXPECT_EQ(net_events().size(), after_down.size() + 1);
    // The pending and the unknown row are due at once; the dispatching one is left.
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM op_queue WHERE next_attempt_at = 0 AND dispatch_state IN "
                         "('pending', 'unknown')"),
              2);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM op_queue WHERE next_attempt_at = 0"), 2);
}

// What the page decides on for each way Gmail fails a synchronisation.
TEST_F(SyncNow, EachFailureOfGmailAnswersTheKindThePageDecidesOn) {
    using commands::ErrorKind;
    using test::fake_google::GmailFault;
    struct Case {
        const char* name;
        GmailFault fault;
        ErrorKind kind;
        const char* envelope_kind;
        const char* form;  // none: raw
    };
    const Case cases[] = {
        {"no connection", GmailFault(GmailFault::DropBeforeApply, -1), ErrorKind::Offline, "offline",
         "sentence_with_list_hint"},
        {"answered 503", GmailFault(GmailFault::ServerError, -1, {}, {}, 503), ErrorKind::GmailUnavailable,
         "gmail_unavailable", nullptr},
        {"answered 400", GmailFault(GmailFault::BadRequest, -1), ErrorKind::Gmail, "gmail", nullptr},
        // Last: the client then keeps to Google's retry-after.
        {"quota", GmailFault(GmailFault::RateLimited, -1, {}, {}, 0, "30"), ErrorKind::GmailUnavailable,
         "gmail_unavailable", "sentence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        google.gmail().clear_faults();
        google.gmail().inject(c.fault);
        for (const char* command : {"sync_now", "resync_full"}) {
            const auto r = call(command, {{"account", kAccount}});
            ASSERT_FALSE(r.ok) << command;
            EXPECT_EQ(r.kind, c.kind) << command << ": " << r.error;
            auto envelope = json({{"ok", false}, {"error", r.error}, {"kind", c.envelope_kind}});
            if (c.form) envelope["form"] = c.form;
            EXPECT_EQ(json::parse(r.envelope()), envelope) << command << ": " << r.error;
        }
    }
}

TEST_F(SyncNow, ResyncFullStoresEveryThreadAndPublishesTheOnlineState) {
    for (int i = 0; i < 3; ++i) (void)deliver("full" + std::to_string(i));
    const auto r = call("resync_full", {{"account", kAccount}});
    EXPECT_EQ(r.envelope(), R"({"ok":true,"value":{"added":3}})");
    EXPECT_EQ(kv("net:offline"), "0");
    EXPECT_EQ(net_events(), (std::vector<std::string>{"false"}));
    EXPECT_EQ(app->badges(), (std::vector<std::optional<std::int64_t>>{3}));
    EXPECT_TRUE(app->notifications().empty());
    EXPECT_TRUE(state->sync_coordinator->try_lock(kAccount));
}

TEST_F(SyncNow, AQuotaRefusalOfTheFullResynchronisationDefersTheWarmup) {
    (void)deliver("one");
    google.gmail().inject(test::fake_google::GmailFault(test::fake_google::GmailFault::RateLimited, -1, {}, {}, 0,
                                                        "30"));
    test::LogCapture log;
    const auto r = call("resync_full", {{"account", kAccount}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, core::gmail::error::GmailError::rate_limited(30).text());
    EXPECT_TRUE(kv("sync:warmup-backoff:" + kAccount));
    EXPECT_EQ(log.count("Gmail quota reached; background warmup deferred"), 1u);
    EXPECT_FALSE(kv("net:offline"));  // a quota refusal is no failure on the way
    EXPECT_TRUE(net_events().empty());
    EXPECT_TRUE(app->badges().empty());
    EXPECT_TRUE(state->sync_coordinator->try_lock(kAccount));
}

TEST_F(SyncNow, AFailureOnTheWayOfTheFullResynchronisationPublishesTheOfflineState) {
    google.gmail().inject(test::fake_google::GmailFault(test::fake_google::GmailFault::DropBeforeApply, -1));
    const auto r = call("resync_full", {{"account", kAccount}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(kv("net:offline"), "1");
    EXPECT_EQ(net_events(), (std::vector<std::string>{"true"}));
    EXPECT_TRUE(app->badges().empty());
}


TEST_F(SyncNow, ARacingFetchOfTheSameAccountWaitsUntilTheSynchronisationIsDone) {
    const std::string work = google.gmail().add_label(kAccount, "Work");
    add_mails_to(work);
    const auto seen_at_fetch = sync_now_with_racing_fetch(work);
    ASSERT_FALSE(seen_at_fetch.empty());
    for (auto n : seen_at_fetch) EXPECT_EQ(n, 1u) << "the fetch reached Gmail while sync_now ran";
}


// The full re-synchronisation of sync_now (the history id expired) hands
// the account's lock over between its steps: a fetch that waits for the
// lock reaches Gmail while sync_now still runs.
TEST_F(SyncNow, AFetchWaitingDuringItsFullResynchronisationGoesOnBetweenItsSteps) {
    const std::string work = google.gmail().add_label(kAccount, "Work");
    ASSERT_TRUE(call("sync_now", {{"account", kAccount}}).ok);
    add_mails_to(work);
    google.gmail().set_history_retained_from(kAccount, google.gmail().history_id(kAccount) + 1);
    const std::size_t events_before = net_events().size();
    const auto seen_at_fetch = sync_now_with_racing_fetch(work);
    ASSERT_FALSE(seen_at_fetch.empty());
    for (auto n : seen_at_fetch) EXPECT_EQ(n, events_before) << "the fetch waited for the whole synchronisation";
}

// A full re-synchronisation of 1,500 threads, held at its first thread
// fetch while the user dispatches 40 commands (opens of unopened threads,
// mark-reads, Gmail searches, fetches of a label): none is refused, each is
// answered while the run goes on between its steps, and the run completes.
TEST_F(SyncNow, FortyCommandsBesideALongResynchronisationAreAllServed) {
    for (int i = 0; i < 1500; ++i)
        (void)google.gmail().add_message(kAccount, "From: S <s@example.org>\r\nTo: " + kAccount + "\r\nSubject: m" +
                                                       std::to_string(i) + "\r\nMessage-ID: <m" + std::to_string(i) +
                                                       "@example.org>\r\nContent-Type: text/plain\r\n\r\nB\r\n");
    ASSERT_TRUE(call("sync_now", {{"account", kAccount}}).ok);
    const auto stored = inbox("id");
    ASSERT_GE(stored.size(), 20u);

    std::mutex m;
    std::condition_variable cv;
    bool dispatched = false, held = false;
    google.gmail().on_request("threads.get", [&](const test::fake_google::GmailRequest&) {
        std::unique_lock lock(m);
        if (held) return;
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return dispatched; });
    });
    auto [run_responder, run] = responder();
    ASSERT_FALSE(commands::dispatch(*runtime, commands::Invocation{"resync_full", json{{"account", kAccount}},
                                                                   std::move(run_responder)}));
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return held; });
    }
    std::vector<std::pair<std::string, json>> user;
    for (int i = 0; i < 10; ++i) {
        user.push_back({"thread_get", {{"account", kAccount}, {"threadId", stored[i]}}});
        user.push_back({"thread_mark_read", {{"account", kAccount}, {"threadIds", {stored[10 + i]}}, {"undoable", false}}});
        user.push_back({"search_remote", {{"account", kAccount}, {"query", "m" + std::to_string(i)}}});
        user.push_back({"threads_fetch_more", {{"account", kAccount}, {"labelId", "INBOX"}}});
    }
    std::vector<std::shared_ptr<Pending>> answers;
    for (auto& [name, args] : user) {
        auto [r, pending] = responder();
        ASSERT_FALSE(commands::dispatch(*runtime, commands::Invocation{name, args, std::move(r)}));
        answers.push_back(pending);
    }
    {
        std::lock_guard lock(m);
        dispatched = true;
    }
    cv.notify_all();
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const auto r = wait(answers[i]);
        EXPECT_TRUE(r.ok) << user[i].first << ": " << r.error;
    }
    const auto done = wait(run);
    EXPECT_TRUE(done.ok) << done.error;
    EXPECT_EQ(commands::lock_waiters(), 0u);
}

TEST_F(SyncNow, ArchiveUndoArchiveReachesGmailAndTheListAgrees) {
    const std::string kept = deliver("kept");
    const std::string archived = deliver("archived");
    ASSERT_EQ(call("sync_now", {{"account", kAccount}}).envelope(), R"({"ok":true,"value":{"added":2}})");
    const auto subjects = [&] { return inbox("subject"); };
    std::string thread;
    const auto listed = call("threads_list", {{"account", kAccount}, {"labelId", "INBOX"}});
    for (const auto& t : listed.value["items"])
        if (t["subject"] == "archived") thread = t["id"].get<std::string>();
    ASSERT_FALSE(thread.empty());
    const json archive{{"account", kAccount}, {"threadIds", {thread}}, {"add", json::array()}, {"remove", {"INBOX"}}};

    const auto first = call("thread_modify", archive);
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_EQ(subjects(), std::vector<std::string>{"kept"});
    EXPECT_EQ(call("op_undo", {{"opId", first.value["opId"]}}).envelope(), R"({"ok":true,"value":true})");
    EXPECT_EQ(subjects(), (std::vector<std::string>{"archived", "kept"}));
    const auto second = call("thread_modify", archive);
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_EQ(subjects(), std::vector<std::string>{"kept"});

    // The outbox delivers the second archive once its undo window is over.
    clock.advance(std::chrono::milliseconds(core::sync::queue::kUndoWindowMs + 1));
    EXPECT_TRUE(drain_outbox().empty());
    EXPECT_EQ(google.gmail().count("threads.modify"), 1u);  // the undone one never left
    const auto in_inbox = [&](const std::string& message) {
        const auto labels = google.gmail().message_labels(kAccount, message);
        EXPECT_TRUE(labels);
        return labels && std::find(labels->begin(), labels->end(), "INBOX") != labels->end();
    };
    EXPECT_FALSE(in_inbox(archived));
    EXPECT_TRUE(in_inbox(kept));

    // The next synchronisation agrees with Gmail and the list with it.
    const auto synced = call("sync_now", {{"account", kAccount}});
    ASSERT_TRUE(synced.ok) << synced.error;
    EXPECT_EQ(subjects(), std::vector<std::string>{"kept"});
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM op_queue WHERE dispatch_state NOT IN ('sent', 'reconciled')"), 0);
}


// The keyring locked at the next start: the account stays usable, its
// actions applied and queued (the outbox leaves them untouched, neither
// sent nor failed). A synchronisation reads the token again: refused while
// the keyring stays locked; once it is unlocked the session is back and
// what was queued goes out.
TEST_F(SyncNow, ALockedKeyringAtStartUpQueuesActionsThatGoOutOnceItIsUnlocked) {
    const std::string archived = deliver("archived");
    ASSERT_EQ(call("sync_now", {{"account", kAccount}}).envelope(), R"({"ok":true,"value":{"added":1}})");
    const auto listed = inbox("id");
    ASSERT_EQ(listed.size(), 1u);
    const std::string thread = listed[0];

    restart_with_locked_keyring();
    if (HasFatalFailure()) return;
    const std::string locked(commands::sentences::auth::kKeychainUnavailable);

    const json archive{{"account", kAccount}, {"threadIds", {thread}}, {"add", json::array()}, {"remove", {"INBOX"}}};
    const auto queued = call("thread_modify", archive);
    ASSERT_TRUE(queued.ok) << queued.error;
    EXPECT_TRUE(inbox("id").empty());

    clock.advance(std::chrono::milliseconds(core::sync::queue::kUndoWindowMs + 1));
    EXPECT_TRUE(drain_outbox().empty());
    EXPECT_EQ(google.gmail().count("threads.modify"), 0u);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM op_queue WHERE dispatch_state = 'pending' AND attempts = 0"), 1);

    // Refused while the keyring stays locked (each time asking it again),
    // and for an address that is no account.
    google.gmail().clear_log();
    const int loads = tokens->calls(test::MemoryTokenStore::Op::Load);
    // The kind is what offers unlocking the keyring on the page.
    using commands::ErrorKind;
    const std::vector<std::tuple<std::string, std::string, ErrorKind>> refused = {
        {kAccount, locked, ErrorKind::KeyringLocked},
        {kAccount, locked, ErrorKind::KeyringLocked},
        {"nobody@example.com", "not signed in: nobody@example.com", ErrorKind::Unexpected},
    };
    for (const auto& [email, text, kind] : refused) {
        const auto r = call("sync_now", {{"account", email}});
        EXPECT_EQ(r.error, text) << email;
        EXPECT_EQ(r.kind, kind) << email;
    }
    EXPECT_EQ(tokens->calls(test::MemoryTokenStore::Op::Load), loads + 2);
    EXPECT_TRUE(google.gmail().requests().empty());
    EXPECT_TRUE(state->waits_for_keyring(kAccount));
    EXPECT_TRUE(state->sync_coordinator->try_lock(kAccount)) << "the lock was left held";

    // Unlocked: the session is back, the account synchronises, and the
    // archive reaches Gmail once at the outbox's next cycle.
    tokens->set_locked(false);
    const auto synced = call("sync_now", {{"account", kAccount}});
    ASSERT_TRUE(synced.ok) << synced.error;
    EXPECT_FALSE(state->waits_for_keyring(kAccount));
    EXPECT_TRUE(state->session(kAccount));
    EXPECT_EQ(tokens->calls(test::MemoryTokenStore::Op::Load), loads + 3);
    EXPECT_TRUE(inbox("id").empty());
    EXPECT_TRUE(drain_outbox().empty());
    EXPECT_EQ(google.gmail().count("threads.modify"), 1u);
    const auto labels = google.gmail().message_labels(kAccount, archived);
    ASSERT_TRUE(labels);
    EXPECT_EQ(std::count(labels->begin(), labels->end(), "INBOX"), 0);
    // With its session the account's keyring is not asked again.
    EXPECT_TRUE(call("sync_now", {{"account", kAccount}}).ok);
    EXPECT_EQ(tokens->calls(test::MemoryTokenStore::Op::Load), loads + 3);
    EXPECT_TRUE(inbox("id").empty());
}

// While the keyring answers a synchronisation's read, the account is
// removed or signed in again: that stands, the session read is not put over
// it. Neither waits for the keyring: the read holds the account's lock no
// more than any transaction.
TEST_F(SyncNow, ARemovalOrANewSignInWhileTheKeyringAnswersStands) {
    const struct {
        const char* name;
        bool removed;  // else signed in again
        const char* answer;
    } cases[] = {
        {"removed", true, R"({"ok":false,"error":"not signed in: a@example.com","kind":"unexpected"})"},
        {"signed in again", false, R"({"ok":true,"value":{"added":0}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sign_in(kAccount);
        restart_with_locked_keyring();
        if (HasFatalFailure()) return;
        tokens->set_locked(false);
        const auto read = tokens->secret(kAccount);
        ASSERT_TRUE(read);
        state::AppState::SessionPtr meanwhile;
        tokens->set_observer([&](test::MemoryTokenStore::Op op, std::string_view account) {
            if (op != test::MemoryTokenStore::Op::Load || account != kAccount) return;
            tokens->set_observer({});
            EXPECT_TRUE(state->sync_coordinator->try_lock(kAccount)) << "the keyring is read under the lock";
            if (c.removed) {
                const auto removed = call("auth_remove_account", {{"email", kAccount}});
                EXPECT_EQ(removed.envelope(), R"({"ok":true,"value":{"warning":null}})");
                // As if the keyring had given the token before the removal deleted it.
                tokens->put(kAccount, *read);
            } else {
                sign_in(kAccount);
                meanwhile = state->session(kAccount).value_or(nullptr);
            }
        });
        EXPECT_EQ(call("sync_now", {{"account", kAccount}}).envelope(), c.answer);
        EXPECT_FALSE(state->waits_for_keyring(kAccount));
        const auto session = state->session(kAccount);
        if (c.removed) {
            EXPECT_FALSE(session);
        } else {
            ASSERT_TRUE(session && meanwhile);
            EXPECT_EQ(session->get(), meanwhile.get()) << "the new sign-in's session stays";
        }
        tokens->set_observer({});
    }
}

TEST_F(SyncNow, QueuedActionsSurviveSynchronisationsThatChangeTheirThread) {
    const std::string first = deliver("topic");
    const std::string reply = google.gmail().add_message(
        kAccount, "From: Friend <friend@example.org>\r\nTo: " + kAccount +
                      "\r\nSubject: Re: topic\r\nMessage-ID: <reply@example.org>\r\nIn-Reply-To: <topic@example.org>"
                      "\r\nContent-Type: text/plain\r\n\r\nAgain\r\n");
    (void)deliver("other");
    ASSERT_TRUE(call("sync_now", {{"account", kAccount}}).ok);
    std::string thread;
    {
        const auto listed = call("threads_list", {{"account", kAccount}, {"labelId", "INBOX"}});
        for (const auto& t : listed.value["items"])
            if (t["messageCount"] == 2) thread = t["id"].get<std::string>();
    }
    ASSERT_FALSE(thread.empty());
    ASSERT_TRUE(call("thread_modify", {{"account", kAccount}, {"threadIds", {thread}}, {"add", json::array()},
                                       {"remove", {"INBOX"}}})
                    .ok);
    ASSERT_TRUE(call("thread_mark_read", {{"account", kAccount}, {"threadIds", {thread}}, {"undoable", false}}).ok);

    // The queued actions' view of the thread: out of the inbox and read,
    // whatever else Gmail changed on it meanwhile.
    const auto check = [&](const char* step, const std::string& starred_message) {
        SCOPED_TRACE(step);
        const auto inbox = call("threads_list", {{"account", kAccount}, {"labelId", "INBOX"}});
        ASSERT_TRUE(inbox.ok) << inbox.error;
        for (const auto& t : inbox.value["items"]) EXPECT_NE(t["id"], thread) << "the archive was lost";
        const auto starred = call("threads_list", {{"account", kAccount}, {"labelId", "STARRED"}});
        ASSERT_TRUE(starred.ok) << starred.error;
        ASSERT_EQ(starred.value["items"].size(), 1u) << "Gmail's change to " << starred_message << " is missing";
        EXPECT_EQ(starred.value["items"][0]["id"], thread);
        EXPECT_EQ(starred.value["items"][0]["isUnread"], false) << "the mark-read was lost";
        EXPECT_EQ(count_rows("SELECT COUNT(*) FROM op_queue WHERE dispatch_state = 'pending'"), 2);
    };
    google.gmail().relabel_message(kAccount, reply, {"STARRED"}, {});
    ASSERT_TRUE(call("sync_now", {{"account", kAccount}}).ok);
    check("after sync_now", reply);
    google.gmail().relabel_message(kAccount, reply, {}, {"STARRED"});
    google.gmail().relabel_message(kAccount, first, {"STARRED"}, {});
    ASSERT_TRUE(call("resync_full", {{"account", kAccount}}).ok);
    check("after resync_full", first);
}


TEST_F(SyncNow, ActionsAndUndoesNeverMeetALockedStoreWhileSynchronisationWrites) {
    (void)deliver("busy");
    ASSERT_TRUE(call("sync_now", {{"account", kAccount}}).ok);
    const auto listed = call("threads_list", {{"account", kAccount}, {"labelId", "INBOX"}});
    ASSERT_EQ(listed.value["items"].size(), 1u);
    const std::string thread = listed.value["items"][0]["id"].get<std::string>();

    // A synchronisation's label write (its own immediate transaction, with
    // counts that change every time): a few of them as each pair starts, so
    // they meet the actions' transactions. Triggered per pair rather than in
    // a loop without pause: a writer that takes the write lock back at once
    // would starve every other writer, which no synchronisation does.
    auto session = state->session(kAccount);
    ASSERT_TRUE(session);
    const core::gmail::client::GmailClient client(state->http, std::move(*session), state->gmail_options());
    auto labels = client.list_labels_with_counts();
    ASSERT_TRUE(labels) << labels.error().text();
    std::mutex m;
    std::condition_variable_any cv;
    std::uint64_t round = 0;
    std::uint64_t written_round = 0;  // the last round whose writes ended
    int writes = 0;
    std::vector<std::string> writer_errors;
    std::jthread writer([&, labels = *labels](std::stop_token stop) mutable {
        std::uint64_t seen = 0;
        for (std::uint64_t n = 0;; ++n) {
            {
                std::unique_lock lock(m);
                if (!cv.wait(lock, stop, [&] { return round != seen; })) return;
                seen = round;
            }
            for (int k = 0; k < 3; ++k) {
                for (auto& l : labels)
                    if (l.id == "INBOX") l.messages_unread = (3 * n + static_cast<std::uint64_t>(k)) % 7;
                auto conn = state->pool.get();
                auto written = conn ? core::store::labels::refresh_label_definitions(**conn, kAccount, labels)
                                    : core::store::Result<bool>(std::unexpected(conn.error()));
                std::lock_guard lock(m);
                if (!written) writer_errors.push_back(written.error().text());
                ++writes;
            }
            {
                std::lock_guard lock(m);
                written_round = seen;
            }
            cv.notify_all();
        }
    });

    std::vector<std::string> failures;
    for (int i = 0; i < 500 && failures.size() < 5; ++i) {
        {
            // A pair starts once the last round's writes ended: pairs back to
            // back hold the write lock with hardly a gap, and the writer,
            // polling for it as SQLite's busy handler does, could wait past
            // its time-out on a busy machine (no user acts that fast).
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return written_round == round; });
            ++round;
        }
        cv.notify_all();
        const auto read = call("thread_mark_read", {{"account", kAccount}, {"threadIds", {thread}}, {"undoable", true}});
        if (!read.ok) {
            failures.push_back("mark read: " + read.error);
            continue;
        }
        const auto undone = call("op_undo", {{"opId", read.value["opId"]}});
        if (undone.envelope() != R"({"ok":true,"value":true})") failures.push_back("undo: " + undone.envelope());
    }
    writer.request_stop();
    writer.join();
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(writer_errors, std::vector<std::string>{});
    EXPECT_GT(writes, 1);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM op_queue"), 0);
    EXPECT_EQ(count_rows("SELECT is_unread FROM threads WHERE id = '" + thread + "'"), 1);
}

}  // namespace
