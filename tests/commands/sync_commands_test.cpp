// The synchronisation commands (threads_fetch_more, sync_now, resync_full)
// through the dispatcher: their common opening (the account's lock, then the
// session), against the fake Gmail service.
#include <gtest/gtest.h>

#include "commands/threads.h"
#include "core/store/mail_db.h"
#include "core/sync/coordinator.h"
#include "support/commands_fixture.h"

namespace {

using nlohmann::json;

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
        // Other accounts are not held up meanwhile.
        EXPECT_EQ(call(c.name, commands_of("other@example.com")[0].args).error, "not signed in: other@example.com");
        EXPECT_FALSE(answered(pending));
        held.reset();
        EXPECT_EQ(wait(pending).error, "not signed in: nobody@example.com");
    }
}

}  // namespace
