// The synchronisation commands (threads_fetch_more, sync_now, resync_full)
// through the dispatcher: their common opening (the account's lock, then the
// session), and threads_fetch_more's decision by the stored cursor, its
// quota back-off and its silence about the network state, against the fake
// Gmail service.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands/threads.h"
#include "core/store/mail_db.h"
#include "core/gmail/error.h"
#include "core/store/store_db.h"  // must()
#include "core/sync/coordinator.h"
#include "support/commands_fixture.h"
#include "support/log_capture.h"

namespace {

using nlohmann::json;
using core::store::testing::must;

const std::string kAccount = "a@example.com";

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
        EXPECT_EQ(r.envelope(), R"({"ok":false,"error":"not signed in: a@example.com"})");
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
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (gate->waiters() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        ASSERT_EQ(gate->waiters(), 1u);
        // Other accounts are not held up meanwhile.
        EXPECT_EQ(call(c.name, commands_of("other@example.com")[0].args).error, "not signed in: other@example.com");
        EXPECT_FALSE(answered(pending));
        held.reset();
        EXPECT_EQ(wait(pending).error, "not signed in: nobody@example.com");
    }
}

// ---- threads_fetch_more ----

class FetchMoreCommand : public SyncCommands {
protected:
    void SetUp() override {
        SyncCommands::SetUp();
        if (HasFatalFailure()) return;
        clock.set_auto_advance(true);  // back-off and limiter waits take no real time
        sign_in(kAccount);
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

}  // namespace
